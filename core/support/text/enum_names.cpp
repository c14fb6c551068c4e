/*
 * Renders lists of names for messages; unknown_variant_text words the expected part by the number
 * of names and leaves longer lists to join_names.
 */
#include "core/support/text/enum_names.hpp"

namespace tallyforge::support {

std::string join_names(std::span<const std::string_view> names, std::string_view quote) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out.append(quote).append(names[i]).append(quote);
  }
  return out;
}

std::string unknown_variant_text(std::string_view value, std::span<const std::string_view> names) {
  std::string out = "unknown variant `";
  out.append(value).append("`, expected ");
  if (names.size() == 2) {
    out.append("`").append(names[0]).append("` or `").append(names[1]).append("`");
  } else {
    // A single name stands without "one of"; an empty list ends the text after "expected ".
    if (names.size() > 2) out += "one of ";
    out += join_names(names, "`");
  }
  return out;
}

}  // namespace tallyforge::support
