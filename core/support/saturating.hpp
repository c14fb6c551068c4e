// Unsigned 64-bit arithmetic that stops at the largest value instead of
// wrapping around: a count that overflows is reported as "very large", never
// as a small wrong number. Header-only, constexpr, thread-safe.
#pragma once

#include <cstdint>
#include <limits>

namespace tallyforge::support {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return a > max - b ? max : a + b;
}

}  // namespace tallyforge::support
