// The Codex home of one Codex launch: the directory Codex keeps its
// config.toml, sessions and caches in, as the launch's environment names it.
//
// CODEX_HOME as the launch leaves it (removed by the launch, or set empty,
// counts as unset; a variable the launch does not touch keeps this
// process's non-empty value), else HOME's ".codex" looked up the same way.
// A relative value is taken from the launch's working directory. The answer
// is canonical when the directory resolves, else the path as built.
//
// Never fails: none when neither variable is there (or the working
// directory cannot be read). Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/domain/harness/identity.hpp"

namespace tallyforge::io {

// `env` applies in order (a later entry wins); `unset` names the variables
// the launch removes; `cwd` is the launch's working directory (none: this
// process's).
std::optional<std::filesystem::path> launch_codex_home(std::span<const domain::EnvVar> env,
                                                       std::span<const std::string> unset,
                                                       const std::optional<std::string>& cwd);

}  // namespace tallyforge::io
