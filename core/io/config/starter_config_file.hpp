// Writing the starter configuration file of `init`.
//
// write_starter_config writes the fixed starter text (core/domain/
// starter_config.hpp) to `path`, "tallyforge.toml" in the working directory
// by default. The target is never truncated in place:
//   - without `force` the file is created exclusively (O_EXCL, links not
//     followed), so anything already there, a dangling symbolic link
//     included, is refused and left untouched, and two concurrent runs
//     cannot both write; a target whose existence cannot be told (a
//     directory on the way that cannot be searched) is refused the same way;
//   - with `force` the text goes to a temporary sibling that is renamed over
//     the target, so the old file stays whole until the new one is complete
//     (a link at the target is replaced, not written through).
// A directory at the target (links followed) is refused as a directory with
// or without `force`, since no flag lets a file be written there. A failed
// write removes what this call created.
//
// Failure: StarterConfigExists, StarterConfigIsDirectory or
// StarterConfigWrite. Thread-safe.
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
