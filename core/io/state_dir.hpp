// The program's state directory: where history, named sessions, pooled
// servers and the model-catalog cache live.
//
// state_home is $XDG_STATE_HOME when it is set to an absolute path, else
// $HOME/.local/state when HOME is set and not empty, else none. A relative
// XDG_STATE_HOME is ignored, as the XDG rules say: it would scatter state
// across whatever directory the program happens to run in.
//
// state_root is <state_home>/tallyforge. It holds prompts, answers and
// harness session tokens, so create_state_directory makes it private (0700)
// when it creates it; a root that exists is left as it is, and directories
// outside it (a history store the user names, say) get the usual modes.
//
// Reads the program's own environment, never a launch's. Thread-safe
// (nothing changes the environment; concurrent creators both succeed).
#pragma once

#include <filesystem>
#include <optional>
#include <system_error>

namespace tallyforge::io {

std::optional<std::filesystem::path> state_home();
std::optional<std::filesystem::path> state_root();

// Creates `dir` and its missing parents; when `dir` lies inside the state
// root, the root itself is created 0700 first. An existing `dir` is fine.
std::error_code create_state_directory(const std::filesystem::path& dir);

}  // namespace tallyforge::io
