/*
 * Turns a config view into text by reading it back as generic JSON and walking that tree
 * recursively. render_config_text writes the line of layer names, then hands each remaining
 * top-level member to render_config_tree, which appends to one shared string and descends until it
 * meets a setting or an empty object. config_view_forms pairs this renderer with the JSON writer,
 * so both forms start from the same view.
 */
#include "core/domain/config/config_view_text.hpp"

#include <nlohmann/json.hpp>

#include "core/domain/report/terminal_safe.hpp"
#include "core/support/json/json_write.hpp"

namespace tallyforge::domain {
namespace {

// The size test matters: an object holding a third key beside these two is walked as a branch.
bool is_setting(const nlohmann::json& object) {
  return object.size() == 2 && object.contains("value") && object.contains("source");
}

std::string setting_value_text(const nlohmann::json& value) {
  if (value.is_null()) return "unset";
  if (value.is_string()) return terminal_safe(value.get_ref<const std::string&>());
  return terminal_safe(support::to_json_text(value));
}

}  // namespace

// `path` is written as given, so a caller must pass text that has already been through
// terminal_safe.
void render_config_tree(std::string& out, std::string_view path, const nlohmann::json& value) {
  if (!value.is_object()) return;
  if (value.empty()) {
    out.append(path).append(": none\n");
    return;
  }
  if (is_setting(value)) {
    out.append(path).append(": ").append(setting_value_text(value.at("value")));
    // A source that is not a string adds no parentheses, so a null value then prints as `model:
    // unset`.
    if (const nlohmann::json& source = value.at("source"); source.is_string()) {
      out.append(" (").append(terminal_safe(source.get_ref<const std::string&>())).append(")");
    }
    out += '\n';
    return;
  }
  for (const auto& [key, child] : value.items()) {
    // Path `harness` and key `codex` give `harness.codex`.
    std::string child_path(path);
    child_path.append(".").append(terminal_safe(key));
    render_config_tree(out, child_path, child);
  }
}

std::string render_config_text(const ConfigView& view) {
  const nlohmann::json value = config_view_to_value(view);
  std::string out;
  // config_view_to_value returns null when writing or parsing fails; the text is then empty.
  if (!value.is_object()) return out;
  // Through the standard containers rather than the library's iterators:
  // g++ -O2 cannot see that those point at a value and warns of a null one.
  const auto& members = value.get_ref<const nlohmann::json::object_t&>();
  if (const auto files = members.find("config_files");
      files != members.end() && files->second.is_array()) {
    const auto& names = files->second.get_ref<const nlohmann::json::array_t&>();
    out += "config files: ";
    if (names.empty()) out += "none";
    bool first = true;
    for (const nlohmann::json& name : names) {
      if (!first) out += ", ";
      first = false;
      if (name.is_string()) out += terminal_safe(name.get_ref<const std::string&>());
    }
    out += '\n';
  }
  for (const auto& [key, child] : value.items()) {
    if (key == "config_files" || key == "schema_version") continue;
    render_config_tree(out, terminal_safe(key), child);
  }
  return out;
}

ReportForms config_view_forms(const ConfigView& view) {
  return report_forms(view, write_config_view, render_config_text);
}

}  // namespace tallyforge::domain
