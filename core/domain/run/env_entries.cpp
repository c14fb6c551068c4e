/*
 * Splits each environment text at its first equals sign, stopping a list at the first malformed
 * one.
 */
#include "core/domain/run/env_entries.hpp"

#include "core/support/try.hpp"

namespace tallyforge::domain {

Result<EnvEntry> parse_env_entry(std::string_view entry) {
  const std::size_t equals = entry.find('=');
  if (equals == std::string_view::npos || equals == 0) {
    return std::unexpected(CoreError::invalid_env_option(entry));
  }
  // "A=b=c" gives the name "A" and the value "b=c"; "A=" gives an empty value.
  return EnvEntry{std::string(entry.substr(0, equals)), std::string(entry.substr(equals + 1))};
}

Result<std::vector<EnvEntry>> parse_env_entries(const std::vector<std::string>& entries) {
  std::vector<EnvEntry> parsed;
  parsed.reserve(entries.size());
  for (const std::string& entry : entries) {
    // Returns the error at once, dropping the entries parsed so far.
    TRY_ASSIGN(EnvEntry one, parse_env_entry(entry));
    parsed.push_back(std::move(one));
  }
  return parsed;
}

}  // namespace tallyforge::domain
