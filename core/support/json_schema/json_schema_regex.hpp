// ECMA-262 regular expressions, as JSON Schema's `pattern` and
// `patternProperties` write them, evaluated by PCRE2.
//
// Offers: the translation to PCRE2 syntax (ECMA's ASCII \d \w \b and Unicode
// \s, "." that stops at every line terminator, "$" only at the end,
// \uXXXX and surrogate pairs, \u{...}, \cX, legacy octal escapes, \p{Long_Name})
// and a compiled pattern searched the way RegExp.prototype.test searches with
// the u flag: code point by code point, look-around and back-references
// included.
//
// Leaves out: look-behind of variable length (PCRE2 10.42 refuses it at
// compile time), and the reset of a quantified group's captures on each
// repetition. A lone surrogate escape can never match UTF-8 text and matches
// nothing.
//
// Failure: compiling gives an error text naming the pattern and what is
// wrong; a search that exhausts PCRE2's match or depth limit (a pattern that
// backtracks catastrophically) gives an error text instead of a verdict.
// Thread-safe: one compiled pattern may be searched by many threads at once.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

struct pcre2_real_code_8;

namespace tallyforge::support::schema_detail {

std::expected<std::string, std::string> translate_ecma_regex(std::string_view pattern);

class EcmaRegex {
 public:
  // The error names the pattern and the translation's or PCRE2's reason.
  static std::expected<EcmaRegex, std::string> compile(std::string_view pattern);

  // Unanchored search; the error when a limit stopped it before a verdict.
  std::expected<bool, std::string> search(std::string_view text) const;

 private:
  EcmaRegex(std::string pattern, std::shared_ptr<const pcre2_real_code_8> code)
      : m_pattern(std::move(pattern)), m_code(std::move(code)) {}

  std::string m_pattern;
  std::shared_ptr<const pcre2_real_code_8> m_code;
};

}  // namespace tallyforge::support::schema_detail
