// What every mode of the mock harness shares: the ways the process stops, the
// scripting-variable lookups, the number rules of the variables and a few
// text helpers. JSON the mock builds goes through the program's writer
// (compact, object keys in ascending byte order).
//
// Stops never return: each flushes what the mock wrote and ends the process
// with _exit, so no static destructor runs under a live helper thread.
// Variables are read when asked, never cached. Nothing here is thread-safe
// beyond what getenv and write(2) give; the modes call it from one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallyforge::app::mock_harness {

using Args = std::vector<std::string>;

// Exit statuses shared by the modes.
inline constexpr int k_status_ok = 0;
inline constexpr int k_status_scripted_failure = 1;
inline constexpr int k_status_setting_error = 2;
inline constexpr int k_status_fatal = 101;

// Ends the process with `status` (the system keeps its low 8 bits).
[[noreturn]] void end_process(int status);

// "mock harness: {message}" and a newline on standard error, status 101.
[[noreturn]] void mock_fatal(std::string_view message);

// A failed file, socket or clock operation: "{text}: {error}", status 101.
[[noreturn]] void mock_abort(std::string_view text, std::string_view error);

// A scripting value that must be well formed is not: `text`, status 101.
[[noreturn]] void check_failed(std::string_view text);

// A scripting variable holds an unusable value: `message` is written as
// given (some of these messages end without a newline), status 2.
[[noreturn]] void setting_error(std::string_view message);

// "set": the variable exists, whatever its bytes.
std::optional<std::string> env_raw(const char* name);
bool env_is_set(const char* name);
// "given": the variable exists and holds valid UTF-8.
std::optional<std::string> env_given(const char* name);

// This process's environment by name (entries without "=" left out), and
// such a table back as NAME=VALUE entries in name order.
std::map<std::string, std::string> environment_table();
std::vector<std::string> environment_entries(const std::map<std::string, std::string>& table);

// `name` when given; else, for a MOCK_CODEX_<X> name, CODEX_MOCK_<X>.
std::optional<std::string> mock_codex_env(std::string_view name);
// The same lookup with the set test, for presence switches.
std::optional<std::string> mock_codex_env_raw(std::string_view name);

// Why a decimal number did not parse; its text follows a check's text.
enum class NumberError { empty, invalid_digit, too_large, too_small };
std::string_view describe(NumberError error);

// Digits with one optional leading "+" ("-" too for the signed form); no
// white space.
std::expected<std::uint64_t, NumberError> parse_u64(std::string_view text);
std::expected<std::uint32_t, NumberError> parse_u32(std::string_view text);
std::expected<std::int32_t, NumberError> parse_i32(std::string_view text);

// `text` with the check's parse description: "{text}: {description}".
[[noreturn]] void check_number_failed(std::string_view text, NumberError error);

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Unicode white space removed from the end.
std::string_view trim_space_end(std::string_view text);

// Joins the elements with "\n", without a newline after the last one.
std::string join_lines(const std::vector<std::string>& lines);

}  // namespace tallyforge::app::mock_harness
