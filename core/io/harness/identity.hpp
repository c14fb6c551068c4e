// Harness identities as the file system and the process environment show
// them: the io half of core/domain/identity.hpp.
//
// resolve_identity gathers a selection's identity environment from the
// merged configuration: the top-level and harness `env` tables, and for a
// declared variant its `env_file` (which must be a regular file that no one
// but its owner can read or write, within the input size limit), its `env` table and its `env_from`
// variables read from this process. missing_credential finds a variant whose
// `env_from` points a credential variable at an absolute directory that does
// not exist, so the run can skip that identity instead of failing.
//
// Failure: resolve_identity returns VariantEnvFileRead,
// VariantEnvFileNotPrivate, VariantEnvFileLine or VariantEnvFromUnset;
// missing_credential never fails. Thread-safe (it only reads).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/domain/config/config.hpp"
#include "core/domain/errors.hpp"
#include "core/domain/harness/identity.hpp"

namespace tallyforge::io {

// `working_dir` is where a relative `env_file` is looked for: the command's
// working directory.
domain::Result<std::vector<domain::EnvVar>> resolve_identity(const domain::FileConfig& config,
                                                             std::string_view selector,
                                                             std::string_view working_dir);

std::optional<domain::MissingCredential> missing_credential(const domain::FileConfig& config,
                                                            std::string_view selector);

}  // namespace tallyforge::io
