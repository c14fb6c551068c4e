/*
 * Words what other code has found out and reads one setting back from text. read_linger_setting
 * relies on whole_milliseconds, whose empty result selects the default linger together with a
 * warning. The messages are put together by join, which adds no separators, so spaces and
 * punctuation belong in the literals. Nothing here prints; warnings and errors go back to the
 * caller as strings.
 */
#include "core/domain/servers/shared_server_texts.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <limits>

#include "core/support/text/trim.hpp"

namespace tallyforge::domain::servers {
namespace {

// One leading "+" is dropped, so "+" alone is refused as empty and "++5" fails on its second sign.
// White space, "-" and unit suffixes fail the digit test.
std::optional<std::uint64_t> whole_milliseconds(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a next digit 5 gives exactly the 64-bit maximum and passes,
    // while 6 lowers the bound to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// sigabbrev_np gives the name without "SIG" and null for numbers it has no name for. Real-time
// signals are therefore named by their distance from SIGRTMIN, the first one being "SIGRTMIN+0".
std::string signal_name(int signal) {
  if (const char* abbreviation = ::sigabbrev_np(signal)) return std::string("SIG") + abbreviation;
  if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
    return "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
  }
  return "unknown";
}

// The parts are views, so temporaries such as a std::to_string result may be passed: they live
// until the calling expression ends, and the text has been copied by then.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts) text.append(part);
  return text;
}

}  // namespace

LingerSetting read_linger_setting(std::optional<std::string_view> value) {
  if (!value) return {};
  // Tests whether a number was read, not whether it is nonzero, so "0" yields a linger of zero
  // without a warning.
  if (const auto millis = whole_milliseconds(*value)) {
    // Past what a duration holds the server lingers as good as forever.
    const auto capped = std::min<std::uint64_t>(
        *millis, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    // Without the cap above, a value of 2^63 or more would turn into a negative duration in this
    // cast.
    return {std::chrono::milliseconds(static_cast<std::int64_t>(capped)), std::nullopt};
  }
  // The warning words the default in seconds, 60000 ms as "60s". The cast truncates, so a default
  // that is no whole number of seconds would be shown too short.
  const auto default_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(k_default_app_server_linger).count();
  return {k_default_app_server_linger,
          join({"tallyforge: warning: ignoring ", k_linger_variable, "=", *value,
                ": not whole milliseconds; the server lingers the default ",
                std::to_string(default_seconds), "s"})};
}

std::string sweeper_not_under_pool_reason(std::string_view canonical_pool) {
  return join({"it is not a directory under ", canonical_pool});
}

std::string sweeper_refusal_text(std::string_view value, std::string_view reason) {
  return join({"tallyforge: ", k_sweeper_variable, "=", value,
               " is not a shared app-server pool entry: ", reason});
}

std::string wait_status_text(int raw_status) {
  // Expects the status of a process that has ended. The signal and core macros mean something only
  // after WIFSIGNALED, hence this test comes first. On Linux a raw status of 9 reads "signal: 9
  // (SIGKILL)" and 256 reads "exit status: 1".
  if (WIFSIGNALED(raw_status)) {
    const int signal = WTERMSIG(raw_status);
    std::string text = "signal: " + std::to_string(signal) + " (" + signal_name(signal) + ")";
    if (WCOREDUMP(raw_status)) text.append(" (core dumped)");
    return text;
  }
  return "exit status: " + std::to_string(WEXITSTATUS(raw_status));
}

namespace shared_server_text {

std::string executable_not_found(std::string_view program, std::string_view reason) {
  return join({"cannot find the codex executable `", program, "`: ", reason});
}

std::string executable_not_utf8(std::string_view program) {
  return join({"the codex executable `", program, "` resolves to a path that is not UTF-8"});
}

std::string pool_unprepared(std::string_view pool, std::string_view error) {
  return join({"could not prepare the app-server pool at ", pool, ": ", error});
}

std::string probe_timed_out(std::string_view path, std::int64_t limit_seconds) {
  return join(
      {"`", path, " --version` did not answer within ", std::to_string(limit_seconds), "s"});
}

std::string probe_failed(std::string_view path, std::string_view status,
                         std::string_view stderr_text) {
  // Trimming drops the newline that error output usually ends with; line breaks inside the output
  // stay in the message.
  return join(
      {"`", path, " --version` failed (", status, "): ", support::trim_white_space(stderr_text)});
}

std::string probe_not_started(std::string_view path, std::string_view error) {
  return join({"cannot run `", path, " --version`: ", error});
}

std::string socket_dir_unprepared(std::string_view error) {
  return join({"could not prepare the app-server socket directory: ", error});
}

std::string socket_path_unusable(std::string_view error) {
  return join({"the app-server socket path is unusable: ", error});
}

std::string launch_unplanned(std::string_view error) {
  return join({"could not plan the app-server launch: ", error});
}

std::string start_failed(std::string_view error) {
  return join({"could not start the shared codex app-server: ", error});
}

std::string connect_timed_out(std::uint32_t pid, std::string_view socket, std::int64_t seconds,
                              std::string_view error) {
  return join({"the shared codex app-server (pid ", std::to_string(pid),
               ") did not accept a connection on ", socket, " within ", std::to_string(seconds),
               "s: ", error});
}

std::string exited_before_accepting(std::uint32_t pid, std::string_view socket,
                                    std::string_view error) {
  return join({"the shared codex app-server (pid ", std::to_string(pid),
               ") exited before accepting a connection on ", socket, ": ", error});
}

std::string sweeper_start_warning(std::string_view error) {
  return join({"tallyforge: warning: could not start the app-server sweeper: ", error});
}

std::string lease_note_warning(std::string_view error) {
  return join({"tallyforge: warning: could not note the app-server lease: ", error});
}

}  // namespace shared_server_text
}  // namespace tallyforge::domain::servers
