/*
 * Loops over write(2), dropping the accepted bytes from the front of the view until it is empty;
 * empty input succeeds without a system call.
 */
#include "app/cli/std_streams.hpp"

#include <cerrno>
#include <unistd.h>

namespace tallyforge::app {

bool write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace tallyforge::app
