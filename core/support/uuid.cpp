/*
 * Parses, formats and creates UUIDs, all held as 16 bytes in written order. Name-based ids come
 * from a SHA-1 hash, while time-based ids put a millisecond count before random bits. The
 * generator remembers its last id under a mutex and counts up from it when the clock has not
 * advanced, so its ids keep their order within a millisecond.
 */
#include "core/support/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <random>

#include "core/support/sha1.hpp"

namespace tallyforge::support {

namespace {

constexpr std::size_t k_hyphenated_length = 36;
constexpr std::size_t k_simple_length = 32;
constexpr std::string_view k_urn_prefix = "urn:uuid:";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

std::optional<Uuid> parse_hyphenated(std::string_view text) {
  std::string simple;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Hyphens must stand at the four fixed positions and nowhere else. Callers pass exactly 36
    // characters, so 32 remain and the call to parse_uuid below takes its plain hex branch.
    if (is_hyphen_position(i) != (text[i] == '-')) return std::nullopt;
    if (!is_hyphen_position(i)) simple += text[i];
  }
  return parse_uuid(simple);
}

void set_version_and_variant(Uuid& uuid, int version) {
  // The version replaces the high four bits of byte 6 and the variant the top two of byte 8: with
  // version 7, 0xAB becomes 0x7B, and 0xFF in byte 8 becomes 0xBF.
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | (version << 4));
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
}

std::uint64_t system_unix_millis() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A system clock set before 1970 gives a negative count, which would turn into a huge unsigned
  // one.
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

// getrandom(2) without flags blocks only until the kernel pool is first
// seeded; it cannot fail short of a kernel without the call, in which case
// std::random_device stands in.
void system_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // One call may deliver fewer bytes than asked for, so the loop continues from `filled`. After
    // a failure the fallback fills only what is left.
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  if (filled < out.size()) {
    std::random_device device;
    for (; filled < out.size(); ++filled) out[filled] = static_cast<std::uint8_t>(device());
  }
}

// Adds one to the 74 random bits (the low nibble of byte 6, the low six bits
// of byte 8, bytes 7 and 9 to 15); false when they were all ones.
bool increment_random_bits(Uuid& uuid) {
  // A byte that wraps to zero carries into the one before it.
  for (std::size_t i = 15; i >= 9; --i) {
    if (++uuid.bytes[i] != 0) return true;
  }
  // The six bits are tested before the increment, because adding one to 0xBF would give 0xC0 and
  // overwrite the variant. When full, they are cleared and the carry moves to byte 7.
  if ((uuid.bytes[8] & 0x3F) != 0x3F) {
    ++uuid.bytes[8];
    return true;
  }
  uuid.bytes[8] &= 0xC0;
  if (++uuid.bytes[7] != 0) return true;
  if ((uuid.bytes[6] & 0x0F) != 0x0F) {
    ++uuid.bytes[6];
    return true;
  }
  uuid.bytes[6] &= 0xF0;
  return false;
}

}  // namespace

std::uint64_t Uuid::unix_millis() const noexcept {
  std::uint64_t millis = 0;
  // The first six bytes are read with the most significant first, which is a time only for ids
  // laid out as uuid_v7 does.
  for (std::size_t i = 0; i < 6; ++i) millis = (millis << 8) | bytes[i];
  return millis;
}

std::string format_uuid_simple(const Uuid& uuid) { return to_hex(uuid.bytes); }

std::string format_uuid(const Uuid& uuid) {
  const std::string hex = format_uuid_simple(uuid);
  std::string out;
  out.reserve(k_hyphenated_length);
  out.append(hex, 0, 8).append("-").append(hex, 8, 4).append("-").append(hex, 12, 4);
  out.append("-").append(hex, 16, 4).append("-").append(hex, 20, 12);
  return out;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  // The length alone selects the form to try, and either letter case is accepted for the hex
  // digits.
  if (text.size() == k_simple_length) {
    Uuid uuid;
    for (std::size_t i = 0; i < 16; ++i) {
      const int high = hex_value(text[2 * i]);
      const int low = hex_value(text[2 * i + 1]);
      if (high < 0 || low < 0) return std::nullopt;
      uuid.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return uuid;
  }
  if (text.size() == k_hyphenated_length) return parse_hyphenated(text);
  if (text.size() == k_hyphenated_length + 2 && text.front() == '{' && text.back() == '}') {
    return parse_hyphenated(text.substr(1, k_hyphenated_length));
  }
  if (text.size() == k_urn_prefix.size() + k_hyphenated_length) {
    for (std::size_t i = 0; i < k_urn_prefix.size(); ++i) {
      const char c = text[i];
      // The prefix is compared without regard to ASCII case, so `URN:UUID:` is accepted too.
      const char lowered = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      if (lowered != k_urn_prefix[i]) return std::nullopt;
    }
    return parse_hyphenated(text.substr(k_urn_prefix.size()));
  }
  return std::nullopt;
}

Uuid uuid_v5(const Uuid& name_space, std::string_view name) {
  Sha1 hasher;
  // The namespace goes in before the name, and swapping them would change every id. Equal inputs
  // give equal ids.
  hasher.update(name_space.bytes);
  hasher.update(name);
  const Sha1Digest digest = hasher.finish();
  Uuid uuid;
  std::copy_n(digest.begin(), uuid.bytes.size(), uuid.bytes.begin());
  set_version_and_variant(uuid, 5);
  return uuid;
}

Uuid uuid_v7(std::uint64_t unix_millis, const std::array<std::uint8_t, 10>& random) {
  Uuid uuid;
  for (std::size_t i = 0; i < 6; ++i) {
    // The shifts run 40, 32, down to 0, so the time comes first and ids sort by it. Bits above the
    // low 48 are dropped.
    uuid.bytes[i] = static_cast<std::uint8_t>(unix_millis >> (40 - 8 * i));
  }
  std::copy(random.begin(), random.end(), uuid.bytes.begin() + 6);
  // This must follow the copy, as it overwrites 6 of the 80 random bits and leaves 74.
  set_version_and_variant(uuid, 7);
  return uuid;
}

UuidV7Generator::UuidV7Generator() : UuidV7Generator(system_unix_millis, system_random) {}

UuidV7Generator::UuidV7Generator(Clock clock, RandomSource random)
    : m_clock(std::move(clock)), m_random(std::move(random)) {}

Uuid UuidV7Generator::next() {
  const std::lock_guard lock(m_mutex);
  // Only the 48 bits the id can hold take part in the comparison.
  const std::uint64_t now = m_clock() & 0xFFFF'FFFF'FFFFull;
  std::array<std::uint8_t, 10> random;
  // This also covers a clock that went back: with the last id at 1000 and the clock at 998, the
  // new id stays at 1000 with its random bits raised by one.
  if (m_last && now <= m_last->unix_millis()) {
    Uuid next = *m_last;
    if (!increment_random_bits(next)) {
      // All 74 bits used within one millisecond: move on to the next one.
      m_random(random);
      // The id now runs ahead of the clock, and later calls count up from it until the clock
      // passes it.
      next = uuid_v7(m_last->unix_millis() + 1, random);
    }
    m_last = next;
    return next;
  }
  m_random(random);
  m_last = uuid_v7(now, random);
  return *m_last;
}

Uuid new_uuid_v7() {
  // One generator serves all threads of the process, which is what keeps the order across callers;
  // separate generators share no last id.
  static UuidV7Generator generator;
  return generator.next();
}

}  // namespace tallyforge::support
