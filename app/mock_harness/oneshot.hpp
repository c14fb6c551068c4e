// The one-shot reply: the mock as a harness run that prints a scripted answer
// and ends with a scripted status, once per process. The default reply may
// pause, count attempts (a different answer and status per attempt), scrub
// session ids and stream its output in chunks or lines; the reply after
// lines first waits for standard-input lines and records them.
//
// Both replies end the process. The reply after lines runs one detached
// standard-input reader thread; the process never joins it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/mock_harness/mock_common.hpp"

namespace tallyforge::app::mock_harness {

[[noreturn]] void mock_default_reply(const Args& args);

// `count_text` is the value of MOCK_REPLY_AFTER_LINES.
[[noreturn]] void mock_reply_after_lines(const std::string& count_text);

// MOCK_STDOUT_<attempt>, else MOCK_STDOUT, else `fallback`.
std::string mock_stdout_for_attempt(std::optional<std::uint32_t> attempt,
                                    std::string_view fallback);

// MOCK_EXIT_<attempt>, else MOCK_EXIT, else 0; a value that is no signed
// 32-bit number stops the process (status 101).
std::int32_t mock_exit_code(std::optional<std::uint32_t> attempt);

struct CollectedLines {
  std::vector<std::string> lines;
  bool stdin_closed = false;
};

// Waits for `count` lines, then for more within the reply window.
CollectedLines collect_stdin_lines(std::uint64_t count, std::uint64_t delay_ms, bool want_request);

// Appends `entry` to MOCK_LOG_FILE when that is given; failures are ignored.
void mock_log(std::string_view entry);

}  // namespace tallyforge::app::mock_harness
