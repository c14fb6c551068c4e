// Extra environment entries: the KEY=VALUE texts of `run --env`.
//
// Offers parse_env_entry and parse_env_entries, which split each text at its
// first "=" into a name and a value. Nothing is trimmed, unquoted or checked
// beyond that: white space, quotes and further "=" stay in the name or value.
// Two entries with the same name both stay, in order (a later one wins when
// they are applied).
//
// Leaves out applying them to a child's environment.
//
// Failure: the CoreError "invalid --env `{entry}`: expected the form
// KEY=VALUE" for an entry without "=" or with an empty name. Pure functions,
// thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/domain/errors.hpp"

namespace tallyforge::domain {

struct EnvEntry {
  std::string name;  // never empty
  std::string value;
};

Result<EnvEntry> parse_env_entry(std::string_view entry);

// All entries in order, or the error of the first one that is malformed.
Result<std::vector<EnvEntry>> parse_env_entries(const std::vector<std::string>& entries);

}  // namespace tallyforge::domain
