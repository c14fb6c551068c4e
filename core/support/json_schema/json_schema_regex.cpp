// ECMA-262 and PCRE2 agree on most of the syntax JSON Schemas use, look-around
// and back-references included; the translation rewrites only where they
// differ in meaning or where PCRE2 lacks the spelling.
//
// PCRE2 runs in UTF mode without UCP: without UCP its \d, \w and \b are ASCII,
// exactly as ECMA's are even with the u flag, while \p{...} and caseless
// matching still use Unicode. What remains to rewrite:
//   - \s and \S cover ECMA's WhiteSpace and LineTerminator sets (PCRE2's are
//     ASCII); inside a class \S is written as the ranges around that set,
//     since a class cannot hold a negated set;
//   - "." outside a class excludes \r, U+2028 and U+2029 as well as \n;
//   - "$" is the end of the text only (PCRE2_DOLLAR_ENDONLY);
//   - \uXXXX (surrogate pairs joined), \u{X}, \xHH, \cX, \0, \v and legacy
//     octal escapes become \x{...};
//   - \N is a back-reference when the pattern has that many groups, else a
//     legacy octal escape (\8 and \9 the digit itself), as ECMA's web
//     compatibility grammar reads it; a reference to a group that has not
//     matched matches the empty text (PCRE2_MATCH_UNSET_BACKREF);
//   - \p{Letter} style long names become short names, sc=/scx= become
//     PCRE2's sc:/scx: forms;
//   - an identity escape of a letter PCRE2 gives a meaning (\a, \e, \z, \Q,
//     \K, ...) becomes the plain letter, as ECMA reads it;
//   - a class is rebuilt item by item: code points as \x{...}, "[" never
//     opens a POSIX class, "]" right after "[" closes it (so "[]" matches
//     nothing and "[^]" anything), and a "-" next to a class escape is a
//     plain hyphen;
//   - a lone surrogate cannot occur in UTF-8 text, so it matches nothing,
//     and a class range is cut around the surrogate block;
//   - "(*" is refused: PCRE2 would read a control verb where ECMA has a
//     quantifier with nothing to repeat.
// A search counts PCRE2's backtracking steps and depth; a pattern that
// backtracks catastrophically ends with an error rather than running for
// minutes.
#include "core/support/json_schema/json_schema_regex.hpp"

#include "core/support/text/regex_escape.hpp"
#include "core/support/text/utf8.hpp"
#include "core/support/try.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace tallyforge::support::schema_detail {
namespace {

constexpr std::string_view k_white_space =
    "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}\\x{FEFF}";
// Every code point but those above (and the surrogates, which UTF-8 text
// never holds).
constexpr std::string_view k_not_white_space =
    "\\x{0}-\\x{8}\\x{E}-\\x{1F}\\x{21}-\\x{9F}\\x{A1}-\\x{167F}\\x{1681}-\\x{1FFF}"
    "\\x{200B}-\\x{2027}\\x{202A}-\\x{202E}\\x{2030}-\\x{205E}\\x{2060}-\\x{2FFF}"
    "\\x{3001}-\\x{D7FF}\\x{E000}-\\x{FEFE}\\x{FF00}-\\x{10FFFF}";
constexpr std::string_view k_any_but_line_terminator = "[^\\n\\r\\x{2028}\\x{2029}]";
constexpr std::string_view k_nothing = "(?:(?!))";
constexpr std::string_view k_anything = "(?s:.)";

// Generous for real patterns (a 100 KB text is a few hundred thousand
// steps), and reached within about a second by one that backtracks
// exponentially.
constexpr std::uint32_t k_match_limit = 10'000'000;
constexpr std::uint32_t k_depth_limit = 1'000'000;

constexpr char32_t k_first_surrogate = 0xD800;
constexpr char32_t k_last_surrogate = 0xDFFF;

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

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int hex_digit(char c) {
  if (is_digit(c)) return c - '0';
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

bool is_surrogate(char32_t value) {
  return value >= k_first_surrogate && value <= k_last_surrogate;
}

std::expected<std::string, std::string> property_name(std::string_view body) {
  std::string_view name = body;
  if (const auto equals = body.find('='); equals != std::string_view::npos) {
    const auto key = body.substr(0, equals);
    name = body.substr(equals + 1);
    if (key == "Script" || key == "sc") return "sc:" + std::string(name);
    if (key == "Script_Extensions" || key == "scx") return "scx:" + std::string(name);
    if (key != "General_Category" && key != "gc") {
      return std::unexpected("unsupported Unicode property \"" + std::string(body) + "\"");
    }
  }
  for (const auto& [long_name, short_name] : k_category_names) {
    if (name == long_name) return std::string(short_name);
  }
  return std::string(name);
}

// The groups of a pattern, counted before translating it: whether \N is a
// back-reference depends on groups that may open after it.
struct GroupCount {
  std::size_t capturing = 0;
  bool named = false;
};

GroupCount count_groups(std::string_view pattern) {
  GroupCount count;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      ++i;
    } else if (in_class) {
      in_class = c != ']';
    } else if (c == '[') {
      in_class = true;
    } else if (c == '(') {
      const auto rest = pattern.substr(i + 1);
      if (!rest.starts_with('?')) {
        ++count.capturing;
      } else if (rest.starts_with("?<") && !rest.starts_with("?<=") && !rest.starts_with("?<!")) {
        ++count.capturing;
        count.named = true;
      }
    }
  }
  return count;
}

