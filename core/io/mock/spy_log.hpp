// The spy log of `tallyforge mock`: a JSON Lines file that gets one record
// per hook event.
//
// A harness that runs tool calls in parallel starts one responder per call,
// so many processes append at once: each record and its newline go out in
// one write(2) on an O_APPEND descriptor, and a new log is created with mode
// 0600 (it holds tool inputs); an existing log keeps its mode. The directory
// is never created. Thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/domain/errors.hpp"

namespace tallyforge::io {

// Appends `line` (which holds no newline) and a newline to the log at `path`.
std::expected<void, domain::SystemError> append_spy_record(const std::string& path,
                                                           std::string_view line);

}  // namespace tallyforge::io
