// The program's state directory: where history, named sessions, pooled
// servers, mocked runs' records and the model-catalog cache live.
//
// state_home is $XDG_STATE_HOME when it is set to an absolute path, else
// $HOME/.local/state when HOME is set and not empty, else none. A relative
// XDG_STATE_HOME is ignored, as the XDG rules say: it would scatter state
// across whatever directory the program happens to run in. A ".." in it is
// resolved the kernel's way (after the links before it), so every store,
// whether compared as text or opened, is where the kernel finds it.
//
// state_root is <state_home>/tallyforge. It holds prompts, answers,
// harness session tokens and records the program acts on, so
// open_state_directory walks to it and down from it through PrivateDir
// (core/io/private_dir), one rule for every directory: the user's own and
// closed to others' writes, the program's own narrowed to 0700, the user's
// links at the root's stores (`history`, `sessions`...) followed when they
// pass, refusals naming the directory and the fix. The state home itself
// must be closed to others' writes or sticky (the refusal names the chmod),
// and this user's or root's where the root is there, since whoever may
// write there could swap the root for a link under a run. A store the user named
// outside the root (`--session-dir`, `--history-dir`) is passed as a
// UserDir: its mode is never changed and refusals call it by its role.
//
// Reads the program's own environment, never a launch's. Thread-safe
// (nothing changes the environment; concurrent creators both succeed).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/io/private_dir.hpp"
#include "core/support/os_error.hpp"

namespace tallyforge::io {

std::optional<std::filesystem::path> state_home();
std::optional<std::filesystem::path> state_root();

// How refusals name the state root and what is below it ("refusing the
// state directory ...").
inline constexpr std::string_view k_state_role = "state";

// A directory the user named for a store, and how refusals call it
// ("session" gives "refusing the session directory ...").
struct UserDir {
  std::filesystem::path path;
  std::string_view role;
};

// True when `dir` is the state root or lies below it (compared as written,
// without following links).
bool lies_in_state_root(const std::filesystem::path& dir);

// The directory `dir`, made private with what is missing on the way. When
// it lies inside the state root, the root and every directory between are
// checked on the way down. Otherwise, when it is `named` or lies below it,
// `named` is taken as the user left it and what lies below is the
// program's; any other `dir` is a directory of the program's, walked like
// the root.
std::expected<PrivateDir, support::OsError> open_state_directory(
    const std::filesystem::path& dir, const std::optional<UserDir>& named = std::nullopt);

// open_state_directory for a reader, which makes and removes nothing: none
// when `dir` or a directory on the way to it is missing (or, below the
// stores, is a link or a special file). What exists is checked alike.
std::expected<std::optional<PrivateDir>, support::OsError> find_state_directory(
    const std::filesystem::path& dir, const std::optional<UserDir>& named = std::nullopt);

}  // namespace tallyforge::io
