// RE2 is linear time but its class escapes are ASCII: \d is [0-9], \w is
// [0-9A-Za-z_], \s is [\t\n\f\r ]. Mock rules promise a Unicode-aware engine,
// so before compiling, the class escapes are rewritten to the Unicode sets
// (those of Unicode's regular-expression guideline, UTS #18 Annex C):
//   \d  Decimal_Number, as RE2's own \p{Nd};
//   \s  White_Space;
//   \w  Alphabetic, Mark, Decimal_Number, Connector_Punctuation and
//       Join_Control.
// RE2 has no White_Space, Alphabetic or Join_Control property, and a class
// cannot hold a negated set ("[^\W]" or "[a\S]"), so \s, \S, \w and \W are
// written out as code point ranges, taken once from ICU. Inside a class the
// ranges join the class; outside one they become a class of their own.
//
// \b and \B stay ASCII: a word boundary looks at the characters on both sides
// of a position, which RE2 only does for its own ASCII \w, and a linear-time
// engine without look-around offers no way to spell it.
//
// The walk knows just enough of RE2's syntax to tell an escape from the rest:
// \Q...\E is literal text, "[:alpha:]" sits inside a class, and "]" right
// after "[" or "[^" is a member. Errors are reported for the pattern as
// written, so the messages quote the user's text and not the ranges.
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

// A Unicode set and its complement, as the members of an RE2 class.
struct SetRanges {
  std::string members;
  std::string others;
};

std::string class_members(const icu::UnicodeSet& set) {
  std::string out;
  for (int32_t i = 0; i < set.getRangeCount(); ++i) {
    const UChar32 start = set.getRangeStart(i);
    const UChar32 end = set.getRangeEnd(i);
    out += support::regex_code_point(static_cast<char32_t>(start));
    if (end != start) out += "-" + support::regex_code_point(static_cast<char32_t>(end));
  }
  return out;
}

SetRanges set_ranges(const char* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet set(icu::UnicodeString(pattern, -1, US_INV), status);
  // The patterns are fixed texts; ICU refuses them only without its data.
  if (U_FAILURE(status)) return {};
  icu::UnicodeSet others(set);
  // UTF-8 text never holds a surrogate.
  others.complement().remove(0xD800, 0xDFFF);
  return {class_members(set), class_members(others)};
}

const SetRanges& space_ranges() {
  static const SetRanges ranges = set_ranges("[:White_Space:]");
  return ranges;
}

const SetRanges& word_ranges() {
  static const SetRanges ranges = set_ranges(
      "[[:Alphabetic:][:Mark:][:Decimal_Number:][:Connector_Punctuation:][:Join_Control:]]");
  return ranges;
}

// The rewriting of a class escape (the letter after the backslash), or none.
std::optional<std::string> unicode_escape(char letter, bool in_class) {
  const auto wrap = [in_class](const std::string& members) {
    return in_class ? members : "[" + members + "]";
  };
  switch (letter) {
    case 'd':
      return "\\p{Nd}";
    case 'D':
      return "\\P{Nd}";
    case 's':
      return wrap(space_ranges().members);
    case 'S':
      return wrap(space_ranges().others);
    case 'w':
      return wrap(word_ranges().members);
    case 'W':
      return wrap(word_ranges().others);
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
