// The wall clock as the stores stamp their records and names: whole Unix
// seconds, never before 1970 (a clock set that far back would stamp dates
// no reader takes). Never fails; thread-safe.
#pragma once

#include <cstdint>

namespace tallyforge::io {

std::int64_t unix_now_seconds();

}  // namespace tallyforge::io
