/*
 * Holds one atomic flag for the process and, independently of it, asks the kernel for the running
 * executable's path on each call.
 */
#include "core/io/process/self_launch.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

namespace tallyforge::io {
namespace {

constinit std::atomic<bool> g_self_launched{false};

}  // namespace

void set_self_launch_mark() noexcept { g_self_launched.store(true); }

bool has_self_launch_mark() noexcept { return g_self_launched.load(); }

std::expected<std::string, support::OsError> running_program_path() {
  std::string path(PATH_MAX, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  if (length < 0) return std::unexpected(support::OsError::from_errno("readlink /proc/self/exe"));
  // readlink silently cuts a target that does not fit, so a full buffer counts as truncated: with
  // PATH_MAX 4096, 4095 bytes is the longest path accepted.
  if (static_cast<std::size_t>(length) >= path.size()) {
    return std::unexpected(support::OsError{ENAMETOOLONG, "readlink /proc/self/exe"});
  }
  path.resize(static_cast<std::size_t>(length));
  return path;
}

}  // namespace tallyforge::io
