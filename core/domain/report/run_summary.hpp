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

#include "core/domain/report/run_report.hpp"

namespace tallyforge::domain {

// The report of a run. `report` holds the run's facts as the driver knows
// them; assembly settles what follows from them: the core's version when no
// version was given, bypass_permissions from the mode, fork only with a
// resume, the schema retry maximum only with a schema, and the results.
RunReport assemble_run_report(RunReport report, std::uint32_t schema_max_retries,
                              std::vector<HarnessResult> results);

// The summary line, "tallyforge: " included, without a newline.
std::string failure_summary_line(const RunReport& report, bool strict_availability);

// The last lines of an output stream that fit the summary, after `label`,
// with "…" when lines were dropped; none when the text has no non-blank line.
std::optional<std::string> truncate_with_ellipsis(std::string_view text, std::string_view label);

// The text without control characters (U+0000-U+001F, U+007F-U+009F).
std::string strip_control(std::string_view text);

}  // namespace tallyforge::domain
