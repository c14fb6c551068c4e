// The `detect` document: which harness executables are installed and which
// version each reports.
//
// Offers DetectReport and DetectEntry, their JSON writer (keys in the
// document's fixed order, every key written, null for an absent value), the
// text view (one line per entry, every value through terminal_safe), the
// printer's forms, and the pure steps of building the report: the row labels
// of a selection and the check that every variant selector names a declared
// variant.
//
// Leaves out: finding executables and probing versions (core/io/
// executables.hpp) and loading the configuration; core/io/
// harness_documents.hpp strings the steps together.
//
// Failure: only check_declared_variants fails (UnknownVariant). Pure;
// thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/config/config.hpp"
#include "core/domain/errors.hpp"
#include "core/domain/harness/harness_registry.hpp"
#include "core/domain/report/report_format.hpp"
#include "core/support/json/json_write.hpp"

namespace tallyforge::domain {

// One probed harness.
struct DetectEntry {
  // The selector as given with --harness, or the harness id when every
  // harness was selected.
  std::string id{};
  // The executable name or path that was looked for.
  std::string bin{};
  bool available = false;
  // Where it was found, invalid UTF-8 already shown as U+FFFD.
  std::optional<std::string> path{};
  // The first non-empty line of `{bin} --version`.
  std::optional<std::string> version{};
};

struct DetectReport {
  std::vector<DetectEntry> detected{};
};

// One row to probe: the harness and the label it is reported under.
struct DetectTarget {
  const HarnessSpec* spec = nullptr;
  std::string selector{};
};

// Pairs the selected harnesses with their labels: the i-th deduplicated
// `--harness` value when there is one, else the harness id.
std::vector<DetectTarget> detect_targets(std::span<const HarnessSpec* const> selection,
                                         std::span<const std::string> deduplicated_selectors);

// Every selector of `harness`, then of `exclude`, that carries a ":" must name
// a variant declared in `config`; the first that does not is UnknownVariant.
Result<void> check_declared_variants(const FileConfig& config, std::span<const std::string> harness,
                                     std::span<const std::string> exclude);

bool any_unavailable(const DetectReport& report) noexcept;

void write_detect_report(support::JsonWriter& writer, const DetectReport& report);

// "{id}: available · {path or bin} · version {version or unknown}" or
// "{id}: not installed (looked for `{bin}`)", one line per entry.
std::string render_detect_text(const DetectReport& report);

// The printer's view of the report; `report` must outlive the result.
ReportForms detect_report_forms(const DetectReport& report);

}  // namespace tallyforge::domain
