// Lines of the event stream of a streamed JSON run: one compact JSON line
// per tool-call event while the run goes on ({"type":"event","event":...}),
// then one line with the whole run report ({"type":"result","report":...}).
// The texts have no line break inside (breaks in strings are escaped); the
// caller writes each followed by "\n".
//
// Fails only when the JSON writer does; the error is the writer's. Pure.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "core/domain/interpret/action_event.hpp"
#include "core/domain/report/run_report.hpp"
#include "core/support/json/json_error.hpp"

namespace tallyforge::domain {

struct StreamLine {
  std::variant<ActionEvent, RunReport> payload;
};

std::expected<std::string, support::JsonError> serialize_stream_line(const StreamLine& line);

// The same without copying the event or the report into a StreamLine.
std::expected<std::string, support::JsonError> stream_event_line(const ActionEvent& event);
std::expected<std::string, support::JsonError> stream_result_line(const RunReport& report);

}  // namespace tallyforge::domain
