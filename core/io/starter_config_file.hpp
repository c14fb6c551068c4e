// Writing the starter configuration file of `init`.
//
// write_starter_config writes the fixed starter text (core/domain/
// starter_config.hpp) to `path`, "tallyforge.toml" in the working directory
// by default. Without `force` it refuses a target that exists, or whose
// existence cannot be told, and writes nothing. The write goes straight into
// the target (created 0666 before the umask, or truncated), not through a
// temporary file, so a failure halfway can leave a partial file.
//
// Failure: StarterConfigExists or StarterConfigWrite. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/domain/errors.hpp"

namespace tallyforge::io {

// The target's text form, for the line `init` prints.
domain::Result<std::string> write_starter_config(const std::optional<std::filesystem::path>& path,
                                                 bool force);

}  // namespace tallyforge::io
