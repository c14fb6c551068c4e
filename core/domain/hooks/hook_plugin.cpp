/*
 * Checks hook names and fills the JavaScript plugin and manifest templates. render_js_plugin
 * derives the export name, the argument array and the quoted name from its inputs, then copies the
 * template once while swapping in those values. The manifest goes through the same renderer with
 * an empty command and is parsed afterwards. Rendering does not check the name itself, so
 * validate_hook_plugin_name has to be called first.
 */
#include "core/domain/hooks/hook_plugin.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "core/support/assert.hpp"
#include "core/support/json/json_read.hpp"
#include "core/support/json/json_write.hpp"

namespace tallyforge::domain {

namespace {

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_word_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Whether the name holds a byte sequence that must not name a file or sit
// in a line comment: "/", "\", C0 controls and DEL, C1 controls (U+0080 to
// U+009F, UTF-8 C2 80..C2 9F) and the JavaScript line terminators U+2028
// and U+2029 (E2 80 A8, E2 80 A9).
bool holds_refused_character(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    // The unsigned conversion matters: where char is signed, bytes from 0x80 up would be negative
    // and count as control characters.
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return true;
    // Past the end this yields 0, which none of the tests below accept, so a sequence cut short at
    // the end of the name is never read out of bounds.
    const auto next = [&](std::size_t offset) {
      return i + offset < name.size() ? static_cast<unsigned char>(name[i + offset]) : 0;
    };
    if (c == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) return true;
    if (c == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9)) return true;
  }
  return false;
}

struct Placeholder {
  std::string_view text;
  std::string value;
};

}  // namespace

Result<void> validate_hook_plugin_name(std::string_view name) {
  // The dot names are compared whole, so only a name that is exactly "." or ".." is refused for
  // its dots.
  if (name.empty() || name == "." || name == ".." || holds_refused_character(name)) {
    return std::unexpected(CoreError::invalid_hook_plugin_name(name));
  }
  return {};
}

std::string sanitize_export_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_ascii_alnum(byte)) {
      out.push_back(c);
    } else if ((byte & 0xc0) != 0x80) {
      // The continuation bytes of a multi-byte character add nothing: one
      // character, one "_".
      out.push_back('_');
    }
  }
  return out;
}

std::string plugin_export_name(std::string_view name) {
  std::string out = sanitize_export_name(name);
  // Emptiness is tested first because front() needs at least one character. Only ASCII digits need
  // the check, since sanitizing has already turned other characters into "_".
  if (out.empty() || (out.front() >= '0' && out.front() <= '9')) out.insert(out.begin(), '_');
  return out;
}

std::vector<std::string> split_command_words(std::string_view command) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (pos < command.size()) {
    while (pos < command.size() && is_word_space(command[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < command.size() && !is_word_space(command[pos])) ++pos;
    // Trailing white space leaves an empty last word, which this test drops: "run  -x " gives
    // "run" and "-x".
    if (pos > start) words.emplace_back(command.substr(start, pos - start));
  }
  return words;
}

std::string render_js_plugin(std::string_view template_text, std::string_view name,
                             std::string_view command) {
  // Each text includes its closing brace, so none is a prefix of another: "{name}" cannot match at
  // "{name_json}". At most one candidate fits a position, and the order of the table does not
  // matter.
  const std::array<Placeholder, 4> placeholders = {{
      {"{export}", plugin_export_name(name)},
      {"{argv}", support::to_json_text(nlohmann::json(split_command_words(command)))},
      {"{name_json}", support::to_json_text(nlohmann::json(std::string(name)))},
      {"{name}", std::string(name)},
  }};
  std::string out;
  // The size is only an estimate to save reallocations; the string still grows if the values need
  // more.
  out.reserve(template_text.size() + command.size() * 2 + 64);
  std::size_t pos = 0;
  while (pos < template_text.size()) {
    const Placeholder* match = nullptr;
    if (template_text[pos] == '{') {
      for (const Placeholder& candidate : placeholders) {
        if (template_text.substr(pos).starts_with(candidate.text)) match = &candidate;
      }
    }
    if (match) {
      out += match->value;
      // Skips the placeholder in the template, while the inserted value is already in `out` and is
      // not looked at again. A "{" that starts no known placeholder is copied like any other
      // character.
      pos += match->text.size();
    } else {
      out.push_back(template_text[pos]);
      ++pos;
    }
  }
  return out;
}

nlohmann::json render_plugin_manifest(std::string_view template_text, std::string_view name) {
  // The empty command has no words, so an "{argv}" in a manifest would become an empty array.
  auto manifest = support::parse_json(render_js_plugin(template_text, name, {}));
  TALLYFORGE_ASSERT(manifest && manifest->is_object(), "the plugin manifest template is JSON");
  return *std::move(manifest);
}

}  // namespace tallyforge::domain
