// The program's state directory: where history, named sessions, pooled
// servers and the model-catalog cache live.
//
// state_home is $XDG_STATE_HOME when it is set to an absolute path, else
// $HOME/.local/state when HOME is set and not empty, else none. A relative
// XDG_STATE_HOME is ignored, as the XDG rules say: it would scatter state
// across whatever directory the program happens to run in.
//
// state_root is <state_home>/tallyforge. It holds prompts, answers,
// harness session tokens and records the program acts on, so
// open_state_directory makes it and everything below it private (0700)
// and refuses one that another user owns or that group or others may
// write to (through PrivateDir, core/io/private_dir), naming its path.
// create_state_directory is the older, unchecked form: a root that exists
// is left as it is, and directories outside it get the usual modes.
//
// Reads the program's own environment, never a launch's. Thread-safe
// (nothing changes the environment; concurrent creators both succeed).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/io/private_dir.hpp"
#include "core/support/os_error.hpp"

namespace tallyforge::io {

std::optional<std::filesystem::path> state_home();
std::optional<std::filesystem::path> state_root();

// Creates `dir` and its missing parents; when `dir` lies inside the state
// root, the root itself is created 0700 first. An existing `dir` is fine.
std::error_code create_state_directory(const std::filesystem::path& dir);

// How refusals name the state root and what is below it ("refusing the
// state directory ...").
inline constexpr std::string_view k_state_role = "state";

// True when `dir` is the state root or lies below it (compared as written,
// without following links).
bool lies_in_state_root(const std::filesystem::path& dir);

// The directory `dir`, made private with what is missing on the way. When
// it lies inside the state root, the root and every directory between are
// checked on the way down (a link among them is removed as a name and a
// directory made in its place); elsewhere `dir` alone is checked, its last
// link followed, like any PrivateDir root.
std::expected<PrivateDir, support::OsError> open_state_directory(const std::filesystem::path& dir);

// open_state_directory for a reader, which makes nothing: none when `dir`
// or a directory on the way to it is missing (a link below the root is
// removed as a name and counts as missing). What exists is checked alike.
std::expected<std::optional<PrivateDir>, support::OsError> find_state_directory(
    const std::filesystem::path& dir);

}  // namespace tallyforge::io
