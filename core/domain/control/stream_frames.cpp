/*
 * Builds the frames written to a turn's standard input and recognises the lines that come back.
 * Mechanisms other than claude_control_request get no frame and match no line. Both builders end
 * in frame, and both recognisers share is_line_of_type, which parses a line once and compares its
 * top-level "type" with the names it is given.
 */
#include "core/domain/control/stream_frames.hpp"

#include <algorithm>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "core/support/json/json_access.hpp"
#include "core/support/json/json_read.hpp"
#include "core/support/json/json_write.hpp"
#include "core/support/text/trim.hpp"

namespace tallyforge::domain {
namespace {

using nlohmann::json;

// The default nlohmann object keeps its keys sorted, so callers may list them in any order. JSON
// escapes line feeds inside strings, so the one appended here is the only one that ends the line.
std::string frame(const json& object) {
  std::string line = support::to_json_text(object);
  line += '\n';
  return line;
}

}  // namespace

std::optional<std::string> stdin_user_frame(ControlMechanism mechanism, std::string_view text) {
  if (mechanism != ControlMechanism::claude_control_request) return std::nullopt;
  json content = json::array();
  content.push_back(json{{"text", std::string(text)}, {"type", "text"}});
  return frame(
      json{{"message", json{{"content", std::move(content)}, {"role", "user"}}}, {"type", "user"}});
}

std::optional<std::string> stdin_interrupt_frame(ControlMechanism mechanism,
                                                 std::string_view request_id) {
  if (mechanism != ControlMechanism::claude_control_request) return std::nullopt;
  return frame(json{{"request", json{{"subtype", "interrupt"}}},
                    {"request_id", std::string(request_id)},
                    {"type", "control_request"}});
}

namespace {

bool is_line_of_type(ControlMechanism mechanism, std::string_view line,
                     std::initializer_list<std::string_view> types) {
  if (mechanism != ControlMechanism::claude_control_request) return false;
  const std::string_view trimmed = support::trim_white_space(line);
  // The first-byte test spares the parser plain log lines and other JSON values; a line that
  // starts with a brace but does not parse gives false, not an error.
  if (trimmed.empty() || trimmed.front() != '{') return false;
  const std::optional<json> value = support::parse_json_line(trimmed);
  if (!value || !value->is_object()) return false;
  return std::ranges::any_of(types, [&value](std::string_view type) {
    return support::json_access::member_is(*value, "type", type);
  });
}

}  // namespace

bool is_result_line(ControlMechanism mechanism, std::string_view line) {
  return is_line_of_type(mechanism, line, {"result"});
}

bool is_model_output_line(ControlMechanism mechanism, std::string_view line) {
  return is_line_of_type(mechanism, line, {"assistant", "stream_event", "result"});
}

}  // namespace tallyforge::domain
