// UUIDs: time-ordered version 7 from a millisecond clock, name-based version
// 5 (SHA-1), text forms and a lenient parser.
//
// format_uuid writes the canonical lowercase hyphenated form (36 characters),
// format_uuid_simple the 32 digits without hyphens. parse_uuid accepts the
// hyphenated, simple, braced ("{...}") and URN ("urn:uuid:...") spellings in
// either letter case; callers that want only the canonical form parse and
// then compare with format_uuid. Version 7 minting draws on an injectable
// clock and random source; within one generator the ids it returns strictly
// increase, even when the clock stalls or steps back. The values and the
// pure functions are thread-safe; a UuidV7Generator locks internally.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tallyforge::support {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Byte order, which for version 7 ids is the order of their creation time.
  auto operator<=>(const Uuid&) const = default;

  // The high four bits of byte 6.
  int version() const noexcept { return bytes[6] >> 4; }
  // The RFC 4122 / RFC 9562 variant: byte 8 begins with binary 10.
  bool has_rfc4122_variant() const noexcept { return (bytes[8] & 0xC0) == 0x80; }
  // The Unix time in milliseconds held in the first 48 bits (meaningful for
  // version 7 only).
  std::uint64_t unix_millis() const noexcept;
};

// The well-known name spaces of RFC 4122 appendix C.
inline constexpr Uuid k_uuid_namespace_dns = {{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1, 0x80,
                                               0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};
inline constexpr Uuid k_uuid_namespace_url = {{0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1, 0x80,
                                               0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};
inline constexpr Uuid k_uuid_namespace_oid = {{0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1, 0x80,
                                               0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};

std::string format_uuid(const Uuid& uuid);
std::string format_uuid_simple(const Uuid& uuid);

// Any of the four spellings, hexadecimal digits in either case; nothing for
// anything else (no surrounding blanks, no partial matches).
std::optional<Uuid> parse_uuid(std::string_view text);

// Version 5: SHA-1 over the name space's 16 bytes followed by the name's
// bytes, the first 16 digest bytes kept with version and variant set.
Uuid uuid_v5(const Uuid& name_space, std::string_view name);

// Version 7 from its parts: the low 48 bits of `unix_millis`, then the
// random bits (the first 10 bytes of `random`, less the six bits that the
// version and the variant take).
Uuid uuid_v7(std::uint64_t unix_millis, const std::array<std::uint8_t, 10>& random);

class UuidV7Generator {
 public:
  using Clock = std::function<std::uint64_t()>;                       // Unix time, ms
  using RandomSource = std::function<void(std::span<std::uint8_t>)>;  // fills the span

  // The system's real-time clock (0 before 1970) and the kernel's random
  // source by default.
  UuidV7Generator();
  UuidV7Generator(Clock clock, RandomSource random);

  // A fresh id. When the clock has not moved past the previous id's
  // millisecond, the previous id plus one (in its 74 random bits) is
  // returned instead, so ids never repeat or go backwards.
  Uuid next();

 private:
  Clock m_clock;
  RandomSource m_random;
  std::mutex m_mutex;
  std::optional<Uuid> m_last;
};

// A version 7 id from the process-wide default generator.
Uuid new_uuid_v7();

}  // namespace tallyforge::support
