// Measuring how deep a TOML document would nest, before a parser builds it.
//
// Why: toml++ (and our conversion of its tree) walks tables recursively, and
// it bounds the nesting of arrays and inline tables but not of dotted keys
// and table headers; a key of a few hundred thousand parts overflows the
// stack. This scan runs first and is linear and recursion-free.
//
// How: it knows just enough TOML to tell keys from values. Strings and
// comments are skipped; dots are counted inside keys and headers only;
// brackets and braces only where values stand. A header sets the depth of
// the table that follows it; a key adds its parts to the depth of the table
// or inline table it sits in; a container in an array sits one level below
// the array. For a valid document the measured depth is exact. On an
// invalid one it may be off, which only matters past the bound: within it
// the parser runs and reports the real syntax error.

#include "core/support/toml/toml_nesting.hpp"

#include <vector>

namespace tallyforge::support {

std::size_t find_excess_nesting(std::string_view text, int max_depth) {
  enum class Mode { key_start, key, header, value };
  struct Open {
    char bracket;
    int depth;
  };
  std::vector<Open> open;
  Mode mode = Mode::key_start;
  int table_depth = 0;         // of the last [header] or [[header]] element
  int segments = 0;            // of the key or header being read
  std::size_t key_offset = 0;  // where that key or header starts
  bool array_header = false;
  int value_depth = 0;  // of the value after the last '='
  const std::size_t size = text.size();

  const auto skip_string = [&](std::size_t i) {
    const char quote = text[i];
    const auto three_quotes_at = [&](std::size_t at) {
      return at + 2 < size && text[at] == quote && text[at + 1] == quote && text[at + 2] == quote;
    };
    const bool triple = three_quotes_at(i);
    i += triple ? 3 : 1;
    while (i < size) {
      if (quote == '"' && text[i] == '\\') {
        i += 2;
      } else if (triple ? three_quotes_at(i) : text[i] == quote) {
        i += triple ? 3 : 1;
        while (triple && i < size && text[i] == quote) {  // up to two quotes may close the content
          ++i;
        }
        return i;
      } else if (text[i] == '\n' && !triple) {
        return i;
      } else {
        ++i;
      }
    }
    return size;
  };
  // Depth of a container opening at a value position.
  const auto container_depth = [&]() {
    return open.empty() || open.back().bracket == '{' ? value_depth : open.back().depth + 1;
  };

  for (std::size_t i = 0; i < size;) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      if (mode == Mode::key_start) {
        segments = 1;
        key_offset = i;
        mode = Mode::key;
      }
      i = skip_string(i);
      continue;
    }
    if (c == '#') {
      const std::size_t newline = text.find('\n', i);
      i = newline == std::string_view::npos ? size : newline;
      continue;
    }
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
        break;
      case '\n':
        mode = open.empty() ? Mode::key_start : mode;
        break;
      case '.':
        segments += (mode == Mode::key || mode == Mode::header) ? 1 : 0;
        break;
      case '=':
        if (mode == Mode::key) {
          value_depth = (open.empty() ? table_depth : open.back().depth) + segments;
          if (value_depth > max_depth) {
            return key_offset;
          }
          mode = Mode::value;
        }
        break;
      case '[':
        if (mode == Mode::key_start && open.empty()) {
          array_header = i + 1 < size && text[i + 1] == '[';
          key_offset = i;
          i += array_header ? 1 : 0;
          segments = 1;
          mode = Mode::header;
        } else if (mode == Mode::value) {
          open.push_back(Open{'[', container_depth()});
          if (open.back().depth > max_depth) {
            return i;
          }
        }
        break;
      case ']':
        if (mode == Mode::header) {
          table_depth = segments + (array_header ? 1 : 0);
          if (table_depth > max_depth) {
            return key_offset;
          }
          mode = Mode::value;
        } else if (!open.empty() && open.back().bracket == '[') {
          open.pop_back();
        }
        break;
      case '{':
        if (mode == Mode::value) {
          open.push_back(Open{'{', container_depth()});
          if (open.back().depth > max_depth) {
            return i;
          }
          mode = Mode::key_start;
        }
        break;
      case '}':
        if (!open.empty() && open.back().bracket == '{') {
          open.pop_back();
          mode = Mode::value;
        }
        break;
      case ',':
        if (!open.empty()) {
          mode = open.back().bracket == '{' ? Mode::key_start : Mode::value;
        }
        break;
      default:
        if (mode == Mode::key_start) {
          segments = 1;
          key_offset = i;
          mode = Mode::key;
        }
        break;
    }
    ++i;
  }
  return std::string_view::npos;
}

}  // namespace tallyforge::support
