// Harness identities: the environment one selection runs under.
//
// Every variant ("codex:work") is an identity of its own, because its
// variant table can give it its own environment and with it its own
// credentials. The identity environment is an ordered list of name=value
// pairs, least specific first, so a consumer that applies them in order lets
// the more specific value win:
//   1. the top-level `env` table, in key order;
//   2. the harness table's `env`, in key order;
//   then, only for a selector whose variant is declared:
//   3. the pairs of the variant's `env_file`, in file order;
//   4. the variant's `env` table, in key order;
//   5. the variant's `env_from` table, each name paired with the current
//      value of the parent-process variable it names.
// The list never removes a variable: a variant's `unset_env` is applied by
// the run engine itself.
//
// This module holds the pure parts: where an `env_file` is, how its text
// reads, how the sources combine, and which `env_from` credential path is
// missing. Reading the file and the process environment, and looking at the
// file system, belong to core/io, which passes the results in. Failures are
// CoreError values naming the file or variable. Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/config/config.hpp"
#include "core/domain/errors.hpp"

namespace tallyforge::domain {

// One variable of an identity environment.
struct EnvVar {
  std::string name{};
  std::string value{};

  friend bool operator==(const EnvVar&, const EnvVar&) = default;
};

// A selection with the environment it runs under.
struct HarnessIdentity {
  std::string selector{};
  std::vector<EnvVar> env{};
};

// The current value of a parent-process variable as raw bytes; none when it
// is not set.
using ParentEnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Where a variant's `env_file` is: an absolute path unchanged, anything else
// (the empty text included) joined to the command's working directory.
std::string env_file_location(std::string_view env_file, std::string_view working_directory);

// The pairs of an env file's content, in file order. Lines are split at "\n"
// (one "\r" before it dropped) and trimmed of white space; blank lines and
// lines beginning with "#" are skipped but counted. A line is NAME=VALUE
// split at its first "=", the value kept as written. Fails with
// VariantEnvFileRead when the content is not UTF-8, and VariantEnvFileLine
// (1-based) for a line without "=", with a name that is not
// [A-Za-z_][A-Za-z0-9_]*, or with a NUL in its value. `path` is only used in
// messages.
Result<std::vector<EnvVar>> parse_env_file(std::string_view content, std::string_view path);

// The variant's part of an identity; present only when the selector names a
// declared variant.
struct VariantEnvSources {
  std::vector<EnvVar> env_file{};  // parse_env_file of its env_file, if set
  const EnvTable* env = nullptr;
  const EnvTable* env_from = nullptr;
};

// The identity environment from its sources in the order above. A missing
// table adds nothing. An `env_from` variable that is unset or not valid
// UTF-8 fails with VariantEnvFromUnset naming it.
Result<std::vector<EnvVar>> assemble_identity_env(const EnvTable* top_level,
                                                  const EnvTable* harness,
                                                  const VariantEnvSources* variant,
                                                  const ParentEnvLookup& parent);

// A variant's credential directory that does not exist.
struct MissingCredential {
  std::string name{};             // the identity variable
  std::string parent_variable{};  // the parent variable it is copied from
  std::string path{};             // the parent variable's value
};

// Whether the status of an absolute path can be read (following links).
using PathStatusReadable = std::function<bool(const std::string& path)>;

// The first `env_from` entry, in key order, whose parent variable holds an
// absolute path whose status cannot be read. Entries whose variable is
// unset, not UTF-8, empty or relative are passed over; so is everything when
// there is no variant table (pass nullptr). Never fails.
std::optional<MissingCredential> first_missing_credential_path(const EnvTable* env_from,
                                                               const ParentEnvLookup& parent,
                                                               const PathStatusReadable& readable);

}  // namespace tallyforge::domain
