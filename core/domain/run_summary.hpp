// The end of a run: the RunReport assembled from the run's facts and
// results, and the one summary line that a run that did not succeed writes
// on standard error after its report.
//
// The summary line has four forms: nothing could run (every harness not
// installed), a count of failed results, a chain where every candidate fell
// through, and a chain that stopped on a failing candidate, quoting what
// that harness said (its error, its schema error, or the last lines of its
// stderr or stdout that fit), normalized to one line of at most 400
// characters.
//
// Character counts are Unicode scalar values, so no cut splits a character.
// Nothing fails; pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/domain/run_report.hpp"

namespace tallyforge::domain {

// The report's version when the caller passes none.
inline constexpr std::string_view k_core_version = "0.28.1";

// Everything the report says about the run besides its results.
struct RunFacts {
  std::string prompt;  // the first prompt of the run
  std::optional<std::string> model;
  std::optional<std::vector<std::string>> models;
  std::optional<std::string> resume;
  bool fork = false;
  std::optional<SessionInfo> session;
  PermissionMode mode = PermissionMode::default_;
  bool dry_run = false;
  std::optional<nlohmann::json> schema;
  std::uint32_t schema_max_retries = 2;
  std::optional<BatchInfo> batch;
  std::optional<FallbackSummary> fallback;
  std::optional<nlohmann::json> mock_rules;
  std::optional<std::string> spy_file;
  std::optional<std::string> history_file;
  std::vector<std::string> config_files;
  std::optional<ControlReport> control;
  std::optional<std::string> version;
};

RunReport assemble_run_report(RunFacts facts, std::vector<HarnessResult> results);

// The summary line, "tallyforge: " included, without a newline.
std::string failure_summary_line(const RunReport& report, bool strict_availability);

// The last lines of an output stream that fit the summary, after `label`,
// with "…" when lines were dropped; none when the text has no non-blank line.
std::optional<std::string> truncate_with_ellipsis(std::string_view text, std::string_view label);

// The text without control characters (U+0000-U+001F, U+007F-U+009F).
std::string strip_control(std::string_view text);

}  // namespace tallyforge::domain
