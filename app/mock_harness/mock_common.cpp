/*
 * Turns process stops, environment lookups and decimal text into small shared helpers. The stop
 * functions build their message, write it to standard error and end in end_process, which is the
 * one place that flushes and exits. The lookups build on env_raw, with env_given adding a UTF-8
 * test and the Codex variants adding a second name to try. The number parsers share one digit loop
 * and report failures as a NumberError, which check_number_failed can turn into a fatal message.
 */
#include "app/mock_harness/mock_common.hpp"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "app/mock_harness/mock_io.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::app::mock_harness {

namespace {

constexpr std::string_view k_message_prefix = "mock harness: ";
constexpr std::string_view k_codex_prefix = "MOCK_CODEX_";
constexpr std::string_view k_codex_fallback_prefix = "CODEX_MOCK_";

[[noreturn]] void stop_with_message(std::string_view message, int status) {
  std::string line(k_message_prefix);
  line += message;
  line += '\n';
  write_stderr(line);
  end_process(status);
}

// Accepts plain digits only, so callers strip a sign first. A lone "+" therefore arrives here
// empty and is reported as invalid_digit, while truly empty text is caught earlier as
// NumberError::empty.
template <typename Unsigned>
std::expected<Unsigned, NumberError> parse_digits(std::string_view digits) {
  if (digits.empty()) {
    return std::unexpected(NumberError::invalid_digit);
  }
  Unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      return std::unexpected(NumberError::invalid_digit);
    }
    const auto digit = static_cast<Unsigned>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. For 32 bits with
    // value 429496729, digit 5 gives the limit 429496729 and passes (4294967295), while digit 6
    // gives 429496728 and is too large.
    if (value > (std::numeric_limits<Unsigned>::max() - digit) / 10) {
      return std::unexpected(NumberError::too_large);
    }
    value = value * 10 + digit;
  }
  return value;
}

template <typename Unsigned>
std::expected<Unsigned, NumberError> parse_unsigned(std::string_view text) {
  if (text.empty()) {
    return std::unexpected(NumberError::empty);
  }
  if (text.front() == '+') {
    text.remove_prefix(1);
  }
  return parse_digits<Unsigned>(text);
}

}  // namespace

void end_process(int status) {
  // _exit skips the stdio clean-up that exit would do, so buffered output of every open stream has
  // to be flushed here or it is lost.
  std::fflush(nullptr);
  _exit(status);
}

void mock_fatal(std::string_view message) { stop_with_message(message, k_status_fatal); }

void mock_abort(std::string_view text, std::string_view error) {
  std::string message(text);
  message += ": ";
  message += error;
  stop_with_message(message, k_status_fatal);
}

void check_failed(std::string_view text) { stop_with_message(text, k_status_fatal); }

void check_number_failed(std::string_view text, NumberError error) {
  std::string message(text);
  message += ": ";
  message += describe(error);
  stop_with_message(message, k_status_fatal);
}

void setting_error(std::string_view message) {
  write_stderr(message);
  end_process(k_status_setting_error);
}

std::optional<std::string> env_raw(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

bool env_is_set(const char* name) { return std::getenv(name) != nullptr; }

// A variable that is set but holds invalid UTF-8 looks the same as an unset one to the caller.
std::optional<std::string> env_given(const char* name) {
  auto value = env_raw(name);
  if (!value || !is_valid_utf8(*value)) {
    return std::nullopt;
  }
  return value;
}

std::map<std::string, std::string> environment_table() {
  std::map<std::string, std::string> table;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Splits at the first "=", so "A=b=c" becomes name "A" with value "b=c". If a name occurs
    // twice, the later entry replaces the earlier one.
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    table.insert_or_assign(std::string(text.substr(0, equals)),
                           std::string(text.substr(equals + 1)));
  }
  return table;
}

std::vector<std::string> environment_entries(const std::map<std::string, std::string>& table) {
  std::vector<std::string> entries;
  entries.reserve(table.size());
  for (const auto& [name, value] : table) entries.push_back(name + "=" + value);
  return entries;
}

