#include "core/domain/control/stream_frames.hpp"

#include <nlohmann/json.hpp>

#include "core/support/json/json_access.hpp"
#include "core/support/json/json_read.hpp"
#include "core/support/json/json_write.hpp"
#include "core/support/text/trim.hpp"

namespace tallyforge::domain {
namespace {

using nlohmann::json;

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

bool is_result_line(ControlMechanism mechanism, std::string_view line) {
  if (mechanism != ControlMechanism::claude_control_request) return false;
  const std::string_view trimmed = support::trim_white_space(line);
  if (trimmed.empty() || trimmed.front() != '{') return false;
  const std::optional<json> value = support::parse_json_line(trimmed);
  return value && value->is_object() && support::json_access::member_is(*value, "type", "result");
}

}  // namespace tallyforge::domain