// One member of a character class: a code point, or a set written in PCRE2's
// class syntax. A hyphen typed as such may join two code points in a range.
struct ClassItem {
  char32_t value = 0;
  std::string set;
  bool hyphen = false;
};

// Appends a range of code points, cut around the surrogates.
void append_range(std::string& out, char32_t low, char32_t high) {
  const auto append = [&out](char32_t from, char32_t to) {
    if (from > to) return;
    out += regex_code_point(from);
    if (to != from) out += "-" + regex_code_point(to);
  };
  append(low, std::min<char32_t>(high, k_first_surrogate - 1));
  append(std::max<char32_t>(low, k_last_surrogate + 1), high);
}

class Translator {
 public:
  explicit Translator(std::string_view pattern) : m_in(pattern), m_groups(count_groups(pattern)) {}

  std::expected<std::string, std::string> run() {
    while (m_at < m_in.size()) {
      const char c = m_in[m_at];
      if (c == '\\') {
        TRY(escape());
      } else if (c == '[') {
        TRY(character_class());
      } else if (c == '.') {
        m_out += k_any_but_line_terminator;
        ++m_at;
      } else if (c == '(') {
        if (m_in.substr(m_at).starts_with("(*"))
          return std::unexpected(std::string("nothing to repeat before \"*\""));
        m_out += c;
        ++m_at;
      } else {
        m_out += c;
        ++m_at;
      }
    }
    return std::move(m_out);
  }

 private:
  // An escape outside a class.
  std::expected<void, std::string> escape() {
    if (m_at + 1 >= m_in.size()) return std::unexpected(std::string("pattern ends with \\"));
    const char c = m_in[m_at + 1];
    switch (c) {
      case 'd':
      case 'D':
      case 'w':
      case 'W':
      case 'b':
      case 'B':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        m_out += '\\';
        m_out += c;
        m_at += 2;
        return {};
      case 's':
        m_out += "[" + std::string(k_white_space) + "]";
        m_at += 2;
        return {};
      case 'S':
        m_out += "[^" + std::string(k_white_space) + "]";
        m_at += 2;
        return {};
      case 'k':
        if (m_groups.named && m_in.substr(m_at + 2).starts_with('<')) {
          m_out += "\\k";
          m_at += 2;
          return {};
        }
        break;
      case 'p':
      case 'P':
        if (m_in.substr(m_at + 2).starts_with('{')) {
          m_at += 2;
          TRY_ASSIGN(const auto set, property_escape(c));
          m_out += set;
          return {};
        }
        break;
      default:
        if (c >= '1' && c <= '9' && back_reference()) return {};
        break;
    }
    TRY_ASSIGN(const auto value, character_escape(false));
    m_out += is_surrogate(value) ? std::string(k_nothing) : regex_code_point(value);
    return {};
  }

  // \N as a back-reference, when the pattern has group N.
  bool back_reference() {
    std::size_t end = m_at + 1;
    std::size_t number = 0;
    while (end < m_in.size() && is_digit(m_in[end]) && number <= m_groups.capturing) {
      number = number * 10 + static_cast<std::size_t>(m_in[end] - '0');
      ++end;
    }
    if (number == 0 || number > m_groups.capturing) return false;
    m_out += "\\g{" + std::to_string(number) + "}";
    m_at = end;
    return true;
  }

