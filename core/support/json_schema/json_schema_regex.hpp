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
// backtracks catastrophically) gives an error text instead of a verdict, and
// says that a limit stopped it.
// Thread-safe: one compiled pattern may be searched by many threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

struct pcre2_real_code_8;

namespace tallyforge::support::schema_detail {

std::expected<std::string, std::string> translate_ecma_regex(std::string_view pattern);

// Why a search gave no verdict.
struct SearchFailure {
  std::string message;  // names the pattern and PCRE2's reason
  // A match, depth or heap limit stopped it: the pattern backtracks too much
  // for any text of that shape, not just this one.
  bool over_limit = false;
};

class EcmaRegex {
 public:
  // The error names the pattern and the translation's or PCRE2's reason.
  static std::expected<EcmaRegex, std::string> compile(std::string_view pattern);

  // Unanchored search; the failure when PCRE2 gave no verdict.
  std::expected<bool, SearchFailure> search(std::string_view text) const;

  // The pattern as the schema wrote it.
  const std::string& pattern() const { return m_pattern; }

  // How many searches have run PCRE2 in this process, so a test can see
  // which searches the validator spared without timing anything.
  static std::uint64_t searches_run();

 private:
  EcmaRegex(std::string pattern, std::shared_ptr<const pcre2_real_code_8> code)
      : m_pattern(std::move(pattern)), m_code(std::move(code)) {}

  std::string m_pattern;
  std::shared_ptr<const pcre2_real_code_8> m_code;
};

}  // namespace tallyforge::support::schema_detail
