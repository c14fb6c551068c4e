#include "core/domain/report/report_format.hpp"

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
  out.reserve(k_initial_buffer);
  support::JsonWriter writer(out, format == EmitFormat::pretty_json ? support::JsonLayout::pretty
                                                                    : support::JsonLayout::compact);
  report.write_json(writer);
  if (auto done = writer.finish(); !done) return std::unexpected(std::move(done).error());
  out.push_back('\n');
  return out;
}

}  // namespace tallyforge::domain
