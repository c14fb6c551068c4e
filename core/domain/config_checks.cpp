/*
 * Tests a variant name character by character and turns a refusal into a message that quotes the
 * name.
 */
#include "core/domain/config_checks.hpp"

namespace tallyforge::domain {

namespace {

constexpr std::size_t k_variant_name_max = 64;

// Explicit ASCII ranges keep the answer independent of the locale.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool is_variant_name(std::string_view name) {
  // The empty test must come first, because front() on an empty view is undefined.
  if (name.empty() || name.size() > k_variant_name_max || !is_ascii_alnum(name.front())) {
    return false;
  }
  for (const char c : name.substr(1)) {
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

std::expected<std::string, std::string> check_variant_name(std::string_view name) {
  if (is_variant_name(name)) return std::string(name);
  return std::unexpected("invalid harness variant name `" + std::string(name) +
                         "`; expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}");
}

}  // namespace tallyforge::domain
