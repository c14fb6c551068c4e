/*
 * Checks SHA-1 against known digests, then checks that hashing a text in two pieces gives the
 * digest of hashing it whole.
 */
#include "core/support/sha1.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tallyforge::support {
namespace {

TEST(Sha1, MatchesTheFipsVectors) {
  const struct {
    std::string name;
    std::string input;
    std::string digest;
  } cases[] = {
      {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"million a", std::string(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(sha1(c.input)), c.digest);
  }
}

// Block boundaries are where incremental hashing goes wrong: feed the same
// text in every split around 55, 56 and 64 bytes.
TEST(Sha1, IncrementalUpdatesGiveTheOneShotDigest) {
  // Padding adds one marker byte and an eight-byte length. So 55 bytes fill one 64-byte block
  // exactly (55 + 9), 56 spill into a second, and 119 fill two.
  for (const std::size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 128u}) {
    const std::string text(length, 'x');
    const Sha1Digest whole = sha1(text);
    // Split 0 makes the first update empty. Lengths divisible by seven (56, 63, 119) also reach a
    // split at the end, where the second is empty.
    for (std::size_t split = 0; split <= length; split += 7) {
      SCOPED_TRACE(std::to_string(length) + " split at " + std::to_string(split));
      Sha1 hasher;
      hasher.update(std::string_view(text).substr(0, split));
      hasher.update(std::string_view(text).substr(split));
      EXPECT_EQ(hasher.finish(), whole);
    }
  }
}

}  // namespace
}  // namespace tallyforge::support
