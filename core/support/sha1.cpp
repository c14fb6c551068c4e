/*
 * Computes SHA-1 over input that may arrive in pieces of any size. update passes full 64-byte
 * blocks to process_block, which folds them into m_state, and keeps the remainder in m_buffer;
 * finish feeds the padding and length through update as well, then writes the state out as bytes.
 */
#include "core/support/sha1.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tallyforge::support {

namespace {

// Reads the most significant byte first whatever the machine's byte order: 0x80, 0, 0, 1 gives
// 0x80000001.
std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

}  // namespace

Sha1::Sha1() : m_state{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0} {}

void Sha1::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void Sha1::update(std::span<const std::uint8_t> bytes) {
  m_total_bytes += bytes.size();
  std::size_t pos = 0;
  if (m_buffered > 0) {
    const std::size_t take = std::min(bytes.size(), m_buffer.size() - m_buffered);
    std::memcpy(m_buffer.data() + m_buffered, bytes.data(), take);
    m_buffered += take;
    pos = take;
    // A still partial block must return here, or the copy at the end would overwrite the buffered
    // bytes from the start. Between calls m_buffered stays below 64.
    if (m_buffered < m_buffer.size()) return;
    process_block(m_buffer.data());
    m_buffered = 0;
  }
  for (; bytes.size() - pos >= 64; pos += 64) process_block(bytes.data() + pos);
  std::memcpy(m_buffer.data(), bytes.data() + pos, bytes.size() - pos);
  m_buffered = bytes.size() - pos;
}

Sha1Digest Sha1::finish() {
  // Taken before padding, since update also counts the padding bytes in m_total_bytes.
  const std::uint64_t bit_length = m_total_bytes * 8;
  static constexpr std::uint8_t k_padding[64] = {0x80};
  // Fills up to 8 bytes short of a block's end, leaving room for the length. With 3 bytes buffered
  // the pad is 53; with 60 it is also 60, running into a second block. At least one byte is always
  // added, for the 0x80 marker.
  const std::size_t pad = m_buffered < 56 ? 56 - m_buffered : 120 - m_buffered;
  update(std::span(k_padding, pad));
  std::uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(bit_length >> (56 - 8 * i));
  update(std::span(length, 8));

  Sha1Digest digest;
  for (std::size_t i = 0; i < 5; ++i) {
    for (std::size_t j = 0; j < 4; ++j) {
      digest[4 * i + j] = static_cast<std::uint8_t>(m_state[i] >> (24 - 8 * j));
    }
  }
  return digest;
}

void Sha1::process_block(const std::uint8_t* block) {
  std::uint32_t w[80];
  for (int t = 0; t < 16; ++t) w[t] = load_be32(block + 4 * t);
  for (int t = 16; t < 80; ++t) w[t] = std::rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

  std::uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3], e = m_state[4];
  for (int t = 0; t < 80; ++t) {
    std::uint32_t f;
    std::uint32_t k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    const std::uint32_t temp = std::rotl(a, 5) + f + e + k + w[t];
    e = d;
    d = c;
    c = std::rotl(b, 30);
    b = a;
    a = temp;
  }
  // Adding to the earlier state, modulo 2^32, chains the blocks, so they must be processed in
  // input order.
  m_state[0] += a;
  m_state[1] += b;
  m_state[2] += c;
  m_state[3] += d;
  m_state[4] += e;
}

Sha1Digest sha1(std::string_view bytes) {
  Sha1 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    out += k_digits[byte >> 4];
    out += k_digits[byte & 0x0F];
  }
  return out;
}

}  // namespace tallyforge::support
