// The fixed values and texts of the shared Codex app-server and its sweeper:
// the linger setting read from the environment, the sweeper's start refusal
// and its reasons, and every message ensure_shared_server returns or prints.
//
// The io side (core/io/servers/shared_app_server.hpp, server_sweeper.hpp)
// does the looking; this module only words what it found, so the texts can
// be checked whole without starting processes.
//
// Pure; safe on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallyforge::domain::servers {

inline constexpr std::string_view k_sweeper_variable = "TALLYFORGE_INTERNAL_APP_SERVER_SWEEPER";
// The marker of the server a sweeper was started for: the sweeper stops that
// server should its entry no longer record it by the time it first looks.
inline constexpr std::string_view k_sweeper_server_variable =
    "TALLYFORGE_INTERNAL_APP_SERVER_SWEEPER_MARKER";
inline constexpr std::string_view k_linger_variable = "TALLYFORGE_INTERNAL_APP_SERVER_LINGER_MS";

// A server nobody holds stays up this long, unless the variable above says
// otherwise; the sweeper also hands it to reclaims of records without a
// linger of their own.
inline constexpr std::chrono::milliseconds k_default_app_server_linger{60'000};
inline constexpr std::chrono::seconds k_sweeper_poll_period{2};
inline constexpr std::chrono::seconds k_app_server_version_limit{15};
inline constexpr std::chrono::milliseconds k_app_server_connect_poll{25};
inline constexpr int k_app_server_launch_attempts = 2;

struct LingerSetting {
  std::chrono::milliseconds linger = k_default_app_server_linger;
  // The whole warning line (without its newline) for a value that does not
  // parse.
  std::optional<std::string> warning;
};

// `value` is the variable's text, none when it is unset or not UTF-8. Whole
// milliseconds: digits with at most one leading "+", fitting 64 bits
// unsigned; "0" is valid. Anything else warns and falls back to the default.
LingerSetting read_linger_setting(std::optional<std::string_view> value);

// Reasons a sweeper refuses the entry it was given.
inline constexpr std::string_view k_sweeper_no_state_reason = "no state directory holds a pool";
inline constexpr std::string_view k_sweeper_no_key_reason = "its name is no pool key";
// "it is not a directory under {pool}".
std::string sweeper_not_under_pool_reason(std::string_view canonical_pool);
// "tallyforge: TALLYFORGE_INTERNAL_APP_SERVER_SWEEPER={value} is not a shared
// app-server pool entry: {reason}".
std::string sweeper_refusal_text(std::string_view value, std::string_view reason);

// How a probe ended, from its raw wait status: "exit status: {code}", or
// "signal: {number} ({NAME})" with " (core dumped)" when a core was dumped.
std::string wait_status_text(int raw_status);

// The messages of ensure_shared_server, one per failure.
namespace shared_server_text {
std::string executable_not_found(std::string_view program, std::string_view reason);
std::string executable_not_utf8(std::string_view program);
std::string pool_unprepared(std::string_view pool, std::string_view error);
std::string probe_timed_out(std::string_view path, std::int64_t limit_seconds);
// `stderr_text` is trimmed of surrounding white space here.
std::string probe_failed(std::string_view path, std::string_view status,
                         std::string_view stderr_text);
std::string probe_not_started(std::string_view path, std::string_view error);
std::string socket_dir_unprepared(std::string_view error);
std::string socket_path_unusable(std::string_view error);
std::string launch_unplanned(std::string_view error);
std::string start_failed(std::string_view error);
std::string connect_timed_out(std::uint32_t pid, std::string_view socket, std::int64_t seconds,
                              std::string_view error);
std::string exited_before_accepting(std::uint32_t pid, std::string_view socket,
                                    std::string_view error);
// Warning lines (without their newline).
std::string sweeper_start_warning(std::string_view error);
std::string lease_note_warning(std::string_view error);
}  // namespace shared_server_text

}  // namespace tallyforge::domain::servers
