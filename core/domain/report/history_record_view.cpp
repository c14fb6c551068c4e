/*
 * Builds the text view of history records by appending one block per record to a string. The list
 * form calls append_history_record for each record, so it prints just what the same records give
 * one at a time. A block is the header_line, then append_body for a non-empty object, where
 * render_event_line turns each event into text that is indented under the record.
 */
#include "core/domain/report/history_record_view.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/domain/interpret/action_event.hpp"
#include "core/domain/report/event_line.hpp"
#include "core/domain/report/terminal_safe.hpp"
#include "core/support/json/json_access.hpp"

namespace tallyforge::domain {

namespace {

// The record's text under `key`; empty when it is missing or not a text.
std::string_view text_at(const nlohmann::json& record, const char* key) {
  // The view points into the record's own string, so it must not outlive the record.
  const std::string* text = support::json_access::string_member(record, key);
  return text == nullptr ? std::string_view{} : std::string_view{*text};
}

// Unlike text_at, this keeps a missing text (null) apart from an empty one, which append_body
// needs for the answer line.
const std::string* text_ptr(const nlohmann::json& record, const char* key) {
  return support::json_access::string_member(record, key);
}

// All events, or none when any of them does not read: a half-shown event
// list would look complete.
std::optional<std::vector<ActionEvent>> read_events(const nlohmann::json& record) {
  const nlohmann::json* found = support::json_access::member(record, "events");
  if (found == nullptr || !found->is_array()) return std::nullopt;
  std::vector<ActionEvent> events;
  events.reserve(found->size());
  for (const nlohmann::json& value : *found) {
    std::expected<ActionEvent, std::string> event = deserialize_action_event(value);
    if (!event) return std::nullopt;
    events.push_back(std::move(*event));
  }
  return events;
}

std::string header_line(const nlohmann::json& record) {
  std::string header;
  // Absent values leave their places empty rather than failing: a record with none of these keys
  // gives "  [] ".
  if (text_at(record, "type") == "incomplete") {
    header.append("running  [").append(text_at(record, "harness")).append("]");
  } else {
    header.append(text_at(record, "timestamp"))
        .append("  [")
        .append(text_at(record, "harness"))
        .append("] ")
        .append(text_at(record, "status"));
  }
  header.push_back('\n');
  return terminal_safe(header);
}

void append_body(const nlohmann::json& record, std::string& out) {
  // An empty prompt prints no line, whereas an empty answer below still prints its label.
  if (const std::string* prompt = text_ptr(record, "prompt"); prompt && !prompt->empty()) {
    out.append(terminal_safe(std::string("  prompt: ").append(first_line(*prompt))));
    out.push_back('\n');
  }
  if (const std::string* text = text_ptr(record, "text")) {
    out.append(terminal_safe(std::string("  text: ").append(first_line(*text))));
    out.push_back('\n');
  }
  if (std::optional<std::vector<ActionEvent>> events = read_events(record)) {
    for (const ActionEvent& event : *events) {
      if (std::optional<std::string> line = render_event_line(event)) {
        out.append(indent_block(*line, "  "));
      }
    }
  }
}

}  // namespace

std::string render_history_record(std::span<const nlohmann::json> records) {
  if (records.empty()) return std::string(k_no_history_records);
  std::string out;
  for (const nlohmann::json& record : records) append_history_record(record, out);
  return out;
}

void append_history_record(const nlohmann::json& record, std::string& out) {
  out.append(header_line(record));
  // Anything but a non-empty object stops at the header, yet still gets the empty line that closes
  // a block.
  if (record.is_object() && !record.empty()) append_body(record, out);
  out.push_back('\n');
}

}  // namespace tallyforge::domain
