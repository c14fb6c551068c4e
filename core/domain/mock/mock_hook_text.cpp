/*
 * Builds the texts that a mocked run hands to a harness or logs, and reads Codex's trust entries.
 * JSON goes through the JSON library or writer and TOML names through toml_basic_string, but the
 * hook command is joined without quoting, so the paths in it need to have passed embed_hook_path
 * first. The two trust lookups walk the same table differently: one searches every given project
 * for an untrusted mark, the other lets the first project with a level decide.
 */
#include "core/domain/mock/mock_hook_text.hpp"

#include <nlohmann/json.hpp>

#include "core/support/json/json_read.hpp"
#include "core/support/json/json_write.hpp"
#include "core/support/text/utf8.hpp"
#include "core/support/toml/toml.hpp"

namespace tallyforge::domain::mock {
namespace {

// The explicit ranges keep the answer independent of the locale, on which std::isalnum depends.
bool safe_ascii(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view k_safe = "/._-+,=:@%";
  return k_safe.find(c) != std::string_view::npos;
}

}  // namespace

std::string spy_record_line(std::string_view harness, std::string_view event,
                            const std::optional<MockMatch>& match) {
  std::string out;
  support::JsonWriter writer(out);
  writer.begin_object();
  writer.member("harness", harness);
  writer.key("event");
  // The record shows the event as the harness sent it: its numbers keep
  // their spelling.
  if (auto parsed =
          support::parse_json_keeping_number_texts(event, {.allow_duplicate_keys = true})) {
    writer.value(parsed->value, parsed->numbers);
  } else {
    writer.value(event);
  }
  // A match must carry a non-null action, as the ones from match_mock_rules do. Without a match
  // the record reads action "allow" and rule null.
  writer.member("action", match ? action_name(*match->action) : std::string_view("allow"));
  writer.key("rule");
  if (match) {
    writer.value(match->index);
  } else {
    writer.null();
  }
  writer.end_object();
  return out;
}

// Nothing is checked here, so a space inside an argument would split it. For example, exe
// `/opt/t`, harness `codex` and rules `/r.json` give `/opt/t mock codex --rules /r.json`.
std::string mock_hook_command_line(std::string_view exe, std::string_view harness,
                                   const std::optional<std::string>& rules,
                                   const std::optional<std::string>& spy) {
  std::string out = std::string(exe) + " mock " + std::string(harness);
  if (rules) out += " --rules " + *rules;
  if (spy) out += " --spy-file " + *spy;
  return out;
}

std::string mock_settings_json(std::string_view command) {
  nlohmann::json hook = {{"command", std::string(command)}, {"type", "command"}};
  // The explicit array call makes the one-element list a JSON array, while a braced list of
  // string-led pairs becomes an object.
  nlohmann::json entry = {{"hooks", nlohmann::json::array({hook})}};
  nlohmann::json settings = {{"hooks", {{"PreToolUse", nlohmann::json::array({entry})}}}};
  return support::to_json_text(settings);
}

std::optional<std::string> toml_basic_string(std::string_view text) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  if (!support::is_valid_utf8(text)) return std::nullopt;
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, the bytes of a non-ASCII character are negative. Without the cast they
    // would compare below 0x20 and be escaped as control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\u00";
      out += k_hex[byte >> 4];
      out += k_hex[byte & 0xF];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> codex_trust_override(std::span<const std::string> projects) {
  std::string text = "projects={";
  for (std::size_t i = 0; i < projects.size(); ++i) {
    const std::optional<std::string> name = toml_basic_string(projects[i]);
    // One name that TOML cannot hold drops the whole override, not just its own entry.
    if (!name) return std::nullopt;
    if (i > 0) text += ',';
    text += *name;
    text += "={trust_level=\"trusted\"}";
  }
  text += "}";
  return text;
}

std::optional<std::string> codex_distrusted_project(const support::TomlTable& config,
                                                    std::span<const std::string> projects) {
  const support::TomlValue* table = config.find("projects");
  if (table == nullptr || table->kind() != support::TomlKind::table) return std::nullopt;
  for (const std::string& name : projects) {
    const support::TomlValue* project = table->as_table().find(name);
    // A project without a usable entry, or with any other level, is passed over, so an untrusted
    // mark is found even behind a trusted project.
    if (project == nullptr || project->kind() != support::TomlKind::table) continue;
    const support::TomlValue* level = project->as_table().find("trust_level");
    if (level != nullptr && level->kind() == support::TomlKind::string &&
        level->as_string() == "untrusted") {
      return name;
    }
  }
  return std::nullopt;
}

bool codex_trusts_project(const support::TomlTable& config, std::span<const std::string> projects) {
  const support::TomlValue* table = config.find("projects");
  if (table == nullptr || table->kind() != support::TomlKind::table) return false;
  for (const std::string& name : projects) {
    const support::TomlValue* project = table->as_table().find(name);
    if (project == nullptr || project->kind() != support::TomlKind::table) continue;
    const support::TomlValue* level = project->as_table().find("trust_level");
    // A level that is no string counts as none and the next project is tried. The first string
    // ends the search: "untrusted" followed by "trusted" gives false.
    if (level == nullptr || level->kind() != support::TomlKind::string) continue;
    return level->as_string() == "trusted";
  }
  return false;
}

std::string codex_distrust_reason(std::string_view config_path, std::string_view project) {
  // A name that is not valid UTF-8 has no TOML spelling, so the message then shows it raw and
  // without quotes.
  const std::string key = toml_basic_string(project).value_or(std::string(project));
  return "Codex runs a project's hooks only where it trusts the project, and `" +
         std::string(config_path) + "` marks this one untrusted (`[projects." + key +
         "] trust_level = \"untrusted\"`); a mocked run does not override that setting, which "
         "also keeps the project's own configuration (its MCP servers, say) from running: trust "
         "the project there, or run without the mock";
}

Result<std::string> embed_hook_path(std::string_view path) {
  for (char32_t c : support::code_points(path)) {
    if (support::is_white_space(c))
      return std::unexpected(CoreError::hook_command_whitespace(path));
  }
  // A backslash is refused rather than turned into "/", which would point the
  // hook at another file: on Linux it is an ordinary file-name character.
  for (char c : path) {
    auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up belong to non-ASCII characters, whose white space the first loop has
    // already refused.
    if (byte < 0x80 && !safe_ascii(c)) {
      return std::unexpected(CoreError::hook_command_unsafe(path, std::string(1, c)));
    }
  }
  return std::string(path);
}

}  // namespace tallyforge::domain::mock
