// Arithmetic that stops at the largest value instead of wrapping around: a
// count that overflows is reported as "very large", never as a small wrong
// number, and a deadline too far away to represent becomes the clock's last
// instant, never one in the past. Header-only, constexpr, thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace tallyforge::support {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return a > max - b ? max : a + b;
}

// A count of whole seconds as the duration `To`, or `To::max()` when it does
// not fit (a timeout of ten billion seconds is beyond 64-bit nanoseconds).
template <class To>
constexpr To saturating_seconds(std::uint64_t seconds) {
  using Ratio = std::ratio_divide<std::ratio<1>, typename To::period>;
  static_assert(Ratio::den == 1, "the target unit divides a second");
  const auto max = static_cast<std::uint64_t>(To::max().count());
  const auto per_second = static_cast<std::uint64_t>(Ratio::num);
  if (seconds > max / per_second) return To::max();
  return To(static_cast<typename To::rep>(seconds * per_second));
}

// `start + span` for a span that is not negative, or the clock's last
// instant when the sum does not fit.
template <class Clock, class Duration>
constexpr std::chrono::time_point<Clock, Duration> saturating_add(
    std::chrono::time_point<Clock, Duration> start, Duration span) {
  using Point = std::chrono::time_point<Clock, Duration>;
  // A start before the epoch leaves room for any span that is not negative.
  if (start.time_since_epoch() >= Duration::zero() && span > Point::max() - start) {
    return Point::max();
  }
  return start + span;
}

}  // namespace tallyforge::support
