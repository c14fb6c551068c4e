// ECMA-262 and RE2 agree on most of the syntax JSON Schemas use; the
// translation rewrites only where they differ in meaning or where RE2 lacks
// the spelling:
//   - \s and \S cover ECMA's WhiteSpace and LineTerminator sets (RE2's \s is
//     ASCII only and leaves out \v);
//   - "." outside a class excludes \r, U+2028 and U+2029 as well as \n;
//   - \uXXXX (surrogate pairs joined), \u{X}, \xHH, \cX and \0 become \x{...};
//   - \p{Letter} style long names and gc=/sc= forms become RE2's short names;
//   - an identity escape of a letter RE2 gives a meaning (\a, \z, \C, ...)
//     becomes the plain letter, as ECMA reads it;
//   - "[" inside a class is escaped so RE2 never sees a POSIX class;
//   - "[]" and "[^]" become classes that match nothing and anything.
// Back-references and look-around have no linear-time equivalent and are
// refused, which makes the schema invalid instead of silently matching
// something else.
#include "core/support/json_schema/json_schema_regex.hpp"
#include "core/support/try.hpp"

#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <utility>

namespace tallyforge::support::schema_detail {
namespace {

constexpr std::string_view k_white_space =
    "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}\\x{FEFF}";
constexpr std::string_view k_any_but_line_terminator = "[^\\n\\r\\x{2028}\\x{2029}]";

constexpr std::array<std::pair<std::string_view, std::string_view>, 38> k_category_names{{
    {"Letter", "L"},
    {"Cased_Letter", "LC"},
    {"Uppercase_Letter", "Lu"},
    {"Lowercase_Letter", "Ll"},
    {"Titlecase_Letter", "Lt"},
    {"Modifier_Letter", "Lm"},
    {"Other_Letter", "Lo"},
    {"Mark", "M"},
    {"Combining_Mark", "M"},
    {"Nonspacing_Mark", "Mn"},
    {"Spacing_Mark", "Mc"},
    {"Enclosing_Mark", "Me"},
    {"Number", "N"},
    {"Decimal_Number", "Nd"},
    {"digit", "Nd"},
    {"Letter_Number", "Nl"},
    {"Other_Number", "No"},
    {"Punctuation", "P"},
    {"punct", "P"},
    {"Connector_Punctuation", "Pc"},
    {"Dash_Punctuation", "Pd"},
    {"Open_Punctuation", "Ps"},
    {"Close_Punctuation", "Pe"},
    {"Initial_Punctuation", "Pi"},
    {"Final_Punctuation", "Pf"},
    {"Other_Punctuation", "Po"},
    {"Symbol", "S"},
    {"Math_Symbol", "Sm"},
    {"Currency_Symbol", "Sc"},
    {"Modifier_Symbol", "Sk"},
    {"Other_Symbol", "So"},
    {"Separator", "Z"},
    {"Space_Separator", "Zs"},
    {"Line_Separator", "Zl"},
    {"Paragraph_Separator", "Zp"},
    {"Other", "C"},
    {"Control", "Cc"},
    {"Format", "Cf"},
}};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `count` hex digits at `at`; -1 when they are not all there.
long read_hex(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return -1;
  long value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const int digit = hex_digit(text[at + i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

std::string code_point(long value) {
  static constexpr char k_digits[] = "0123456789ABCDEF";
  std::string hex;
  do {
    hex.insert(hex.begin(), k_digits[value % 16]);
    value /= 16;
  } while (value > 0);
  return "\\x{" + hex + "}";
}

std::expected<std::string, std::string> property_name(std::string_view body) {
  std::string_view name = body;
  if (const auto equals = body.find('='); equals != std::string_view::npos) {
    const auto key = body.substr(0, equals);
    name = body.substr(equals + 1);
    if (key == "Script" || key == "sc" || key == "Script_Extensions" || key == "scx") {
      return std::string(name);
    }
    if (key != "General_Category" && key != "gc") {
      return std::unexpected("unsupported Unicode property \"" + std::string(body) + "\"");
    }
  }
  for (const auto& [long_name, short_name] : k_category_names) {
    if (name == long_name) return std::string(short_name);
  }
  return std::string(name);
}

class Translator {
 public:
  explicit Translator(std::string_view pattern) : m_in(pattern) {}

  std::expected<std::string, std::string> run() {
    while (m_at < m_in.size()) {
      const char c = m_in[m_at];
      if (c == '\\') {
        TRY(escape());
      } else if (m_in_class) {
        class_char(c);
      } else if (c == '[') {
        open_class();
      } else if (c == '.') {
        m_out += k_any_but_line_terminator;
        ++m_at;
      } else if (c == '(') {
        TRY(group());
      } else {
        m_out += c;
        ++m_at;
      }
    }
    if (m_in_class) return std::unexpected(std::string("unterminated character class"));
    return std::move(m_out);
  }

 private:
  void class_char(char c) {
    if (c == ']') {
      m_in_class = false;
      m_out += ']';
    } else if (c == '[') {
      m_out += "\\[";
    } else {
      m_out += c;
    }
    ++m_at;
  }

  void open_class() {
    const auto rest = m_in.substr(m_at);
    if (rest.starts_with("[^]")) {
      m_out += "(?s:.)";
      m_at += 3;
    } else if (rest.starts_with("[]")) {
      m_out += "[^\\x00-\\x{10FFFF}]";
      m_at += 2;
    } else {
      m_in_class = true;
      m_out += '[';
      ++m_at;
      if (m_at < m_in.size() && m_in[m_at] == '^') {
        m_out += '^';
        ++m_at;
      }
    }
  }

  std::expected<void, std::string> group() {
    const auto rest = m_in.substr(m_at);
    if (rest.starts_with("(?=") || rest.starts_with("(?!") || rest.starts_with("(?<=") ||
        rest.starts_with("(?<!")) {
      return std::unexpected(std::string("look-around assertions are not supported"));
    }
    if (rest.starts_with("(?<")) {
      m_out += "(?P<";
      m_at += 3;
      return {};
    }
    m_out += '(';
    ++m_at;
    return {};
  }

  std::expected<void, std::string> escape() {
    if (m_at + 1 >= m_in.size()) return std::unexpected(std::string("pattern ends with \\"));
    const char c = m_in[m_at + 1];
    m_at += 2;
    switch (c) {
      case 'd':
      case 'D':
      case 'w':
      case 'W':
      case 'f':
      case 'n':
      case 'r':
      case 't':
      case 'v':
        m_out += '\\';
        m_out += c;
        return {};
      case 'b':
      case 'B':
        if (m_in_class && c == 'b') {
          m_out += "\\x{8}";
        } else {
          m_out += '\\';
          m_out += c;
        }
        return {};
      case 's':
        m_out += m_in_class ? std::string(k_white_space) : "[" + std::string(k_white_space) + "]";
        return {};
      case 'S':
        if (m_in_class)
          return std::unexpected(std::string("\\S inside a character class is not supported"));
        m_out += "[^" + std::string(k_white_space) + "]";
        return {};
      case 'u':
        return unicode_escape();
      case 'x': {
        const long value = read_hex(m_in, m_at, 2);
        if (value < 0) {
          m_out += 'x';
        } else {
          m_out += code_point(value);
          m_at += 2;
        }
        return {};
      }
      case 'c':
        if (m_at < m_in.size() && ((m_in[m_at] >= 'a' && m_in[m_at] <= 'z') ||
                                   (m_in[m_at] >= 'A' && m_in[m_at] <= 'Z'))) {
          m_out += code_point(m_in[m_at] % 32);
          ++m_at;
        } else {
          m_out += "\\\\c";
        }
        return {};
      case '0':
        if (m_at < m_in.size() && m_in[m_at] >= '0' && m_in[m_at] <= '9') {
          return std::unexpected(std::string("octal escapes are not supported"));
        }
        m_out += "\\x{0}";
        return {};
      case 'k':
        return std::unexpected(std::string("back-references are not supported"));
      case 'p':
      case 'P':
        return property_escape(c);
      default:
        break;
    }
    if (c >= '1' && c <= '9') {
      return std::unexpected(std::string("back-references are not supported"));
    }
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter || static_cast<unsigned char>(c) >= 0x80) {
      // ECMA reads an unknown escaped letter as the letter itself.
      m_out += c;
    } else {
      m_out += '\\';
      m_out += c;
    }
    return {};
  }

  std::expected<void, std::string> unicode_escape() {
    if (m_at < m_in.size() && m_in[m_at] == '{') {
      const auto close = m_in.find('}', m_at);
      if (close == std::string_view::npos || close == m_at + 1 || close - m_at > 7) {
        return std::unexpected(std::string("malformed \\u{...} escape"));
      }
      const long value = read_hex(m_in, m_at + 1, close - m_at - 1);
      if (value < 0 || value > 0x10FFFF)
        return std::unexpected(std::string("malformed \\u{...} escape"));
      m_out += code_point(value);
      m_at = close + 1;
      return {};
    }
    long value = read_hex(m_in, m_at, 4);
    if (value < 0) {
      m_out += 'u';
      return {};
    }
    m_at += 4;
    if (value >= 0xD800 && value <= 0xDBFF && m_in.substr(m_at).starts_with("\\u")) {
      const long low = read_hex(m_in, m_at + 2, 4);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        value = 0x10000 + ((value - 0xD800) << 10) + (low - 0xDC00);
        m_at += 6;
      }
    }
    if (value >= 0xD800 && value <= 0xDFFF) {
      return std::unexpected(std::string("lone surrogate escapes are not supported"));
    }
    m_out += code_point(value);
    return {};
  }

  std::expected<void, std::string> property_escape(char kind) {
    if (m_at >= m_in.size() || m_in[m_at] != '{') {
      m_out += '\\';
      m_out += kind;
      return {};
    }
    const auto close = m_in.find('}', m_at);
    if (close == std::string_view::npos)
      return std::unexpected(std::string("malformed \\p{...} escape"));
    TRY_ASSIGN(auto name, property_name(m_in.substr(m_at + 1, close - m_at - 1)));
    m_out += '\\';
    m_out += kind;
    m_out += '{' + name + '}';
    m_at = close + 1;
    return {};
  }

  std::string_view m_in;
  std::size_t m_at = 0;
  bool m_in_class = false;
  std::string m_out;
};

}  // namespace

std::expected<std::string, std::string> translate_ecma_regex(std::string_view pattern) {
  return Translator(pattern).run();
}

std::expected<std::shared_ptr<const re2::RE2>, std::string> compile_ecma_regex(
    std::string_view pattern) {
  const auto quoted = "pattern \"" + std::string(pattern) + "\" ";
  auto translated = translate_ecma_regex(pattern);
  if (!translated) return std::unexpected(quoted + "cannot be used: " + translated.error());
  RE2::Options options;
  options.set_log_errors(false);
  auto regex = std::make_shared<const RE2>(*translated, options);
  if (!regex->ok()) return std::unexpected(quoted + "cannot be used: " + regex->error());
  return regex;
}

bool regex_search(const re2::RE2& regex, std::string_view text) {
  return RE2::PartialMatch(text, regex);
}

}  // namespace tallyforge::support::schema_detail
