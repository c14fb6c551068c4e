// Always-on assertions for broken internal invariants.
//
// TALLYFORGE_ASSERT(condition, "fixed text") checks in every build type;
// TALLYFORGE_FAIL("fixed text") marks a path that a correct program never
// takes (a lookup by an id the tables do not declare, a value that passed its
// check but no longer reads). Either is a bug in the program, never a user
// error: it writes "tallyforge: internal error: {text} ({file}:{line})" to
// standard error and aborts. The text may name the offending id. This is the
// program's one way to report a broken invariant; user-facing failures are
// CoreError values, never assertions.
//
// Thread-safe; the report is one write(2) so reports from two threads do not
// interleave.
#pragma once

#include <string_view>

namespace tallyforge::support {

[[noreturn]] void fail_invariant(std::string_view text, const char* file, int line) noexcept;

}  // namespace tallyforge::support

#define TALLYFORGE_FAIL(text) ::tallyforge::support::fail_invariant((text), __FILE__, __LINE__)

#define TALLYFORGE_ASSERT(condition, text)                               \
  do {                                                                   \
    if (!(condition)) {                                                  \
      ::tallyforge::support::fail_invariant((text), __FILE__, __LINE__); \
    }                                                                    \
  } while (false)
