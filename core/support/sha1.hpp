// SHA-1 (FIPS 180-4), for name-based UUIDs and the WebSocket accept key.
//
// Not for anything that needs collision resistance: both users hash public
// inputs into identifiers. Incremental (Sha1) or one-shot (sha1). Cannot
// fail. A Sha1 object is not shared between threads; the functions are pure.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tallyforge::support {

using Sha1Digest = std::array<std::uint8_t, 20>;

class Sha1 {
 public:
  Sha1();

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // Pads, processes the last block and returns the digest. The object must
  // not be updated afterwards.
  Sha1Digest finish();

 private:
  void process_block(const std::uint8_t* block);

  std::array<std::uint32_t, 5> m_state;
  std::array<std::uint8_t, 64> m_buffer{};
  std::size_t m_buffered = 0;
  std::uint64_t m_total_bytes = 0;
};

Sha1Digest sha1(std::string_view bytes);

// Lowercase hexadecimal of any byte string, two digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace tallyforge::support
