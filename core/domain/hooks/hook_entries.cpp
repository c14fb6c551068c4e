/*
 * Picks the configured hooks that apply to one harness and builds the JSON that installs them.
 * hooks_for_harness filters the entries and fills in the harness id; hook_entry_json then shapes
 * one resulting HookInstall and files it under its event names, and nest_at_key_path can wrap a
 * value in outer objects. The JSON builders copy the command as it stands, so the placeholder has
 * to be replaced before they run.
 */
#include "core/domain/hooks/hook_entries.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace tallyforge::domain {

namespace {

constexpr std::string_view k_harness_placeholder = "{harness}";

// Searches only the source text, so a replacement that itself contains `from` is not expanded
// again. `from` must not be empty, or `start` would never advance; the one caller passes a
// constant.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t found = text.find(from, start);
    if (found == std::string_view::npos) break;
    out.append(text.substr(start, found - start));
    out.append(to);
    start = found + from.size();
  }
  // Copies what follows the last match, which is the whole text when nothing matched.
  out.append(text.substr(start));
  return out;
}

// The one entry object, before it is put under its event names.
nlohmann::json entry_object(const HookInstall& entry, const HookEntryShape& shape) {
  nlohmann::json object = nlohmann::json::object();
  switch (shape.kind) {
    case HookEntryShapeKind::nested: {
      nlohmann::json hook = {{"type", "command"}, {"command", entry.command}};
      // The nested shape writes a timeout only if the harness's shape allows it, whereas the flat
      // shape below writes one whenever the entry has it.
      if (entry.timeout && shape.writes_timeout) hook["timeout"] = *entry.timeout;
      if (entry.matcher) object["matcher"] = *entry.matcher;
      // json::array makes the braces a one-element list, so the hook object stays wrapped in an
      // array.
      object["hooks"] = nlohmann::json::array({std::move(hook)});
      break;
    }
    case HookEntryShapeKind::flat:
      if (entry.matcher) object["matcher"] = *entry.matcher;
      object["command"] = entry.command;
      if (entry.timeout) object["timeout"] = *entry.timeout;
      break;
    // This shape and the next carry the command only; a matcher or timeout on the entry does not
    // reach the JSON.
    case HookEntryShapeKind::command_list:
      object["command"] = entry.command;
      break;
    case HookEntryShapeKind::bash_powershell:
      object["type"] = "command";
      object["bash"] = entry.command;
      object["powershell"] = entry.command;
      break;
  }
  return object;
}

}  // namespace

std::string_view hook_name(const HookInstall& entry) {
  // The view points into `entry` when it has a plugin_name, so the entry must outlive the result.
  return entry.plugin_name ? std::string_view(*entry.plugin_name) : k_default_hook_name;
}

std::vector<HookInstall> hooks_for_harness(std::span<const HookEntry> entries,
                                           std::string_view harness_id) {
  std::vector<HookInstall> out;
  for (const HookEntry& entry : entries) {
    // The missing-list test comes first because the search dereferences the optional.
    const bool applies = !entry.harnesses ||
                         std::find(entry.harnesses->begin(), entry.harnesses->end(), harness_id) !=
                             entry.harnesses->end();
    if (applies) out.push_back(substitute_harness_placeholder(entry, harness_id));
  }
  return out;
}

HookInstall substitute_harness_placeholder(const HookEntry& entry, std::string_view harness_id) {
  return HookInstall{.command = replace_all(entry.command, k_harness_placeholder, harness_id),
                     .matcher = entry.matcher,
                     .timeout = entry.timeout,
                     .plugin_name = entry.plugin_name};
}

nlohmann::json hook_entry_json(const HookInstall& entry, const HookEntryShape& shape) {
  return hooks_by_event(shape.events, nlohmann::json::array({entry_object(entry, shape)}));
}

nlohmann::json hooks_by_event(std::span<const std::string_view> events,
                              const nlohmann::json& value) {
  nlohmann::json out = nlohmann::json::object();
  for (std::string_view event : events) out[std::string(event)] = value;
  return out;
}

nlohmann::json nest_at_key_path(KeyPath key_path, nlohmann::json value) {
  // Wraps from the innermost key outwards: for the path a, b and value v, the first pass gives
  // {"b": v} and the second {"a": {"b": v}}.
  for (auto key = key_path.rbegin(); key != key_path.rend(); ++key) {
    nlohmann::json wrapped = nlohmann::json::object();
    wrapped[std::string(*key)] = std::move(value);
    value = std::move(wrapped);
  }
  return value;
}

}  // namespace tallyforge::domain