  // An escape that stands for one code point, at `m_at` (the backslash).
  // `in_class` is where \b means backspace and \c may take a digit.
  std::expected<char32_t, std::string> character_escape(bool in_class) {
    if (m_at + 1 >= m_in.size()) return std::unexpected(std::string("pattern ends with \\"));
    const char c = m_in[m_at + 1];
    m_at += 2;
    switch (c) {
      case 'f':
        return U'\f';
      case 'n':
        return U'\n';
      case 'r':
        return U'\r';
      case 't':
        return U'\t';
      case 'v':
        return U'\v';
      case 'b':
        if (in_class) return U'\b';
        break;
      case 'u':
        return unicode_escape();
      case 'x': {
        const long value = read_hex(m_in, m_at, 2);
        if (value < 0) return U'x';
        m_at += 2;
        return static_cast<char32_t>(value);
      }
      case 'c':
        if (m_at < m_in.size() && (is_ascii_letter(m_in[m_at]) ||
                                   (in_class && (is_digit(m_in[m_at]) || m_in[m_at] == '_')))) {
          return static_cast<char32_t>(m_in[m_at++] % 32);
        }
        // "\c" with nothing to control is a backslash, and the "c" is read
        // again as itself.
        --m_at;
        return U'\\';
      default:
        break;
    }
    if (is_octal(c)) return legacy_octal();
    if (static_cast<unsigned char>(c) >= 0x80) {
      // An escaped non-ASCII character is the character itself.
      const auto decoded = decode_at(m_in, m_at - 1);
      m_at += decoded.length - 1;
      return decoded.code_point;
    }
    // Any other escaped character is itself: ECMA reads \a, \e or \z as the
    // letter, and \8 as the digit.
    return static_cast<char32_t>(static_cast<unsigned char>(c));
  }

  // Up to three octal digits, the first of them already read, the value at
  // most 0377.
  char32_t legacy_octal() {
    const char first = m_in[m_at - 1];
    char32_t value = static_cast<char32_t>(first - '0');
    const std::size_t most = first <= '3' ? 2 : 1;
    for (std::size_t i = 0; i < most && m_at < m_in.size() && is_octal(m_in[m_at]); ++i) {
      value = value * 8 + static_cast<char32_t>(m_in[m_at++] - '0');
    }
    return value;
  }

  std::expected<char32_t, std::string> unicode_escape() {
    if (m_at < m_in.size() && m_in[m_at] == '{') {
      const auto close = m_in.find('}', m_at);
      if (close == std::string_view::npos || close == m_at + 1 || close - m_at > 7) {
        return std::unexpected(std::string("malformed \\u{...} escape"));
      }
      const long value = read_hex(m_in, m_at + 1, close - m_at - 1);
      if (value < 0 || value > 0x10FFFF)
        return std::unexpected(std::string("malformed \\u{...} escape"));
      m_at = close + 1;
      return static_cast<char32_t>(value);
    }
    long value = read_hex(m_in, m_at, 4);
    if (value < 0) return U'u';
    m_at += 4;
    if (value >= 0xD800 && value <= 0xDBFF && m_in.substr(m_at).starts_with("\\u")) {
      const long low = read_hex(m_in, m_at + 2, 4);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        value = 0x10000 + ((value - 0xD800) << 10) + (low - 0xDC00);
        m_at += 6;
      }
    }
    return static_cast<char32_t>(value);
  }

  // \p{...} or \P{...} with `m_at` at the brace.
  std::expected<std::string, std::string> property_escape(char kind) {
    const auto close = m_in.find('}', m_at);
    if (close == std::string_view::npos)
      return std::unexpected(std::string("malformed \\p{...} escape"));
    TRY_ASSIGN(auto name, property_name(m_in.substr(m_at + 1, close - m_at - 1)));
    m_at = close + 1;
    return std::string("\\") + kind + "{" + name + "}";
  }

  std::expected<void, std::string> character_class() {
    ++m_at;
    const bool negated = m_at < m_in.size() && m_in[m_at] == '^';
    if (negated) ++m_at;
    std::vector<ClassItem> items;
    while (true) {
      if (m_at >= m_in.size()) return std::unexpected(std::string("unterminated character class"));
      if (m_in[m_at] == ']') break;
      TRY_ASSIGN(auto item, class_item());
      items.push_back(std::move(item));
    }
    ++m_at;
    std::string body;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const ClassItem& item = items[i];
      const bool range = i + 2 < items.size() && items[i + 1].hyphen && item.set.empty() &&
                         items[i + 2].set.empty();
      if (range) {
        if (item.value > items[i + 2].value)
          return std::unexpected(std::string("range out of order in character class"));
        append_range(body, item.value, items[i + 2].value);
        i += 2;
      } else if (!item.set.empty()) {
        body += item.set;
      } else {
        append_range(body, item.value, item.value);
      }
    }
    if (body.empty()) {
      m_out += negated ? k_anything : k_nothing;
    } else {
      m_out += negated ? "[^" : "[";
      m_out += body + "]";
    }
    return {};
  }

  std::expected<ClassItem, std::string> class_item() {
    const char c = m_in[m_at];
    if (c != '\\') {
      const auto decoded = decode_at(m_in, m_at);
      m_at += decoded.length;
      return ClassItem{decoded.code_point, {}, c == '-'};
    }
    if (m_at + 1 >= m_in.size()) return std::unexpected(std::string("pattern ends with \\"));
    const char kind = m_in[m_at + 1];
    switch (kind) {
      case 'd':
      case 'D':
      case 'w':
      case 'W':
        m_at += 2;
        return ClassItem{0, std::string("\\") + kind, false};
      case 's':
        m_at += 2;
        return ClassItem{0, std::string(k_white_space), false};
      case 'S':
        m_at += 2;
        return ClassItem{0, std::string(k_not_white_space), false};
      case 'p':
      case 'P':
        if (m_in.substr(m_at + 2).starts_with('{')) {
          m_at += 2;
          TRY_ASSIGN(auto set, property_escape(kind));
          return ClassItem{0, std::move(set), false};
        }
        break;
      default:
        break;
    }
    TRY_ASSIGN(const auto value, character_escape(true));
    return ClassItem{value, {}, false};
  }

  std::string_view m_in;
  GroupCount m_groups;
  std::size_t m_at = 0;
  std::string m_out;
};

