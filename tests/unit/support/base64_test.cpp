/*
 * Checks that encoding and decoding base64 are exact inverses on padded texts, and that the
 * decoder refuses what the encoder would not produce.
 */
#include "core/support/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tallyforge::support {
namespace {

TEST(Base64, EncodesAndDecodesTheRfcVectors) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes);
  }
}

// In "Zh==" and "Zm9=" the length and padding fit, but the last letter carries nonzero bits beyond
// the final byte, so "Zg==" stays the one spelling of "f".
TEST(Base64, DecodingRefusesWhatNoEncoderWrites) {
  for (const std::string text : {"Zg=", "Zg", "Zm9v\n", "Zm 9v", "Z===", "Zg==Zg==", "=Zm9",
                                 "Zh==", "Zm9=", "Zm-_", "===="}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64_decode(text), std::nullopt);
  }
}

}  // namespace
}  // namespace tallyforge::support
