#include "core/domain/report/terminal_safe.hpp"

#include "core/support/text/utf8.hpp"

namespace tallyforge::domain {
namespace {

constexpr char k_escape = '\x1b';
constexpr char k_bell = '\x07';

bool is_control(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Where the CSI sequence whose "ESC [" starts at `start` ends (one past its
// final byte): parameter bytes 0x30-0x3F, then intermediate bytes 0x20-0x2F,
// then one final byte 0x40-0x7E. npos when the sequence is not complete.
std::size_t csi_end(std::string_view text, std::size_t start) noexcept {
  std::size_t i = start + 2;
  while (i < text.size() && text[i] >= 0x30 && text[i] <= 0x3F) ++i;
  while (i < text.size() && text[i] >= 0x20 && text[i] <= 0x2F) ++i;
  if (i < text.size() && text[i] >= 0x40 && text[i] <= 0x7E) return i + 1;
  return std::string_view::npos;
}

// Where the OSC sequence whose "ESC ]" starts at `start` ends: after its
// terminator, BEL or "ESC \". Both terminators are ASCII, so the scan may
// run over UTF-8 bytes. An OSC never runs over a newline here: a lost
// terminator must not swallow the lines after it. The scan's stop (the
// newline or the end) goes to `stop` when there is no terminator.
std::size_t osc_end(std::string_view text, std::size_t start, std::size_t& stop) noexcept {
  std::size_t i = start + 2;
  for (; i < text.size() && text[i] != '\n'; ++i) {
    if (text[i] == k_bell) return i + 1;
    if (text[i] == k_escape && i + 1 < text.size() && text[i + 1] == '\\') return i + 2;
  }
  stop = i;
  return std::string_view::npos;
}

std::string blank_controls(std::string_view text, bool keep_newline) {
  std::string out;
  out.reserve(text.size());
  support::CodePoints characters(text);
  for (auto it = characters.begin(); it != characters.end(); ++it) {
    char32_t c = *it;
    if (is_control(c) && !(keep_newline && c == '\n')) {
      out.push_back(' ');
    } else if (it.valid()) {
      out.append(it.bytes());
    } else {
      support::append_utf8(out, support::k_replacement_character);
    }
  }
  return out;
}

}  // namespace

std::string terminal_safe(std::string_view text) { return blank_controls(text, true); }

// Harnesses colour their output, and a blanked escape byte would leave
// "[31m" behind in the view; so the sequence goes whole. Any other or
// incomplete sequence is left for the control filter, which blanks its
// escape byte.
std::string without_escape_sequences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // An OSC that starts before the stop of a failed scan has no terminator
  // either; remembering the stop keeps a line full of them linear.
  std::size_t osc_stop = 0;
  std::size_t copied = 0;
  for (std::size_t i = text.find(k_escape); i != std::string_view::npos;
       i = text.find(k_escape, i)) {
    std::size_t end = std::string_view::npos;
    if (i + 1 < text.size() && text[i + 1] == '[') {
      end = csi_end(text, i);
    } else if (i + 1 < text.size() && text[i + 1] == ']' && i >= osc_stop) {
      end = osc_end(text, i, osc_stop);
    }
    if (end == std::string_view::npos) {
      ++i;
      continue;
    }
    out.append(text.substr(copied, i - copied));
    copied = end;
    i = end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string harness_text_safe(std::string_view text) {
  if (text.find(k_escape) == std::string_view::npos) return terminal_safe(text);
  return terminal_safe(without_escape_sequences(text));
}

std::string single_line_text(std::string_view text) { return blank_controls(text, false); }

std::string indent_block(std::string_view text, std::string_view prefix) {
  std::string filtered = terminal_safe(text);
  std::string_view rest = filtered;
  std::string out;
  while (!rest.empty()) {
    std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    out.append(prefix).append(line).push_back('\n');
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  return out;
}

}  // namespace tallyforge::domain
