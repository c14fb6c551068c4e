// OsError: a failed system call as the support and io layers report it.
//
// `code` is the errno value (0 when the failure has no number, such as a
// short write), `what` names the step that failed ("rename", "fsync") or, when
// there is no number, says the whole problem. User-facing errors take the
// number alone (SystemError::from_os_error), since their own texts already
// name the file. Thread-safe as a value type; error_text reads the system's
// message through strerror_r, so worker threads may call it at once.
#pragma once

#include <string>

namespace tallyforge::support {

// The system's message for an error number ("No such file or directory").
std::string error_text(int code);

struct OsError {
  int code = 0;
  std::string what;

  // Captures errno as it is now.
  static OsError from_errno(std::string what);
  // "what: the system's message (os error N)", or `what` alone without a number.
  std::string text() const;
};

}  // namespace tallyforge::support
