// Recognizing tool-call fragments in one JSON value of a harness's output.
//
// Harnesses report tool calls, tool results, messages and reasoning in five
// JSON dialects ("shapes"), tried in this order: "opencode-parts",
// "cursor-tool-calls", "codex-items", "codex-app-server-items" and
// "content-blocks". parse_tool_call_item names the first shape that accepts a
// value and returns the fragments (ToolCallItem) it carries; pairing starts
// with ends and numbering them into events is tool_call_parser's job.
//
// Leaves out every time: no shape reads a timestamp into an item (stream
// timing does that). A value no shape accepts gives nothing; a missing or
// mistyped member only leaves its field empty. Pure; safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/interpret/action_event.hpp"
#include "core/support/json/json_box.hpp"

namespace tallyforge::domain {

enum class ToolCallShape : std::uint8_t {
  opencode_parts,
  cursor_tool_calls,
  codex_items,
  codex_app_server_items,
  content_blocks,
};

inline constexpr std::array<std::string_view, 5> k_tool_call_shape_names = {
    "opencode-parts", "cursor-tool-calls", "codex-items", "codex-app-server-items",
    "content-blocks"};

constexpr std::span<const std::string_view> enum_names(ToolCallShape) {
  return k_tool_call_shape_names;
}

struct ToolCallItem {
  std::optional<std::string> name;
  std::optional<std::string> output;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> dedupe_key;
  support::JsonBox input;
  std::string kind;
  bool finished = false;  // false: the start of a call still running
  std::optional<ToolCallStatus> status;

  bool operator==(const ToolCallItem&) const = default;
};

struct ShapeMatch {
  ToolCallShape shape = ToolCallShape::content_blocks;
  std::vector<ToolCallItem> items;  // empty only for codex-app-server-items
};

std::optional<ShapeMatch> parse_tool_call_item(const nlohmann::json& value);

// The status of a Codex item object (its "status" word, its "error" member,
// a command's exit code); nothing for a null pointer or when nothing tells.
std::optional<ToolCallStatus> item_tool_status(const nlohmann::json* item);

// The five Codex item types that are tool calls.
bool is_codex_tool_item_type(std::string_view type) noexcept;

}  // namespace tallyforge::domain
