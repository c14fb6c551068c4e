// The text view of `tallyforge config`: one line per setting, giving its
// dotted path, its value and, when it has one, its source in parentheses.
//
// The view walks the generic form of the document (config_view_to_value), so
// every level comes in ascending byte order of its keys. A first line names
// the layers ("config files: ..." or "none"); "schema_version" is not shown.
// An object with exactly the two keys "value" and "source" is a setting: its
// value prints as "unset" for null, the text itself for a string, and compact
// JSON otherwise (keys sorted); an empty map prints "{path}: none". Every
// text from the configuration goes through terminal_safe (a newline inside a
// value stays and breaks the line).
//
// Never fails. Pure; thread-safe.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/domain/config/config_view.hpp"

namespace tallyforge::domain {

std::string render_config_text(const ConfigView& view);

// Appends the lines of `value` found under `path`; nothing for a value that
// is not an object.
void render_config_tree(std::string& out, std::string_view path, const nlohmann::json& value);

// The printer's view of the document; `view` must outlive the result.
ReportForms config_view_forms(const ConfigView& view);

}  // namespace tallyforge::domain
