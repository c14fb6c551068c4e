#include "core/domain/report/report_format.hpp"

#include <algorithm>

namespace tallyforge::domain {

namespace {

// Most documents outgrow this at once; it only spares the first few
// reallocations of small ones.
constexpr std::size_t k_initial_buffer = 128;

}  // namespace

std::expected<std::string, support::JsonError> render_report(const ReportForms& report,
                                                             EmitFormat format) {
  if (!is_json(format)) return report.render_text();
  std::string out;
  // Storage this large is mapped on demand: an overestimate costs address
  // space, not memory, until the writer reaches it.
  out.reserve(std::max(k_initial_buffer, report.json_size ? report.json_size() : 0));
  support::JsonWriter writer(out, format == EmitFormat::pretty_json ? support::JsonLayout::pretty
                                                                    : support::JsonLayout::compact);
  report.write_json(writer);
  if (auto done = writer.finish(); !done) return std::unexpected(std::move(done).error());
  out.push_back('\n');
  return out;
}

}  // namespace tallyforge::domain
