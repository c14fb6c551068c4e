#include "core/support/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace tallyforge::support {

OsError OsError::from_errno(std::string what) { return OsError{errno, std::move(what)}; }

std::string OsError::text() const {
  if (code == 0) return what;
  return what + ": " + std::strerror(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace tallyforge::support
