// Hook names and the generated JavaScript plugin.
//
// A hook's name (its plugin_name, else "tallyforge") becomes a path
// component of the installed files (`.github/hooks/{name}.json`,
// `.agents/plugins/{name}`, `.opencode/plugin/{name}.js`) and part of the
// OpenCode plugin. Project configuration comes from the repository, so the
// name is checked before it names any file (`validate_hook_plugin_name`),
// and inside the plugin's code it appears only as a JSON string literal.
//
// The plugin text is the registry's template with its placeholders filled
// in one pass: "{export}" (the export name), "{argv}" (the command's words as
// a JSON array), "{name}" (the raw name, used only in comment lines, which
// the checked name cannot leave) and "{name_json}" (the name as a JSON
// string literal). Values are never scanned again, so a command holding
// "{name}" stays as it is.
//
// Everything is pure and safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/errors.hpp"

namespace tallyforge::domain {

// Refuses a name that is empty, "." or "..", or that holds "/", "\", NUL or
// a control character (below U+0020, U+007F to U+009F, and U+2028 and U+2029,
// which end a line in JavaScript) with InvalidHookPluginName. Spaces and
// dots elsewhere are fine ("a.b c").
Result<void> validate_hook_plugin_name(std::string_view name);

// The name with every character that is not an ASCII letter or digit
// replaced by one "_" ("a.b c" -> "a_b_c", "é" -> "_").
std::string sanitize_export_name(std::string_view name);

// The JavaScript export of the plugin: sanitize_export_name, with "_" put
// in front when that is empty or starts with a digit ("2fast" -> "_2fast").
std::string plugin_export_name(std::string_view name);

// The command split at runs of white space; quotes mean nothing.
std::vector<std::string> split_command_words(std::string_view command);

// The plugin text for hook `name` running `command`, from `template_text`.
std::string render_js_plugin(std::string_view template_text, std::string_view name,
                             std::string_view command);

// The plugin manifest of hook `name`: `template_text` filled in and read as
// JSON (the registry's manifest is valid JSON for every name; asserted).
nlohmann::json render_plugin_manifest(std::string_view template_text, std::string_view name);

}  // namespace tallyforge::domain
