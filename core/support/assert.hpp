// Always-on assertions for broken internal invariants.
//
// TALLYFORGE_ASSERT(condition, "fixed text") checks in every build type. A
// failed check is a bug in the program, never a user error: it writes
// "tallyforge: internal error: {text} ({file}:{line})" to standard error and
// aborts. User-facing failures are CoreError values, never assertions.
//
// Thread-safe; the report is one write(2) so reports from two threads do not
// interleave.
#pragma once

#include <string_view>

namespace tallyforge::support {

[[noreturn]] void fail_invariant(std::string_view text, const char* file, int line) noexcept;

}  // namespace tallyforge::support

#define TALLYFORGE_ASSERT(condition, text)                                  \
  do {                                                                      \
    if (!(condition)) {                                                     \
      ::tallyforge::support::fail_invariant((text), __FILE__, __LINE__);    \
    }                                                                       \
  } while (false)
