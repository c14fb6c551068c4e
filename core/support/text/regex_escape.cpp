/*
 * Spells a code point in hex, lowest digit first with each inserted in front; zero still yields
 * one digit.
 */
#include "core/support/text/regex_escape.hpp"

namespace tallyforge::support {

std::string regex_code_point(char32_t value) {
  static constexpr char k_digits[] = "0123456789ABCDEF";
  std::string hex;
  do {
    hex.insert(hex.begin(), k_digits[value % 16]);
    value /= 16;
  } while (value > 0);
  return "\\x{" + hex + "}";
}

}  // namespace tallyforge::support
