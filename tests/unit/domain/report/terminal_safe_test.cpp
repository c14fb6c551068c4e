/*
 * Checks the filters that make text fit to print on a terminal. Each control code point becomes
 * one space, so the text keeps its length in code points and an escape sequence loses its effect
 * but not its printable characters. The two filters differ in the newline alone: terminal_safe
 * keeps it and single_line_text blanks it too. indent_block builds on the first filter and then
 * puts a prefix before each line.
 */
#include "core/domain/report/terminal_safe.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/support/text/utf8.hpp"

namespace tallyforge::domain {
namespace {

struct FilterCase {
  const char* name;
  std::string input;
  std::string terminal_safe;
  std::string single_line;
};

TEST(TerminalSafe, BlanksControlCodePoints) {
  // Two inputs need care when edited. The one with a NUL is given its length, 3, since a plain
  // literal would end at the NUL. The one with \x85 is split before "b", because a hex escape
  // takes in as many hex digits as follow it.
  const std::vector<FilterCase> cases = {
      {"empty", "", "", ""},
      {"escape sequence keeps its printable rest", "\x1b[31mred", " [31mred", " [31mred"},
      {"hyperlink keeps its text and target", "\x1b]8;;https://e.x/\x1b\\link\x07",
       " ]8;;https://e.x/ \\link ", " ]8;;https://e.x/ \\link "},
      {"tab", "a\tb", "a b", "a b"},
      {"carriage return", "a\rb", "a b", "a b"},
      {"newline", "a\nb", "a\nb", "a b"},
      {"carriage return and newline", "a\r\nb", "a \nb", "a  b"},
      {"nul, bell, backspace", std::string("\0\x07\x08", 3), "   ", "   "},
      {"delete", "\x7f", " ", " "},
      {"next line (two bytes)",
       "a\xC2\x85"
       "b",
       "a b", "a b"},
      {"last C1 control", "\xC2\x9F", " ", " "},
      {"no-break space stays", "\xC2\xA0", "\xC2\xA0", "\xC2\xA0"},
      {"accented letter stays", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"format characters and separators stay", "\xE2\x80\x8B\xE2\x80\xAE\xE2\x80\xA8\xE2\x80\xA9",
       "\xE2\x80\x8B\xE2\x80\xAE\xE2\x80\xA8\xE2\x80\xA9",
       "\xE2\x80\x8B\xE2\x80\xAE\xE2\x80\xA8\xE2\x80\xA9"},
      {"invalid bytes read as U+FFFD", "a\xFF\xC2", "a\xEF\xBF\xBD\xEF\xBF\xBD",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terminal_safe(c.input), c.terminal_safe);
    EXPECT_EQ(single_line_text(c.input), c.single_line);
  }
}

TEST(TerminalSafe, KeepsTheNumberOfCodePoints) {
  std::string input;
  // These code points take one or two bytes in UTF-8 and all lie below the surrogates, so each can
  // be encoded.
  for (char32_t c = 0; c < 1000; ++c) support::append_utf8(input, c);
  std::string output = terminal_safe(input);
  // The loop below matches output to input by position, which works only if nothing was dropped or
  // added, so a wrong count ends the test here.
  ASSERT_EQ(support::count_code_points(output), 1000u);
  char32_t original = 0;
  for (char32_t c : support::code_points(output)) {
    // Controls are 0x00 to 0x1F without the newline, then 0x7F to 0x9F. 0xA0, the no-break space,
    // is the first one past the range that stays.
    bool control = (original < 0x20 && original != '\n') || (original >= 0x7F && original <= 0x9F);
    // The code point is streamed as a number because a control character would be unreadable in
    // the failure message.
    EXPECT_EQ(c, control ? U' ' : original) << static_cast<std::uint32_t>(original);
    ++original;
  }
}

TEST(TerminalSafe, IndentBlockWritesOnePrefixedLinePerLine) {
  struct Case {
    const char* name;
    std::string text;
    std::string prefix;
    std::string block;
  };
  // A newline ends a line rather than starting another, so "a" and "a\n" give the same block,
  // while "a\n\n" has a second, empty line. Empty lines get the prefix too. The prefix is written
  // as given, even a tab, so whatever a caller puts in it reaches the output.
  const std::vector<Case> cases = {
      {"empty text has no line", "", "  ", ""},
      {"empty text with empty prefix", "", "", ""},
      {"single letter", "a", "  ", "  a\n"},
      {"final newline adds no line", "a\n", "  ", "  a\n"},
      {"lone newline is one empty line", "\n", "> ", "> \n"},
      {"empty middle line", "a\n\nb", "    ", "    a\n    \n    b\n"},
      {"two final newlines", "a\n\n", "-", "-a\n-\n"},
      {"carriage return is filtered first", "one\r\ntwo", "    ", "    one \n    two\n"},
      {"controls inside lines", "x\x1b[0m\ty", "  ", "  x [0m y\n"},
      {"prefix is not filtered", "a", "\t", "\ta\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(indent_block(c.text, c.prefix), c.block);
  }
}

}  // namespace
}  // namespace tallyforge::domain
