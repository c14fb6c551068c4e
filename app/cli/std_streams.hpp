// Whole writes to the process's standard streams, below any buffering, for
// the start routine and the dispatcher: help and usage texts, the error line
// of a failed command. A write is repeated when a signal interrupts it or
// when it takes fewer bytes than given, so a text goes out whole or the
// stream has failed.
//
// Returns false when the stream cannot take the bytes (a closed pipe fails
// with EPIPE, since SIGPIPE is ignored). Thread-safe as write(2) is; callers
// that need lines not to interleave write each line in one call.
#pragma once

#include <string_view>

namespace tallyforge::app {

bool write_all(int fd, std::string_view bytes) noexcept;
inline bool write_stdout_bytes(std::string_view bytes) noexcept { return write_all(1, bytes); }
inline bool write_stderr(std::string_view bytes) noexcept { return write_all(2, bytes); }

}  // namespace tallyforge::app
