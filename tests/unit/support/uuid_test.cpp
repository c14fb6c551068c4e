/*
 * Checks UUID creation, parsing and formatting against fixed texts, and the ordering of ids from
 * the version 7 generator. Most generator tests inject a clock and a random source as callables,
 * so the expected ids can be written out exactly. The generator keeps state between calls to
 * next(), so the order of those calls decides the expected values.
 */
#include "core/support/uuid.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallyforge::support {
namespace {

TEST(Uuid, Version5MatchesKnownIds) {
  const struct {
    Uuid name_space;
    std::string name;
    std::string expected;
  } cases[] = {
      {k_uuid_namespace_dns, "www.example.com", "2ed6657d-e927-568b-95e1-2665a8aea6a2"},
      {k_uuid_namespace_dns, "python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid id = uuid_v5(c.name_space, c.name);
    EXPECT_EQ(format_uuid(id), c.expected);
    EXPECT_EQ(id.version(), 5);
    EXPECT_TRUE(id.has_rfc4122_variant());
  }
  // None of the cases above uses this namespace constant, so its text is checked directly.
  EXPECT_EQ(format_uuid(k_uuid_namespace_oid), "6ba7b812-9dad-11d1-80b4-00c04fd430c8");
}

TEST(Uuid, Version7CarriesItsMillisecondsVersionAndVariant) {
  // The example of RFC 9562 appendix A.6.
  const std::array<std::uint8_t, 10> random = {0x0C, 0xC3, 0x18, 0xC4, 0xDC,
                                               0x0C, 0x0C, 0x07, 0x39, 0x8F};
  // Version and variant bits overwrite six of the 80 random bits. The first byte 0x0C becomes
  // 0x7C, and the third, 0x18, becomes 0x98 once its top two bits are set to 10.
  const Uuid id = uuid_v7(0x017F22E279B0, random);
  EXPECT_EQ(format_uuid(id), "017f22e2-79b0-7cc3-98c4-dc0c0c07398f");
  EXPECT_EQ(id.unix_millis(), 0x017F22E279B0u);
  EXPECT_EQ(id.version(), 7);
  EXPECT_TRUE(id.has_rfc4122_variant());
}

TEST(Uuid, ParsesEverySpellingInEitherCase) {
  const std::string canonical = "017f22e2-79b0-7cc3-98c4-dc0c0c07398f";
  for (const std::string text :
       {"017f22e2-79b0-7cc3-98c4-dc0c0c07398f", "017F22E2-79B0-7CC3-98C4-DC0C0C07398F",
        "017f22e279b07cc398c4dc0c0c07398f", "{017f22e2-79b0-7cc3-98c4-dc0c0c07398f}",
        "urn:uuid:017f22e2-79b0-7cc3-98c4-dc0c0c07398f",
        "URN:UUID:017F22E2-79B0-7CC3-98C4-DC0C0C07398F"}) {
    SCOPED_TRACE(text);
    const std::optional<Uuid> id = parse_uuid(text);
    // ASSERT leaves the whole test on failure, so the empty optional is never dereferenced below,
    // but the remaining spellings are not tried either.
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(format_uuid(*id), canonical);
    EXPECT_EQ(format_uuid_simple(*id), "017f22e279b07cc398c4dc0c0c07398f");
  }
}

TEST(Uuid, RefusesMalformedText) {
  // The entry with moved hyphens still has 36 characters and four hyphens, so checking length and
  // hyphen count alone would let it through; positions matter too.
  for (const std::string text : {
           "", "017f22e2-79b0-7cc3-98c4-dc0c0c07398",       // one digit short
           "017f22e2-79b0-7cc3-98c4-dc0c0c07398f0",         // one digit long
           "017f22e279b0-7cc3-98c4-dc0c0c07398f-",          // hyphens moved
           "017f22e2-79b0-7cc3-98c4-dc0c0c07398g",          // not hex
           "{017f22e2-79b0-7cc3-98c4-dc0c0c07398f",         // unclosed brace
           "urn:uid:017f22e2-79b0-7cc3-98c4-dc0c0c07398f",  // wrong prefix
           " 017f22e2-79b0-7cc3-98c4-dc0c0c07398f",         // blank
           "{017f22e279b07cc398c4dc0c0c07398f}",            // braced simple form
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_uuid(text), std::nullopt);
  }
}

TEST(UuidV7Generator, UsesItsClockAndRandomSource) {
  UuidV7Generator generator([] { return 0x017F22E279B0u; },
                            [](std::span<std::uint8_t> out) {
                              const std::uint8_t bytes[] = {0x0C, 0xC3, 0x18, 0xC4, 0xDC,
                                                            0x0C, 0x0C, 0x07, 0x39, 0x8F};
                              // The length comes from the generator's request, so that request
                              // must not exceed the ten bytes held here.
                              std::copy_n(bytes, out.size(), out.begin());
                            });
  EXPECT_EQ(format_uuid(generator.next()), "017f22e2-79b0-7cc3-98c4-dc0c0c07398f");
}

TEST(UuidV7Generator, IdsIncreaseWhenTheClockStallsOrStepsBack) {
  // One reading per id: the lambda indexes without a bounds check, so a generator that read the
  // clock twice per call would run past the end.
  std::vector<std::uint64_t> clock = {1000, 1000, 999, 1001};
  std::size_t tick = 0;
  // All-ones random bits make every increment carry into the next
  // millisecond, the hardest case.
  UuidV7Generator generator(
      [&] { return clock[tick++]; },
      [](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), 0xFF); });
  const Uuid first = generator.next();
  const Uuid second = generator.next();
  const Uuid third = generator.next();
  const Uuid fourth = generator.next();
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_LT(third, fourth);
  EXPECT_EQ(first.unix_millis(), 1000u);
  EXPECT_EQ(second.unix_millis(), 1001u);
  // The clock says 999 here, so the id builds on the previous one at 1001. Low bits that restarted
  // from zero after a carry and stepped by one would leave this id at 1001 instead of 1002.
  EXPECT_EQ(third.unix_millis(), 1002u);
  // The clock has moved on to 1001 but is still behind the last id's 1002, so the generator
  // carries once more instead of taking the reading.
  EXPECT_EQ(fourth.unix_millis(), 1003u);
  for (const Uuid& id : {first, second, third, fourth}) {
    EXPECT_EQ(id.version(), 7);
    EXPECT_TRUE(id.has_rfc4122_variant());
  }
}

TEST(UuidV7Generator, SameMillisecondCountsUpInTheRandomBits) {
  UuidV7Generator generator(
      [] { return 5u; }, [](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), 0); });
  // Zero random bits leave just the millisecond 5, the version digit 7 and the variant digit 8, so
  // the step of one in the next id is plain to see.
  EXPECT_EQ(format_uuid(generator.next()), "00000000-0005-7000-8000-000000000000");
  EXPECT_EQ(format_uuid(generator.next()), "00000000-0005-7000-8000-000000000001");
}

TEST(UuidV7Generator, DefaultGeneratorMintsDistinctVersion7Ids) {
  const Uuid a = new_uuid_v7();
  const Uuid b = new_uuid_v7();
  // Both ids may fall in the same millisecond, so strict order relies on the two calls sharing
  // generator state.
  EXPECT_LT(a, b);
  EXPECT_EQ(b.version(), 7);
  // This bound is a moment in September 2020, so the test needs a host clock set later than that.
  EXPECT_GT(a.unix_millis(), 1'600'000'000'000u);
}

}  // namespace
}  // namespace tallyforge::support
