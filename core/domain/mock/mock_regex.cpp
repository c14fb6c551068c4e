// RE2 is linear time but its class escapes are ASCII: \d is [0-9], \w is
// [0-9A-Za-z_], \s is [\t\n\f\r ]. Mock rules promise a Unicode-aware engine,
// so before compiling, the class escapes are rewritten to Unicode sets:
//   \d  Decimal_Number, RE2's own \p{Nd};
//   \s  White_Space, a short fixed list;
//   \w  letters, marks, decimal digits, connector punctuation, letter
//       numbers and the two join controls: Unicode's word characters (UTS #18
//       Annex C) but for the few symbols that are Alphabetic, such as the
//       circled letters, which RE2 has no property for.
// A class cannot hold a negated set ("[a\S]" or "[^\W]"), so there \S and \W
// are written out as the code point ranges between the members: from the
// list for \S, and from ICU's tables of the same categories for \W (built
// once, and only for a pattern that needs them). Everywhere else the sets are
// RE2 properties, which cost nothing to spell.
//
// A rule that uses \w pays for it at compile time: RE2 builds an automaton
// for every character class over all of Unicode, about 2 ms for \w as for
// RE2's own \pL.
//
// \b and \B stay ASCII: a word boundary looks at the characters on both sides
// of a position, which RE2 only does for its own ASCII \w, and a linear-time
// engine without look-around offers no way to spell it.
//
// The walk knows just enough of RE2's syntax to tell an escape from the rest:
// \Q...\E is literal text, "[:alpha:]" sits inside a class, and "]" right
// after "[" or "[^" is a member. Errors are reported for the pattern as
// written, so the messages quote the user's text and not the rewriting.
#include "core/domain/mock/mock_regex.hpp"
#include "core/support/text/regex_escape.hpp"

#include <re2/re2.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <optional>
#include <string>

namespace tallyforge::domain::mock {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

// White_Space, unchanged since Unicode 6.3.
constexpr CodePointRange k_white_space[] = {
    {0x9, 0xD},       {0x20, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},     {0x1680, 0x1680},
    {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
};
constexpr char32_t k_last_code_point = 0x10FFFF;

constexpr std::string_view k_word = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}\\p{Nl}\\x{200C}\\x{200D}";
// The same categories for ICU.
constexpr const char* k_icu_word = "[[:L:][:M:][:Nd:][:Pc:][:Nl:][:Join_Control:]]";

void append_range(std::string& out, char32_t first, char32_t last) {
  out += support::regex_code_point(first);
  if (last != first) out += "-" + support::regex_code_point(last);
}

// Appends the ranges from `from` to `to` that are not surrogates, which
// UTF-8 text never holds.
void append_scalar_values(std::string& out, char32_t from, char32_t to) {
  if (from <= std::min<char32_t>(to, 0xD7FF))
    append_range(out, from, std::min<char32_t>(to, 0xD7FF));
  if (std::max<char32_t>(from, 0xE000) <= to)
    append_range(out, std::max<char32_t>(from, 0xE000), to);
}

const std::string& white_space() {
  static const std::string members = [] {
    std::string out;
    for (const auto& range : k_white_space) append_range(out, range.first, range.last);
    return out;
  }();
  return members;
}

std::string not_white_space_members() {
  std::string out;
  char32_t next = 0;
  for (const auto& range : k_white_space) {
    if (range.first > next) append_scalar_values(out, next, range.first - 1);
    next = range.last + 1;
  }
  append_scalar_values(out, next, k_last_code_point);
  return out;
}

std::string not_word_members() {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet set(icu::UnicodeString(k_icu_word, -1, US_INV), status);
  // The pattern is a fixed text; ICU refuses it only without its data, and
  // then "[\W]" is an empty class, which RE2 refuses.
  if (U_FAILURE(status)) return {};
  set.complement();
  std::string out;
  for (int32_t i = 0; i < set.getRangeCount(); ++i) {
    append_scalar_values(out, static_cast<char32_t>(set.getRangeStart(i)),
                         static_cast<char32_t>(set.getRangeEnd(i)));
  }
  return out;
}

// The rewriting of a class escape (the letter after the backslash), or none.
std::optional<std::string> unicode_escape(char letter, bool in_class) {
  switch (letter) {
    case 'd':
      return "\\p{Nd}";
    case 'D':
      return "\\P{Nd}";
    case 's':
      return in_class ? white_space() : "[" + white_space() + "]";
    case 'S': {
      if (!in_class) return "[^" + white_space() + "]";
      static const std::string others = not_white_space_members();
      return others;
    }
    case 'w':
      return in_class ? std::string(k_word) : "[" + std::string(k_word) + "]";
    case 'W': {
      if (!in_class) return "[^" + std::string(k_word) + "]";
      static const std::string others = not_word_members();
      return others;
    }
    default:
      return std::nullopt;
  }
}

std::string with_unicode_escapes(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  bool in_class = false;
  std::size_t i = 0;
  const auto copy_through = [&](std::size_t end) {
    end = std::min(end, pattern.size());
    out.append(pattern.substr(i, end - i));
    i = end;
  };
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char letter = pattern[i + 1];
      if (letter == 'Q') {
        const auto end = pattern.find("\\E", i + 2);
        copy_through(end == std::string_view::npos ? end : end + 2);
      } else if (auto rewritten = unicode_escape(letter, in_class)) {
        out += *rewritten;
        i += 2;
      } else {
        copy_through(i + 2);
      }
    } else if (in_class) {
      if (pattern.substr(i).starts_with("[:")) {
        const auto end = pattern.find(":]", i + 2);
        copy_through(end == std::string_view::npos ? i + 1 : end + 2);
        continue;
      }
      in_class = c != ']';
      copy_through(i + 1);
    } else if (c == '[') {
      // A "]" first in the class (after any "^") is a member.
      std::size_t end = i + 1;
      if (end < pattern.size() && pattern[end] == '^') ++end;
      if (end < pattern.size() && pattern[end] == ']') ++end;
      copy_through(end);
      in_class = true;
    } else {
      copy_through(i + 1);
    }
  }
  return out;
}

RE2::Options quiet_options() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

}  // namespace

std::optional<std::string> regex_compile_error(std::string_view pattern) {
  const RE2 written(pattern, quiet_options());
  if (!written.ok()) return written.error();
  const RE2 rewritten(with_unicode_escapes(pattern), quiet_options());
  if (!rewritten.ok()) return rewritten.error();
  return std::nullopt;
}

bool regex_found(std::string_view pattern, std::string_view text) {
  const RE2 re(with_unicode_escapes(pattern), quiet_options());
  return re.ok() && RE2::PartialMatch(text, re);
}

}  // namespace tallyforge::domain::mock
