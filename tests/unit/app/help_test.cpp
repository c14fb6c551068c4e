// The help layout: wrapping to a width, dropping Markdown markers, and the
// choice of the width itself.
#include "app/cli/help.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tallyforge::app {
namespace {

// Pins append_wrapped by comparing whole output strings, so a misplaced space or a missing final
// newline fails too. The out string starts empty, and the expected text is exactly what one call
// appends.
TEST(HelpLayout, WrapsWithAHangingIndent) {
  struct Case {
    const char* name;
    std::string text;
    // The column already reached on the line before the text goes in. With start 6 and indent 6
    // nothing is padded, while start 0 with indent 4 puts four spaces in front of "alpha".
    std::size_t start;
    std::size_t indent;
    // Counts the whole line, indent included: width 17 with indent 6 leaves 11 columns, so "alpha
    // beta" (10) fits and "alpha beta gamma" (16) breaks.
    std::size_t width;
    std::string expected;
  };
  const Case cases[] = {
      {"a line that fits is kept whole, spaces and all", "a  b c", 0, 0, 6, "a  b c\n"},
      {"breaks at the last space that fits", "one two three four", 0, 0, 9,
       "one two\nthree\nfour\n"},
      {"continuation lines hang under the text column", "alpha beta gamma", 6, 6, 17,
       "alpha beta\n      gamma\n"},
      {"the first line is padded out to the indent", "alpha beta", 0, 4, 10,
       "    alpha\n    beta\n"},
      {"written line breaks stay, empty lines stay empty", "ab cd\n\nef", 0, 2, 7,
       "  ab cd\n\n  ef\n"},
      {"a line's own leading spaces deepen its hang", "  - aa bb cc", 0, 0, 8, "  - aa\n  bb cc\n"},
      {"a word wider than the column is cut at its end", "x abcdefghij", 2, 2, 6,
       "x\n  abcd\n  efgh\n  ij\n"},
      {"columns count characters, not bytes", "\u00e9\u00e9\u00e9 \u00e9\u00e9", 0, 0, 6,
       "\u00e9\u00e9\u00e9 \u00e9\u00e9\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    append_wrapped(out, c.text, c.start, c.indent, c.width);
    EXPECT_EQ(out, c.expected);
  }
}

// A code span that starts with dashes loses its backticks, while other spans turn them into single
// quotes. Asterisks go only as a pair hugging a word, so `MOCK_*` and `a * b * c` keep theirs.
TEST(HelpLayout, PlainTextDropsMarkdownMarkersAndQuotesCode) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"runs a **batch** of `--prompt` values", "runs a batch of --prompt values"},
      {"see `supports_fork` in `tallyforge list`", "see 'supports_fork' in 'tallyforge list'"},
      {"a stray ` is dropped", "a stray  is dropped"},
      {"the native *deny* verdict (*original* call)", "the native deny verdict (original call)"},
      {"scripted by MOCK_* env variables", "scripted by MOCK_* env variables"},
      {"MOCK_*-scripted responder", "MOCK_*-scripted responder"},
      {"a * b * c", "a * b * c"},
      {"an *open star with no end", "an *open star with no end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(plain_text(c.text), c.expected);
  }
}

// The inputs are passed as plain values, so no real terminal or environment is needed. The order
// is window size, then COLUMNS, then 80; a window of 5 is raised to 20.
TEST(HelpLayout, WidthFollowsTheTerminalOnly) {
  struct Case {
    const char* name;
    bool terminal;
    std::optional<std::size_t> window;
    // Null stands for a COLUMNS that is not set.
    const char* columns;
    std::size_t expected;
  };
  const Case cases[] = {
      {"not a terminal: 80 whatever the window or COLUMNS say", false, 200, "150", 80},
      {"a terminal's window size", true, 132, "150", 132},
      {"COLUMNS when the window size is unknown", true, std::nullopt, "150", 150},
      {"80 when neither is known", true, std::nullopt, nullptr, 80},
      {"a COLUMNS that is no positive number is ignored", true, std::nullopt, "wide", 80},
      {"a zero COLUMNS is ignored", true, std::nullopt, "0", 80},
      {"a tiny window is raised to the floor", true, 5, nullptr, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_help_width(c.terminal, c.window, c.columns), c.expected);
  }
}

}  // namespace
}  // namespace tallyforge::app
