#include "core/support/json/json_number_texts.hpp"

#include <bit>
#include <charconv>
#include <cstdint>

namespace tallyforge::support {

void append_json_pointer_token(std::string& pointer, std::string_view token) {
  pointer.push_back('/');
  for (char c : token) {
    if (c == '~') {
      pointer += "~0";
    } else if (c == '/') {
      pointer += "~1";
    } else {
      pointer.push_back(c);
    }
  }
}

bool number_text_reads_as(std::string_view literal, double value) {
  double read = 0;
  const auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), read);
  // Bits, not ==: -0.0 and 0.0 are spelled apart.
  return error == std::errc() && end == literal.data() + literal.size() &&
         std::bit_cast<std::uint64_t>(read) == std::bit_cast<std::uint64_t>(value);
}

}  // namespace tallyforge::support
