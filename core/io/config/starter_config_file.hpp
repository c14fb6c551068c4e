// Writing the starter configuration file of `init`.
//
// write_starter_config writes the fixed starter text (core/domain/
// starter_config.hpp) to `path`, "tallyforge.toml" in the working directory
// by default:
//   - without `force` the file is created exclusively (O_EXCL, links not
//     followed), so anything already there, a directory or a dangling
//     symbolic link included, is refused as existing and left untouched, and
//     two concurrent runs cannot both write; a target whose existence cannot
//     be told (a directory on the way that cannot be searched) is refused
//     the same way. A failed write removes the file this call created;
//   - with `force` the file is created, or truncated and written where it
//     is: a link is written through, an existing file keeps its inode and
//     permission bits. What is not a regular file (a FIFO, a device, a
//     directory) is refused and never opened for writing or replaced. A
//     failed write can leave a truncated file behind.
// A file it creates (either way) is 0644 less the umask: group and others
// never get write, which every reader of configuration would refuse.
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
