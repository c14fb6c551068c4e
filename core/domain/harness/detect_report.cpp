/*
 * Turns a harness selection into labelled rows to probe, and a filled report into JSON or text.
 * The selector check and the row labelling need no probe results, while the writer and the
 * renderer only read a finished report. Both views walk the entries in the order the report holds
 * them, so neither sorts nor drops a row.
 */
#include "core/domain/harness/detect_report.hpp"

#include <algorithm>

#include "core/domain/config/config_lookup.hpp"
#include "core/domain/report/terminal_safe.hpp"

namespace tallyforge::domain {

std::vector<DetectTarget> detect_targets(std::span<const HarnessSpec* const> selection,
                                         std::span<const std::string> deduplicated_selectors) {
  std::vector<DetectTarget> targets;
  targets.reserve(selection.size());
  for (std::size_t i = 0; i < selection.size(); ++i) {
    // Labels pair by position, so both spans must be in the same order. With two harnesses and the
    // one selector "a:x", the first row is labelled "a:x" and the second takes its spec's id. The
    // row keeps the spec pointer itself, so the spec must outlive it.
    std::string label = i < deduplicated_selectors.size() ? deduplicated_selectors[i]
                                                          : std::string(selection[i]->id);
    targets.push_back({selection[i], std::move(label)});
  }
  return targets;
}

Result<void> check_declared_variants(const FileConfig& config, std::span<const std::string> harness,
                                     std::span<const std::string> exclude) {
  for (std::span<const std::string> list : {harness, exclude}) {
    for (const std::string& selector : list) {
      // The first colon splits the selector: "a:b:c" reports harness "a" and variant "b:c".
      // Without a colon there is no variant to check.
      const std::size_t colon = selector.find(':');
      if (colon == std::string::npos) continue;
      if (lookup_variant_config(config, selector) != nullptr) continue;
      const std::string_view text = selector;
      return std::unexpected(
          CoreError::unknown_variant(text, text.substr(0, colon), text.substr(colon + 1)));
    }
  }
  return {};
}

bool any_unavailable(const DetectReport& report) noexcept {
  // An empty report gives false.
  return std::ranges::any_of(report.detected,
                             [](const DetectEntry& entry) { return !entry.available; });
}

void write_detect_report(support::JsonWriter& writer, const DetectReport& report) {
  writer.begin_object().member("schema_version", k_report_schema_version);
  writer.key("detected").begin_array();
  for (const DetectEntry& entry : report.detected) {
    writer.begin_object()
        .member("id", entry.id)
        .member("bin", entry.bin)
        .member("available", entry.available)
        .member("path", entry.path)
        .member("version", entry.version)
        .end_object();
  }
  writer.end_array().end_object();
}

std::string render_detect_text(const DetectReport& report) {
  std::string out;
  for (const DetectEntry& entry : report.detected) {
    out += terminal_safe(entry.id);
    if (entry.available) {
      out += ": available · ";
      // An available entry without a path shows the name that was looked for.
      out += terminal_safe(entry.path.value_or(entry.bin));
      out += " · version ";
      out += entry.version ? terminal_safe(*entry.version) : std::string("unknown");
    } else {
      out += ": not installed (looked for `";
      out += terminal_safe(entry.bin);
      out += "`)";
    }
    out += '\n';
  }
  return out;
}

ReportForms detect_report_forms(const DetectReport& report) {
  return report_forms(report, write_detect_report, render_detect_text);
}

}  // namespace tallyforge::domain
