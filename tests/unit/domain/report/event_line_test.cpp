/*
 * Checks how one ActionEvent becomes the line, or lines, shown to a reader, and how the shell
 * helpers take a command string apart. A single table feeds events through render_event_line and
 * compares the whole result, where no value means that the event is not shown. A second test calls
 * the word splitter and the two classifiers directly.
 */
#include "core/domain/report/event_line.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tallyforge::domain {
namespace {

using nlohmann::json;

ActionEvent make(std::string kind, std::optional<std::string> name, std::optional<json> input,
                 std::optional<std::string> output = std::nullopt,
                 std::optional<ToolCallStatus> status = std::nullopt) {
  ActionEvent event;
  event.kind = std::move(kind);
  event.name = std::move(name);
  event.input = std::move(input);
  event.output = std::move(output);
  event.status = status;
  return event;
}

TEST(EventLine, RendersEachKindOfEvent) {
  struct Case {
    const char* name;
    ActionEvent event;
    std::optional<std::string> line;
  };
  // One character over the limit of 120: the cut keeps 119 characters and adds a one-character
  // mark, so the shown argument is again 120 long.
  const std::string long_path(121, 'p');
  // Control characters become spaces and the ends are trimmed, so an escape sequence keeps its
  // printable rest, such as [32m. Continuation lines line up with the text after the prefix, two
  // columns for a message and eleven for (thinking), while an empty line gets no indent. A script
  // is unwrapped only when it is the sole argument after the shell flag; a list of four words is
  // joined as it stands. On failure, a known exit code replaces the word failed, and the first
  // non-blank output line follows.
  const std::vector<Case> cases = {
      {"blank message", make("message", {}, {}, " \t\x1b "), std::nullopt},
      {"two-line message with an empty line", make("message", {}, {}, "first  \n\nsecond"),
       "\xE2\x80\xBA first\n\n  second"},
      {"colour sequences keep their printable rest",
       make("message", {}, {}, "\x1b[32mall\x1b[0m done"), "\xE2\x80\xBA [32mall [0m done"},
      {"coloured command output after a failure",
       make("tool_call", {}, json{{"command", "make"}}, "\x1b[1;31merror:\x1b[0m boom",
            ToolCallStatus::failed),
       "$ make \xE2\x9C\x97 failed: [1;31merror: [0m boom"},
      {"reasoning indents by eleven", make("reasoning", {}, {}, "a\nb"),
       "(thinking) a\n           b"},
      {"unknown kind", make("progress", {}, {}, "x"), std::nullopt},
      {"tool result that did not fail",
       make("tool_result", "Bash", {}, "x", ToolCallStatus::completed), std::nullopt},
      {"failed tool result", make("tool_result", {}, {}, "x", ToolCallStatus::failed),
       "\xE2\x9C\x97 tool  failed"},
      {"editing tool without input", make("tool_call", "Edit", {}), "\xE2\x96\xB8 Edit"},
      {"no name", make("tool_call", {}, json{{"pattern", "x"}}), "\xE2\x96\xB8 tool x"},
      {"path beats pattern", make("tool_call", "Grep", json{{"pattern", "todo"}, {"path", "src"}}),
       "\xE2\x96\xB8 Grep src"},
      {"argument of 120 characters whole",
       make("tool_call", "Read", json{{"url", std::string(120, 'u')}}),
       "\xE2\x96\xB8 Read " + std::string(120, 'u')},
      {"argument of 121 characters cut", make("tool_call", "Read", json{{"url", long_path}}),
       "\xE2\x96\xB8 Read " + std::string(119, 'p') + "\xE2\x80\xA6"},
      {"text input shows its quotes", make("tool_call", "Task", json("go")),
       "\xE2\x96\xB8 Task \"go\""},
      {"bash -lc script unwrapped",
       make("tool_call", "shell", json{{"command", "bash -lc 'ls -la'"}}), "$ ls -la"},
      {"list with a shell flag",
       make("tool_call", "shell", json{{"command", {"bash", "-lc", "echo hi"}}}), "$ echo hi"},
      {"list of four joined",
       make("tool_call", "shell", json{{"command", {"bash", "-c", "echo", "hi"}}}),
       "$ bash -c echo hi"},
      {"unterminated quote shown unchanged",
       make("tool_call", "shell", json{{"command", "bash -c 'ls"}}), "$ bash -c 'ls"},
      {"failed call with exit code and output",
       make("tool_call", "shell", json{{"command", "make"}, {"exit_code", 2}},
            "\n  \nerror: no rule\nmore", ToolCallStatus::failed),
       "$ make \xE2\x9C\x97 exit 2: error: no rule"},
      {"completed with exit code 0",
       make("tool_call", "shell", json{{"command", "ls"}, {"exit_code", 0}}, "x",
            ToolCallStatus::completed),
       "$ ls"},
      {"timed out",
       make("tool_call", "shell", json{{"command", "sleep 9"}}, "x", ToolCallStatus::timeout),
       "$ sleep 9 \xE2\x9C\x97 timed out"},
      {"two changed files, suffix on the last",
       make("tool_call", "apply_patch", json{{"changes", {{{"path", "a.c"}}, {{"path", "b.c"}}}}},
            {}, ToolCallStatus::failed),
       "\xE2\x9C\x8E a.c\n\xE2\x9C\x8E b.c \xE2\x9C\x97 failed"},
      {"change list without paths skips the editing rule",
       make("tool_call", "Edit", json{{"changes", json::array()}, {"file_path", "x"}}),
       "\xE2\x96\xB8 Edit x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_event_line(c.event), c.line);
  }
}

TEST(EventLine, ShellWords) {
  // Leading blanks are skipped. Inside double quotes \" gives a bare quote, but \x keeps its
  // backslash because x cannot be escaped there.
  auto word = next_shell_word(R"(  "a\"b\x" 'c d'e\ f rest)");
  ASSERT_TRUE(word.has_value());
  EXPECT_EQ(word->first, R"(a"b\x)");
  EXPECT_EQ(word->second, R"( 'c d'e\ f rest)");
  // Adjacent pieces join into one word: the quoted c d, then e, then an escaped space and f.
  EXPECT_EQ(next_shell_word(word->second)->first, "c de f");
  // A backslash with nothing after it leaves the word incomplete, so there is no result.
  EXPECT_FALSE(next_shell_word("trailing\\").has_value());
  // The directory, the letter case and the .exe ending do not count.
  EXPECT_TRUE(is_shell_program("C:\\Tools\\PowerShell.EXE"));
  EXPECT_FALSE(is_shell_program("python"));
  EXPECT_TRUE(is_command_flag("-Command"));
}

}  // namespace
}  // namespace tallyforge::domain
