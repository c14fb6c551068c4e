/*
 * Wraps an event or a report in a compact JSON object with a type member and one payload member.
 * compact_line owns the wrapper and the writer; its callers supply the key and a callback that
 * serializes the value. serialize_stream_line only picks the caller that matches the payload.
 */
#include "core/domain/report/stream_line.hpp"

#include "core/support/json/json_write.hpp"

namespace tallyforge::domain {
namespace {

template <class Write>
std::expected<std::string, support::JsonError> compact_line(std::string_view type,
                                                            std::string_view key, Write write) {
  std::string text;
  support::JsonWriter out(text, support::JsonLayout::compact);
  out.begin_object();
  out.member("type", type);
  out.key(key);
  // The callback must write exactly one value, the one belonging to the key just written.
  write(out);
  out.end_object();
  // The text is returned only after finish succeeds, so a partly written line never reaches the
  // caller.
  if (auto finished = out.finish(); !finished) return std::unexpected(finished.error());
  return text;
}

}  // namespace

std::expected<std::string, support::JsonError> stream_event_line(const ActionEvent& event) {
  return compact_line("event", "event",
                      [&event](support::JsonWriter& out) { serialize_action_event(event, out); });
}

std::expected<std::string, support::JsonError> stream_result_line(const RunReport& report) {
  return compact_line("result", "report",
                      [&report](support::JsonWriter& out) { serialize_run_report(report, out); });
}

std::expected<std::string, support::JsonError> serialize_stream_line(const StreamLine& line) {
  if (const auto* event = std::get_if<ActionEvent>(&line.payload)) return stream_event_line(*event);
  return stream_result_line(std::get<RunReport>(line.payload));
}

}  // namespace tallyforge::domain
