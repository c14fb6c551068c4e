// Where a controlled run's control socket lives: `<session store>/control/
// <session slug>.sock`, or, when the unix-socket address limit (108 bytes
// with the terminating NUL) cannot hold that, a shorter name made of a cut
// slug and a 12-digit FNV-1a hash of the whole slug. The run that listens
// and the `interrupt` process that connects compute it from the same two
// inputs, so they meet without talking first.
//
// Nothing here fails: a path that cannot fit comes back with `fits` false,
// and the caller refuses with CoreError::control_socket_path_too_long. The
// path is computed before links are resolved; the listener checks its
// resolved form again. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tallyforge::domain {

struct ControlSocketPath {
  std::filesystem::path path;
  bool fits = false;
};

// `session` is the session name as given; only its slug enters the path.
ControlSocketPath control_socket_path(const std::filesystem::path& sessions_dir,
                                      std::string_view session);

// The socket's file name within `budget` bytes, or none when even the
// hash-only name (17 bytes) does not fit.
std::optional<std::string> control_socket_file_name(std::string_view session, std::size_t budget);

// The upper 48 bits of the 64-bit FNV-1a hash of the slug's bytes, as 12
// lowercase hex digits.
std::string slug_hash12(std::string_view slug);

}  // namespace tallyforge::domain
