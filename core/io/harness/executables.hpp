// Executable discovery and the `--version` probe: the half of executable
// discovery that looks at the file system and runs programs.
//
// find_executable searches a name the way every command does: a name with a
// "/" is a path (a relative one taken from the process's working directory,
// never a command's --cwd); any other name is tried in each PATH directory in
// order, an entry whose first component is "~" taken from the home
// directory. The first candidate that is a regular file the user may execute
// wins, as formed (not made canonical, links not resolved).
// resolve_harness_binary chooses the executable of a selection (core/domain/
// executables.hpp) and searches it; a relative path is made absolute there,
// once, and that absolute path is what gets started (`program`), so a child
// running in another directory (`--cwd`) starts the file that was found.
//
// probe_version runs "{bin} --version" with standard input from /dev/null, in
// the program's environment and working directory, and reads the first
// non-blank line of standard output, else of standard error. Both streams are
// drained from the start, so a chatty `--version` never stalls on a full
// pipe. The child runs in a process group of its own; once the deadline
// (5 s) passes, or once the child has exited and its output has not ended
// shortly after (a grandchild holding the pipe), the whole group is killed,
// so a probe never hangs and leaves nothing behind.
//
// Failure: none. A missing executable is an answer (available false); a probe
// that cannot start, times out or prints nothing gives no version.
// Thread-safe; probe_version blocks its caller for up to its deadline.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/harness/executables.hpp"
#include "core/domain/harness/harness_registry.hpp"

namespace tallyforge::io {

inline constexpr std::chrono::milliseconds k_version_probe_deadline{5000};

// The search with an explicit PATH value (none: unset) and home directory.
std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     std::optional<std::string_view> search_path,
                                                     const std::filesystem::path& home);

// The search with the process's PATH and home directory.
std::optional<std::filesystem::path> find_executable(std::string_view name);

domain::ResolvedBinary resolve_harness_binary(const domain::HarnessSpec& spec,
                                              std::string_view selector,
                                              const domain::BinResolver& resolver);

std::optional<std::string> probe_version(
    const std::string& bin, std::chrono::milliseconds deadline = k_version_probe_deadline);

}  // namespace tallyforge::io
