// The program's state directory: where history, named sessions, pooled
// servers and the model-catalog cache live.
//
// state_home is $XDG_STATE_HOME when it is set to an absolute path, else
// $HOME/.local/state when HOME is set and not empty, else none. A relative
// XDG_STATE_HOME is ignored, as the XDG rules say: it would scatter state
// across whatever directory the program happens to run in.
//
// Reads the program's own environment, never a launch's. Never fails;
// thread-safe (nothing changes the environment).
#pragma once

#include <filesystem>
#include <optional>

namespace tallyforge::io {

std::optional<std::filesystem::path> state_home();

}  // namespace tallyforge::io