namespace {

// `name` through `lookup`, else CODEX_MOCK_<X> for a MOCK_CODEX_<X> name.
std::optional<std::string> with_codex_fallback(std::string_view name,
                                               std::optional<std::string> (*lookup)(const char*)) {
  // The lookup decides what counts as found: with env_given, a first name holding invalid UTF-8
  // also leads on to the fallback name.
  if (auto value = lookup(std::string(name).c_str())) {
    return value;
  }
  if (!name.starts_with(k_codex_prefix)) {
    return std::nullopt;
  }
  // MOCK_CODEX_PLUGINS_LOG, for example, is tried again as CODEX_MOCK_PLUGINS_LOG.
  const std::string fallback =
      std::string(k_codex_fallback_prefix) + std::string(name.substr(k_codex_prefix.size()));
  return lookup(fallback.c_str());
}

}  // namespace

std::optional<std::string> mock_codex_env(std::string_view name) {
  return with_codex_fallback(name, env_given);
}

std::optional<std::string> mock_codex_env_raw(std::string_view name) {
  return with_codex_fallback(name, env_raw);
}

std::string_view describe(NumberError error) {
  switch (error) {
    case NumberError::empty:
      return "empty text";
    case NumberError::invalid_digit:
      return "invalid digit";
    case NumberError::too_large:
      return "too large";
    case NumberError::too_small:
      return "too small";
  }
  // Reached only for a value outside the enumerators; the switch has no default.
  return "invalid number";
}

std::expected<std::uint64_t, NumberError> parse_u64(std::string_view text) {
  return parse_unsigned<std::uint64_t>(text);
}

std::expected<std::uint32_t, NumberError> parse_u32(std::string_view text) {
  return parse_unsigned<std::uint32_t>(text);
}

std::expected<std::int32_t, NumberError> parse_i32(std::string_view text) {
  if (text.empty()) {
    return std::unexpected(NumberError::empty);
  }
  const bool negative = text.front() == '-';
  if (negative || text.front() == '+') {
    text.remove_prefix(1);
  }
  // The magnitude is parsed unsigned because 2147483648, the size of the smallest int32, does not
  // fit in an int32.
  const auto magnitude = parse_digits<std::uint32_t>(text);
  if (!magnitude) {
    // A magnitude beyond 32 bits is too large as digits, but with a minus sign the number lies
    // below the range: "-4294967296" reports too_small.
    if (negative && magnitude.error() == NumberError::too_large) {
      return std::unexpected(NumberError::too_small);
    }
    return std::unexpected(magnitude.error());
  }
  constexpr auto k_max = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  if (negative) {
    // The negative side reaches one further than the positive: "-2147483648" is accepted and
    // "-2147483649" is too_small. The negation below runs in 64 bits, where that magnitude can be
    // negated without overflow.
    if (*magnitude > k_max + 1) {
      return std::unexpected(NumberError::too_small);
    }
    return static_cast<std::int32_t>(-static_cast<std::int64_t>(*magnitude));
  }
  if (*magnitude > k_max) {
    return std::unexpected(NumberError::too_large);
  }
  return static_cast<std::int32_t>(*magnitude);
}

bool is_valid_utf8(std::string_view bytes) { return support::is_valid_utf8(bytes); }

std::string lossy_utf8(std::string_view bytes) { return support::decode_lossy(bytes); }

std::string_view trim_space_end(std::string_view text) {
  std::size_t end = 0;
  const auto points = support::code_points(text);
  for (auto it = points.begin(); it != points.end(); ++it) {
    // Moves the end past each code point that must stay, so it finishes after the last one. An
    // invalid sequence counts as content and is kept. "ab \n" ends at 2, and text of white space
    // alone gives an empty view. The result points into the caller's bytes.
    if (!it.valid() || !support::is_white_space(*it)) {
      end = it.offset() + it.length();
    }
  }
  return text.substr(0, end);
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      joined += '\n';
    }
    joined += lines[i];
  }
  return joined;
}

}  // namespace tallyforge::app::mock_harness
