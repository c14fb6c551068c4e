#include "core/support/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace tallyforge::support {

// strerror keeps its text in a buffer shared by every thread; the GNU
// strerror_r returns either its own constant text or one written into ours.
std::string error_text(int code) {
  char buffer[256];
  return ::strerror_r(code, buffer, sizeof buffer);
}

OsError OsError::from_errno(std::string what) { return OsError{errno, std::move(what)}; }

std::string OsError::text() const {
  if (code == 0) return what;
  return what + ": " + error_text(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace tallyforge::support