std::string pcre2_message(int code) {
  std::array<PCRE2_UCHAR, 256> buffer{};
  if (pcre2_get_error_message(code, buffer.data(), buffer.size()) < 0) {
    return "PCRE2 error " + std::to_string(code);
  }
  return std::string(reinterpret_cast<const char*>(buffer.data()));
}

std::atomic<std::uint64_t> g_searches_run{0};

struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct MatchContextFree {
  void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};

}  // namespace

std::expected<std::string, std::string> translate_ecma_regex(std::string_view pattern) {
  return Translator(pattern).run();
}

std::expected<EcmaRegex, std::string> EcmaRegex::compile(std::string_view pattern) {
  const auto quoted = "pattern \"" + std::string(pattern) + "\" ";
  auto translated = translate_ecma_regex(pattern);
  if (!translated) return std::unexpected(quoted + "cannot be used: " + translated.error());
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated->data()), translated->size(),
                    PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY |
                        PCRE2_MATCH_UNSET_BACKREF | PCRE2_NEVER_BACKSLASH_C,
                    &error, &offset, nullptr);
  if (code == nullptr) return std::unexpected(quoted + "cannot be used: " + pcre2_message(error));
  return EcmaRegex(std::string(pattern),
                   std::shared_ptr<const pcre2_code>(code, [](const pcre2_code* owned) {
                     pcre2_code_free(const_cast<pcre2_code*>(owned));
                   }));
}

std::expected<bool, SearchFailure> EcmaRegex::search(std::string_view text) const {
  const std::unique_ptr<pcre2_match_data, MatchDataFree> data(
      pcre2_match_data_create_from_pattern(m_code.get(), nullptr));
  const std::unique_ptr<pcre2_match_context, MatchContextFree> context(
      pcre2_match_context_create(nullptr));
  if (!data || !context) throw std::bad_alloc();
  pcre2_set_match_limit(context.get(), k_match_limit);
  pcre2_set_depth_limit(context.get(), k_depth_limit);
  g_searches_run.fetch_add(1, std::memory_order_relaxed);
  const int result = pcre2_match(m_code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()),
                                 text.size(), 0, 0, data.get(), context.get());
  if (result >= 0) return true;
  if (result == PCRE2_ERROR_NOMATCH) return false;
  const std::string quoted = "pattern \"" + m_pattern + "\" ";
  if (result == PCRE2_ERROR_MATCHLIMIT || result == PCRE2_ERROR_DEPTHLIMIT ||
      result == PCRE2_ERROR_HEAPLIMIT) {
    return std::unexpected(SearchFailure{
        quoted + "backtracks too much to be evaluated (" + pcre2_message(result) + ")", true});
  }
  return std::unexpected(
      SearchFailure{quoted + "could not be evaluated (" + pcre2_message(result) + ")", false});
}

std::uint64_t EcmaRegex::searches_run() { return g_searches_run.load(std::memory_order_relaxed); }

}  // namespace tallyforge::support::schema_detail
