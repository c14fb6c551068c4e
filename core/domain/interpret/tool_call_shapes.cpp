// One function per shape, each answering "accepted with these items" or
// "not mine" (std::nullopt), tried in the fixed order. The order matters:
// an OpenCode event also has no "type" the later shapes read, and a Codex
// app-server notification could otherwise be mistaken for nothing at all.
//
// Members are looked up in place and copied only into the items kept, so a
// value that no shape accepts costs a few map lookups.

#include "core/domain/interpret/tool_call_shapes.hpp"

#include "core/support/json/json_access.hpp"
#include "core/support/text/trim.hpp"
#include "core/support/text/unicode_text.hpp"

namespace tallyforge::domain {
namespace {

using namespace support::json_access;

using Items = std::optional<std::vector<ToolCallItem>>;

// The result is borrowed, not copied: it must be used or copied while the JSON value is alive.
const std::string* non_blank_string(const Json* value) {
  const std::string* text = as_string(value);
  return text != nullptr && !support::is_blank(*text) ? text : nullptr;
}

// Keeps "absent" apart from "null": a missing member gives nothing, while a member holding JSON
// null gives a present null.
std::optional<nlohmann::json> copy_of(const Json* value) {
  if (value == nullptr) return std::nullopt;
  return *value;
}

// {"command": ...} plus "exit_code" when the exit value is a signed 64-bit
// integer; both Codex dialects report it under this one key.
nlohmann::json command_input(const Json& command, const Json* exit_value) {
  nlohmann::json input = nlohmann::json::object();
  input["command"] = command;
  if (std::optional<std::int64_t> code = as_int64(exit_value)) input["exit_code"] = *code;
  return input;
}

// Built by hand: a braced {{key, value}} assigned to an optional<json> is
// taken as a two-element array, not as an object.
nlohmann::json single_key_input(std::string_view key, const Json& value) {
  nlohmann::json input = nlohmann::json::object();
  input[std::string(key)] = value;
  return input;
}

// Text items carry no tool_call_id, so the parser never pairs them with a waiting start.
ToolCallItem finished_text_item(std::string_view kind, const std::string& text) {
  ToolCallItem item;
  item.kind = std::string(kind);
  item.finished = true;
  item.output = text;
  return item;
}

// A part with a "time" member counts only once that holds a numeric "end": {"time": {"start": 1}}
// is refused as still growing, and adding "end": 2 makes it acceptable. A part without "time" is
// taken as complete.
std::optional<ToolCallItem> opencode_text_item(const Json& part, bool reasoning) {
  if (const Json* time = member(part, "time")) {
    const Json* end = member(*time, "end");
    if (!is_non_empty_object(time) || end == nullptr || !end->is_number()) return std::nullopt;
  }
  const std::string* text = non_blank_string(member(part, "text"));
  if (text == nullptr) return std::nullopt;
  ToolCallItem item = finished_text_item(reasoning ? k_kind_reasoning : k_kind_message, *text);
  // The part's id lets the parser drop a second report of the same text; without an id, each
  // report becomes its own event.
  item.dedupe_key = optional_string(member(part, "id"));
  return item;
}

ToolCallItem opencode_tool_item(const Json& part) {
  ToolCallItem item;
  item.kind = std::string(k_kind_tool_call);
  const Json* state = member(part, "state");
  // Finished is the default, so a missing state or an unfamiliar status word still gives an event
  // at once. Only "pending" and "running" make a start that waits for its end.
  item.finished = true;
  if (is_object(state)) {
    const Json* status = member(*state, "status");
    if (string_is(status, "pending") || string_is(status, "running")) item.finished = false;
    item.input = copy_of(member(*state, "input"));
    item.output = optional_string(member(*state, "output"));
  }
  item.name = optional_string(member(part, "tool"));
  // The presence of "callID" decides, not its usability: when it is there but is no string, the
  // item has no id, and "id" is not tried. Starts and ends must take their id from the same member
  // to pair up.
  if (const Json* call_id = member(part, "callID")) {
    item.tool_call_id = optional_string(call_id);
  } else {
    item.tool_call_id = optional_string(member(part, "id"));
  }
  return item;
}

Items opencode_parts(const Json& value) {
  const Json* part = member(value, "part");
  if (!is_non_empty_object(part)) return std::nullopt;
  const std::string* type = string_member(*part, "type");
  if (type == nullptr) return std::nullopt;
  if (*type == "text" || *type == "reasoning") {
    std::optional<ToolCallItem> item = opencode_text_item(*part, *type == "reasoning");
    // Refusing an incomplete or blank part hands the value on to the later shapes instead of
    // reporting a match without items.
    if (!item) return std::nullopt;
    return std::vector<ToolCallItem>{std::move(*item)};
  }
  if (*type == "tool") return std::vector<ToolCallItem>{opencode_tool_item(*part)};
  return std::nullopt;
}

// The event's own "call_id" takes precedence over the "toolCallId" inside the call object, which
// is read only when the former is absent.
std::optional<std::string> cursor_call_id(const Json& value, const Json& tool_call) {
  if (const Json* call_id = member(value, "call_id")) return optional_string(call_id);
  return optional_string(member(tool_call, "toolCallId"));
}

Items cursor_tool_calls(const Json& value) {
  // Only completed calls are accepted, so this shape never leaves a waiting start; other subtypes
  // fall through to the later shapes.
  if (!member_is(value, "type", "tool_call") || !member_is(value, "subtype", "completed")) {
    return std::nullopt;
  }
  const Json* tool_call = member(value, "tool_call");
  if (!is_object(tool_call)) return std::nullopt;
  constexpr std::string_view k_suffix = "ToolCall";
  for (auto it = tool_call->begin(); it != tool_call->end(); ++it) {
    const std::string& key = it.key();
    // The tool's name is part of the member key, so the members are searched for a key with the
    // suffix and an object value. In {"toolCallId": "7", "shellToolCall": {...}} the first key
    // ends in "Id" and is skipped, and the second gives the name "shell". The first fitting member
    // ends the search, so one value gives one item.
    if (!key.ends_with(k_suffix) || !it->is_object()) continue;
    const Json& call = *it;
    ToolCallItem item;
    item.kind = std::string(k_kind_tool_call);
    item.finished = true;
    item.name = key.substr(0, key.size() - k_suffix.size());
    item.input = copy_of(member(call, "args"));
    item.output = optional_string(path(call, {"result", "success", "stdout"}));
    item.tool_call_id = cursor_call_id(value, *tool_call);
    return std::vector<ToolCallItem>{std::move(item)};
  }
  return std::nullopt;
}

// An error message wins over a result. The result is serialized as JSON whatever its type, so the
// string ok comes out with its quotes, and {"a": 1} as {"a":1}.
std::optional<std::string> error_or_result_text(const Json& item) {
  if (const std::string* message = as_string(path(item, {"error", "message"}))) return *message;
  if (const Json* result = member(item, "result")) return result->dump();
  return std::nullopt;
}

// Gives an object even when none of the three members is present, so a collab call has an input of
// {} at the least.
nlohmann::json collab_input(const Json& item) {
  nlohmann::json input = nlohmann::json::object();
  for (std::string_view key : {"prompt", "receiver_thread_ids", "sender_thread_id"}) {
    if (const Json* field = member(item, key)) input[std::string(key)] = *field;
  }
  return input;
}

// "item.started" and "item.updated" both give unfinished calls. The parser merges those with the
// same id, and "item.completed" then takes over whatever fields it lacks itself.
Items codex_items(const Json& value) {
  const std::string* event = string_member(value, "type");
  if (event == nullptr) return std::nullopt;
  bool finished = *event == "item.completed";
  if (!finished && *event != "item.started" && *event != "item.updated") return std::nullopt;
  const Json* item_value = member(value, "item");
  if (!is_non_empty_object(item_value)) return std::nullopt;
  const Json& item = *item_value;
  const std::string* type = string_member(item, "type");
  if (type == nullptr) return std::nullopt;

  if (*type == "agent_message" || *type == "agentMessage" || *type == "reasoning") {
    const std::string* text = non_blank_string(member(item, "text"));
    // Messages and reasoning have no start form here: their unfinished reports are refused, and
    // the completed one carries the whole text.
    if (!finished || text == nullptr) return std::nullopt;
    bool reasoning = *type == "reasoning";
    return std::vector<ToolCallItem>{
        finished_text_item(reasoning ? k_kind_reasoning : k_kind_message, *text)};
  }
  // The branches below rely on this check: their last `else` stands for "collab_tool_call", the
  // one accepted type not tested by name. A type added to is_codex_tool_item_type without its own
  // branch here would be reported as a collab call.
  if (!is_codex_tool_item_type(*type)) return std::nullopt;

  ToolCallItem call;
  call.kind = std::string(k_kind_tool_call);
  call.finished = finished;
  call.tool_call_id = optional_string(member(item, "id"));
  // A start keeps its status empty, so after merging, the status can come only from the end.
  if (finished) call.status = item_tool_status(&item);
  if (*type == "command_execution") {
    call.name = "command_execution";
    if (const Json* command = member(item, "command")) {
      // The exit code is withheld from a start, so the input of a running command holds nothing
      // but the command.
      call.input = command_input(*command, finished ? member(item, "exit_code") : nullptr);
    }
    call.output = optional_string(member(item, "aggregated_output"));
  } else if (*type == "file_change") {
    call.name = "file_change";
    if (const Json* changes = member(item, "changes"))
      call.input = single_key_input("changes", *changes);
  } else if (*type == "web_search") {
    call.name = "web_search";
    if (const Json* query = member(item, "query")) call.input = single_key_input("query", *query);
  } else if (*type == "mcp_tool_call") {
    const std::string* tool = string_member(item, "tool");
    // Without a string "tool" member the item type serves as the name, so the call is never
    // nameless.
    call.name = tool != nullptr ? *tool : std::string("mcp_tool_call");
    call.input = copy_of(member(item, "arguments"));
    call.output = error_or_result_text(item);
  } else {
    const std::string* tool = string_member(item, "tool");
    call.name = tool != nullptr ? *tool : std::string("collab_tool_call");
    call.input = collab_input(item);
  }
  return std::vector<ToolCallItem>{std::move(call)};
}

std::string join_strings(const Json* array) {
  std::string joined;
  if (array == nullptr || !array->is_array()) return joined;
  // A flag rather than a test for empty text, so an empty first string still counts as a line:
  // ["", "b"] gives a newline and b, while ["a", 5, "b"] skips the number and gives a and b on two
  // lines.
  bool first = true;
  for (const Json& element : *array) {
    if (!element.is_string()) continue;
    if (!first) joined.push_back('\n');
    joined += element.get_ref<const std::string&>();
    first = false;
  }
  return joined;
}

// Once the method and the item object fit, the value belongs to this shape even when it yields
// nothing. The returned list is then empty but present, which stops the search and still lets the
// parser name the source.
Items codex_app_server_items(const Json& value) {
  const std::string* method = string_member(value, "method");
  if (method == nullptr) return std::nullopt;
  bool finished = *method == "item/completed";
  if (!finished && *method != "item/started") return std::nullopt;
  const Json* params = member(value, "params");
  if (!is_object(params)) return std::nullopt;
  const Json* item_value = member(*params, "item");
  if (!is_object(item_value)) return std::nullopt;
  const Json& item = *item_value;

  std::vector<ToolCallItem> items;
  const std::string* type = string_member(item, "type");
  if (type == nullptr) return items;
  if (*type == "commandExecution") {
    ToolCallItem call;
    call.kind = std::string(k_kind_tool_call);
    call.finished = finished;
    // The name and the input keys are written in the snake_case of the other Codex dialect, so a
    // command looks the same to readers of events whichever dialect reported it.
    call.name = "command_execution";
    // Stricter than codex_items, which copies a command of any JSON type: here a command that is
    // not a string leaves the input empty.
    if (const Json* command = member(item, "command"); command != nullptr && command->is_string()) {
      call.input = command_input(*command, finished ? member(item, "exitCode") : nullptr);
    }
    call.output = optional_string(member(item, "aggregatedOutput"));
    call.tool_call_id = optional_string(member(item, "id"));
    if (finished) call.status = item_tool_status(&item);
    items.push_back(std::move(call));
  } else if (*type == "agentMessage" || *type == "agent_message") {
    const std::string* text = non_blank_string(member(item, "text"));
    // The start of a message adds no item, yet the notification still counts as recognized.
    if (finished && text != nullptr) items.push_back(finished_text_item(k_kind_message, *text));
  } else if (*type == "reasoning" && finished) {
    std::string text = join_strings(member(item, "summary"));
    // "content" is a fallback for a blank summary; the two are never combined.
    if (support::is_blank(text)) text = join_strings(member(item, "content"));
    if (!support::is_blank(text)) items.push_back(finished_text_item(k_kind_reasoning, text));
  }
  return items;
}

// A string is returned as it is, even when empty, whereas an array without any text gives nothing.
// Array elements are chosen by their string "text" member, whatever their "type": [{"text": "a"},
// {"type": "image"}, {"text": "b"}] gives a and b on two lines.
std::optional<std::string> tool_result_text(const Json& block) {
  const Json* content = member(block, "content");
  if (content == nullptr) return std::nullopt;
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return std::nullopt;
  std::string joined;
  bool first = true;
  for (const Json& element : *content) {
    if (!is_non_empty_object(&element)) continue;
    const std::string* text = string_member(element, "text");
    if (text == nullptr) continue;
    if (!first) joined.push_back('\n');
    joined += *text;
    first = false;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

Items content_blocks(const Json& value) {
  const Json* message = member(value, "message");
  const Json* blocks = nullptr;
  // A "content" inside "message" is final: if it is not an array, the value is refused without a
  // look at the top-level "content".
  if (is_non_empty_object(message) && member(*message, "content") != nullptr) {
    blocks = member(*message, "content");
  } else {
    blocks = member(value, "content");
  }
  if (blocks == nullptr || !blocks->is_array()) return std::nullopt;
  bool from_assistant = member_is(value, "type", "assistant") ||
                        string_is(path(value, {"message", "role"}), "assistant");

  std::vector<ToolCallItem> items;
  for (const Json& block : *blocks) {
    if (!is_non_empty_object(&block)) continue;
    const std::string* type = string_member(block, "type");
    if (type == nullptr) continue;
    if (*type == "text" || *type == "thinking") {
      // Text from other roles, such as the user's prompt, must not appear as a message of the
      // harness. Tool blocks are not filtered this way, because results may arrive in messages
      // that are not the assistant's.
      if (!from_assistant) continue;
      const std::string* text =
          non_blank_string(member(block, *type == "text" ? "text" : "thinking"));
      if (text == nullptr) continue;
      items.push_back(
          finished_text_item(*type == "text" ? k_kind_message : k_kind_reasoning, *text));
    } else if (*type == "tool_use") {
      ToolCallItem call;
      call.kind = std::string(k_kind_tool_call);
      // A call is finished as soon as it is seen, because its result arrives as a separate block
      // and becomes an event of its own. The two are linked only by the id, stored here from "id"
      // and in the result from "tool_use_id".
      call.finished = true;
      call.name = optional_string(member(block, "name"));
      call.input = copy_of(member(block, "input"));
      call.tool_call_id = optional_string(member(block, "id"));
      items.push_back(std::move(call));
    } else if (*type == "tool_result") {
      ToolCallItem result;
      result.kind = std::string(k_kind_tool_result);
      result.finished = true;
      result.output = tool_result_text(block);
      // The result block's name is not read; the parser lends it the name of the call with this
      // id.
      result.tool_call_id = optional_string(member(block, "tool_use_id"));
      const Json* is_error = member(block, "is_error");
      // Only a boolean true means failure; a missing or mistyped "is_error" counts as completed.
      bool failed = is_error != nullptr && is_error->is_boolean() && is_error->get<bool>();
      result.status = failed ? ToolCallStatus::failed : ToolCallStatus::completed;
      items.push_back(std::move(result));
    }
  }
  // A list without usable blocks is refused, which keeps the promise that ShapeMatch items are
  // empty only for the app-server shape.
  if (items.empty()) return std::nullopt;
  return items;
}

}  // namespace

bool is_codex_tool_item_type(std::string_view type) noexcept {
  return type == "web_search" || type == "file_change" || type == "mcp_tool_call" ||
         type == "collab_tool_call" || type == "command_execution";
}

// The checks run from the most specific sign to the weakest: words for interruption or timeout,
// then an error member, then the other status words, then the exit code. So "cancelled" with an
// error is interrupted, "completed" with an error is failed, and the exit code counts only when no
// known word was found.
std::optional<ToolCallStatus> item_tool_status(const nlohmann::json* item) {
  if (item == nullptr) return std::nullopt;
  const std::string* status = string_member(*item, "status");
  if (status != nullptr) {
    if (*status == "aborted" || *status == "canceled" || *status == "cancelled" ||
        *status == "interrupted") {
      return ToolCallStatus::interrupted;
    }
    if (*status == "timeout" || *status == "timed_out") return ToolCallStatus::timeout;
  }
  // An explicit null means "no error", so {"status": "completed", "error": null} goes on to the
  // words below and gives completed.
  if (const Json* error = member(*item, "error"); error != nullptr && !error->is_null()) {
    return ToolCallStatus::failed;
  }
  if (status != nullptr) {
    if (*status == "error" || *status == "failed" || *status == "declined") {
      return ToolCallStatus::failed;
    }
    if (*status == "success" || *status == "completed" || *status == "succeeded") {
      return ToolCallStatus::completed;
    }
  }
  if (member_is(*item, "type", "commandExecution") ||
      member_is(*item, "type", "command_execution")) {
    const Json* code = member(*item, "exit_code");
    // The second spelling is read only when the first is absent, so both Codex dialects can share
    // this function.
    if (code == nullptr) code = member(*item, "exitCode");
    if (std::optional<std::int64_t> exit = as_int64(code)) {
      return *exit == 0 ? ToolCallStatus::completed : ToolCallStatus::failed;
    }
  }
  return std::nullopt;
}

std::optional<ShapeMatch> parse_tool_call_item(const nlohmann::json& value) {
  if (!value.is_object() || value.empty()) return std::nullopt;
  using Shape = Items (*)(const Json&);
  // The array order is the order of precedence, and each function must stay paired with its own
  // enum value, since that value names the source of the events.
  constexpr std::array<std::pair<ToolCallShape, Shape>, 5> k_shapes = {{
      {ToolCallShape::opencode_parts, opencode_parts},
      {ToolCallShape::cursor_tool_calls, cursor_tool_calls},
      {ToolCallShape::codex_items, codex_items},
      {ToolCallShape::codex_app_server_items, codex_app_server_items},
      {ToolCallShape::content_blocks, content_blocks},
  }};
  for (const auto& [shape, read] : k_shapes) {
    // This tests whether the optional is set, not whether the list has items, so an empty list
    // from the app-server shape still ends the search.
    if (Items items = read(value)) return ShapeMatch{shape, std::move(*items)};
  }
  return std::nullopt;
}

}  // namespace tallyforge::domain
