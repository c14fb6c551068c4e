#include "app/mock_harness/mock_common.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "app/mock_harness/mock_io.hpp"

namespace tallyforge::app::mock_harness {

namespace {

constexpr std::string_view k_message_prefix = "mock harness: ";
constexpr std::string_view k_codex_prefix = "MOCK_CODEX_";
constexpr std::string_view k_codex_fallback_prefix = "CODEX_MOCK_";

// One decoded code point and the number of bytes it took.
struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// Decodes the well-formed UTF-8 sequence at `pos`, refusing overlong forms,
// surrogates and values past U+10FFFF.
std::optional<Decoded> decode_at(std::string_view bytes, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  if (lead < 0x80) {
    return Decoded{lead, 1};
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + length > bytes.size()) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(bytes[pos + i]);
    if ((next & 0xC0) != 0x80) {
      return std::nullopt;
    }
    value = (value << 6) | (next & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return Decoded{value, length};
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

[[noreturn]] void stop_with_message(std::string_view message, int status) {
  std::string line(k_message_prefix);
  line += message;
  line += '\n';
  write_stderr(line);
  end_process(status);
}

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

std::optional<std::string> env_given(const char* name) {
  auto value = env_raw(name);
  if (!value || !is_valid_utf8(*value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> mock_codex_env(std::string_view name) {
  const std::string owned(name);
  if (auto value = env_given(owned.c_str())) {
    return value;
  }
  if (!name.starts_with(k_codex_prefix)) {
    return std::nullopt;
  }
  const std::string fallback =
      std::string(k_codex_fallback_prefix) + std::string(name.substr(k_codex_prefix.size()));
  return env_given(fallback.c_str());
}

std::optional<std::string> mock_codex_env_raw(std::string_view name) {
  const std::string owned(name);
  if (auto value = env_raw(owned.c_str())) {
    return value;
  }
  if (!name.starts_with(k_codex_prefix)) {
    return std::nullopt;
  }
  const std::string fallback =
      std::string(k_codex_fallback_prefix) + std::string(name.substr(k_codex_prefix.size()));
  return env_raw(fallback.c_str());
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
  const auto magnitude = parse_digits<std::uint32_t>(text);
  if (!magnitude) {
    if (negative && magnitude.error() == NumberError::too_large) {
      return std::unexpected(NumberError::too_small);
    }
    return std::unexpected(magnitude.error());
  }
  constexpr auto k_max = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  if (negative) {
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

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const auto decoded = decode_at(bytes, pos);
    if (!decoded) {
      return false;
    }
    pos += decoded->length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (const auto decoded = decode_at(bytes, pos)) {
      out.append(bytes.substr(pos, decoded->length));
      pos += decoded->length;
    } else {
      out += "\xEF\xBF\xBD";
      ++pos;
    }
  }
  return out;
}

std::string_view trim_space_end(std::string_view text) {
  while (!text.empty()) {
    // Step back to the lead byte of the last code point.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const auto decoded = decode_at(text, start);
    if (!decoded || start + decoded->length != text.size() ||
        !is_unicode_space(decoded->code_point)) {
      break;
    }
    text.remove_suffix(decoded->length);
  }
  return text;
}

std::string_view trim_space(std::string_view text) {
  while (!text.empty()) {
    const auto decoded = decode_at(text, 0);
    if (!decoded || !is_unicode_space(decoded->code_point)) {
      break;
    }
    text.remove_prefix(decoded->length);
  }
  return trim_space_end(text);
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

std::optional<nlohmann::json> parse_json(std::string_view text) {
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    return std::nullopt;
  }
  return value;
}

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tallyforge::app::mock_harness
