#include "core/support/text/quoted_value.hpp"

#include "core/support/text/utf8.hpp"

namespace tallyforge::support {

std::string cut_quoted_value(std::string_view value) {
  // Every character takes at least one byte, so a value this short has no
  // more characters than the limit; longer ones are measured by their prefix.
  if (value.size() <= k_quoted_value_limit) return std::string(value);
  const std::string_view kept = take_code_points(value, k_quoted_value_limit);
  if (kept.size() == value.size()) return std::string(value);
  return std::string(kept) + "\u2026 (" + std::to_string(value.size()) + " bytes)";
}

}  // namespace tallyforge::support
