// Unicode-aware text tests that reading other programs' output needs:
// blankness by the White_Space property, full lower-casing, and the
// "alphanumeric" character class (Alphabetic, or a numeric general category
// Nd, Nl, No).
//
// Leaves out: normalization and locale-specific case rules (lower-casing uses
// the root locale, so the same text always gives the same result). Input is
// read as lossy UTF-8 (support/utf8.hpp): invalid bytes count as U+FFFD,
// which is neither white space nor alphanumeric; lower_case_full returns
// valid UTF-8. Case and properties come from ICU. Nothing fails or throws
// apart from std::bad_alloc; every function may run on any thread at once.
#pragma once

#include <string>
#include <string_view>

namespace tallyforge::support {

// True when the text is empty or only white space (trim.hpp trims).
bool is_blank(std::string_view text) noexcept;

// The full Unicode lower-case mapping of the whole text (one character may
// become several, as U+0130 does).
std::string lower_case_full(std::string_view text);

// Alphabetic property, or general category Nd, Nl or No.
bool is_alphanumeric(char32_t code_point) noexcept;

// The character that ends just before byte `offset` (U+FFFD when those bytes
// are not one valid character), or none at the start of the text.
struct PreviousChar {
  bool present = false;
  char32_t code_point = 0;
};
PreviousChar char_before(std::string_view text, std::size_t offset) noexcept;

}  // namespace tallyforge::support
