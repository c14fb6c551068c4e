// Name checks shared by configuration validation, harness selectors, the
// command line, history records and usage probes.
//
// A variant name is 1 to 64 ASCII characters: a letter or digit first, then
// letters, digits, "-" or "_". One rule and one message serve every place a
// variant name is written. Pure functions, thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tallyforge::domain {

// True when `name` follows the variant-name rule.
bool is_variant_name(std::string_view name);

// The name itself, or the message "invalid harness variant name `{name}`;
// expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}".
std::expected<std::string, std::string> check_variant_name(std::string_view name);

}  // namespace tallyforge::domain
