/*
 * Cuts the system clock to whole seconds, rounding toward zero, and raises a negative count to 0.
 */
#include "core/io/wall_clock.hpp"

#include <algorithm>
#include <chrono>

namespace tallyforge::io {

std::int64_t unix_now_seconds() {
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  return std::max<std::int64_t>(seconds, 0);
}

}  // namespace tallyforge::io
