/*
 * Replaces control characters in outside text and cuts or indents it for display. Both filters
 * share blank_controls and differ only in whether a newline survives; indent_block filters first
 * and then splits, while first_line returns a view into its input.
 */
#include "core/domain/report/terminal_safe.hpp"

#include "core/support/text/utf8.hpp"

namespace tallyforge::domain {
namespace {

std::string blank_controls(std::string_view text, bool keep_newline) {
  std::string out;
  out.reserve(text.size());
  support::CodePoints characters(text);
  for (auto it = characters.begin(); it != characters.end(); ++it) {
    char32_t c = *it;
    if (support::is_control(c) && !(keep_newline && c == '\n')) {
      out.push_back(' ');
    } else if (it.valid()) {
      out.append(it.bytes());
    } else {
      // The raw bytes of an invalid sequence are not copied, so the output stays valid UTF-8.
      support::append_utf8(out, support::k_replacement_character);
    }
  }
  return out;
}

}  // namespace

std::string terminal_safe(std::string_view text) { return blank_controls(text, true); }

std::string single_line_text(std::string_view text) { return blank_controls(text, false); }

std::string_view first_line(std::string_view text) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return text;
  std::string_view line = text.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::string indent_block(std::string_view text, std::string_view prefix) {
  // Must outlive the loop, since rest and line are views into it.
  std::string filtered = terminal_safe(text);
  std::string_view rest = filtered;
  std::string out;
  while (!rest.empty()) {
    std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    out.append(prefix).append(line).push_back('\n');
    // Reached by a last line without a newline, which still gets one in the output. "a\n" instead
    // empties rest and ends the loop, so it gives one line, not two.
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  return out;
}

}  // namespace tallyforge::domain
