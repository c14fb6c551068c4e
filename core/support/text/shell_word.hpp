// A word written so a POSIX shell reads it back as exactly that word: for
// commands the program shows (a run's command line, the fix a refusal
// suggests) that a user may paste into a shell, where a path holding a
// space, a quote or a `$(...)` must stay one inert word. Pure and
// thread-safe; cannot fail.
#pragma once

#include <string>
#include <string_view>

namespace tallyforge::support {

// Words made only of ASCII letters, digits and "@%+=:,./-_" (not starting
// with "=") stay bare; every other word, the empty one included, is
// single-quoted with each "'" written as '\''.
std::string shell_word(std::string_view word);

}  // namespace tallyforge::support
