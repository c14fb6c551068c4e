// Help and version output: where it goes, its status, and its key lines.
#include "app/cli/cli.hpp"
#include "tests/unit/app/cli_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/domain/harness/harness_registry.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::app {
namespace {

using testing::joined;
using testing::parse_words;

// Runs a command line that must end in the parser, with help, version or an error, and hands back
// its status and text. Since it returns a value it cannot use ASSERT, so it records the failure
// and carries on.
CliExit stop_of(std::vector<std::string> words) {
  auto cli = parse_words(words);
  EXPECT_FALSE(cli.has_value()) << joined(words);
  // Status -1 matches neither the 0 nor the 2 the tests expect, so a command line that was
  // accepted fails the caller's status check too, without reading an error that is not there.
  return cli ? CliExit{-1, ""} : cli.error();
}

// Matches a whole line, indentation and column padding included. A line that merely contains the
// wanted text does not count, so these checks also hold the layout in place.
bool has_line(const std::string& text, const std::string& line) {
  std::istringstream lines(text);
  for (std::string candidate; std::getline(lines, candidate);) {
    if (candidate == line) return true;
  }
  // Also reached for an empty text, where getline yields no line at all.
  return false;
}

// The option names of a short help's "Options:" section, in order.
std::vector<std::string> option_names(const std::string& help) {
  // Collects each option's long name without its value name, in the order printed, so a caller can
  // compare the sequence as well as the set.
  std::vector<std::string> names;
  // Starts at the section heading to leave out the usage line and anything above it. Without such
  // a heading find gives npos, and substr throws, which fails the test instead of returning an
  // empty list.
  std::istringstream lines(help.substr(help.find("\nOptions:\n")));
  for (std::string line; std::getline(lines, line);) {
    // The column of the first double dash tells a line that names an option from one that only
    // mentions an option in its description.
    std::size_t dashes = line.find("--");
    // Both `  -h, --help` and `      --model <MODEL>` have the dashes at index 6: two spaces plus
    // `-h, `, or six spaces. Wrapped description text is indented further, so a `--` inside it
    // lies beyond 6 and the line is skipped.
    if (line.rfind("  ", 0) != 0 || dashes == std::string::npos || dashes > 6) continue;
    // From `      --model <MODEL>` this cuts from index 6 to the next space and keeps `--model`.
    // When the name ends the line, find gives npos; the length is then huge and substr stops at
    // the end of the line.
    names.push_back(line.substr(dashes, line.find(' ', dashes) - dashes));
  }
  return names;
}

// A raw string, so every space and line break in it is part of the expected text; the lines must
// stay at the left margin and not follow the code's indentation. The closing mark stands on a line
// of its own because the help ends with a line break.
const std::string k_root_long_help =
    R"(tallyforge drives Claude Code, Codex, OpenCode, Goose, Qwen Code, Crush, Copilot
CLI, and Cursor through a single non-interactive interface, running them as a
fallback chain (the first that can run does; --run-mode parallel runs them all
at once) and returning one stable JSON shape.

Subcommands print a human-readable text view to stdout by default; pass
--format json (or --compact, which implies it) for the JSON document that is
the programmatic contract. Diagnostics go to stderr. 'run' uses the
'default' approval mode (each harness's normal posture, mapped to its cleanest
non-interactive variant) unless told otherwise — pass --mode
<read-only|plan|default|edit|auto|bypass> to choose another (or --bypass,
shorthand for --mode bypass, to approve everything).

Defaults come from layered config files: a user-level config.toml (the platform
config dir, or $TALLYFORGE_CONFIG) under a project-level tallyforge.toml /
.tallyforge.toml discovered upward from the working directory. Each field also
has a TALLYFORGE_<FIELD> environment override (e.g. TALLYFORGE_MODEL,
TALLYFORGE_TIMEOUT, TALLYFORGE_HARNESSES) that beats the files. Full precedence,
lowest first: built-in defaults < user file < project file < environment < CLI
flags. --no-config (or TALLYFORGE_NO_CONFIG=1) ignores files AND env overrides;
--config <path> (repeatable) replaces discovery with the named files, each later
file overriding the earlier ones and each file's 'extends' chain beneath it (the
env overrides still apply on top).

Usage: tallyforge <COMMAND>

Commands:
  run           Run a prompt across one or more harnesses — a fallback chain by
                default, all at once under --run-mode parallel; print a
                human-readable report (or the JSON one with --format json /
                --compact)
  list          List the supported harnesses (--format json for the JSON
                contract)
  detect        Probe which harnesses are installed (binary + version); --format
                json for the JSON contract
  config        Show the effective layered configuration (--format json for the
                JSON contract): every field's value and which config file (or
                built-in default) it came from
  sync          Merge the unified settings (permission rules, hooks, raw
                settings tables) into each harness's own project config file, so
                the policy also applies when the tools are used directly,
                without tallyforge. Non-destructive: unrelated keys are
                preserved, lists are unioned. Reports what changed (--format
                json for the JSON contract)
  init          Scaffold a starter 'tallyforge.toml' (a commented fallback-mode
                chain) at PATH (default 'tallyforge.toml'). Refuses to overwrite
                an existing file unless --force. Prints the path written; this
                is the one subcommand that CREATES config rather than reading
                it, so it takes no --config/--no-config
  gate          Run the pre-tool gate for a harness: read that harness's hook
                event on stdin and, when it matches, emit the harness's native
                deny verdict on stdout (otherwise nothing — the call proceeds).
                This is what an installed '[[hooks]]' hook invokes, so it is the
                runtime proof a synced hook is honored. Always exits 0 (a gate
                never blocks on its own error)
  mock          Run the mock/spy responder for a harness: read its pre-tool hook
                event on stdin, append it to the spy log, and — when a --rules
                rule matches — emit the harness's native verdict on stdout: a
                deny (the model reads the message as tool feedback) or an input
                rewrite (the call runs with substituted arguments, e.g. a shell
                command swapped for a stub printing canned output). No match, or
                no rules, emits nothing (the call proceeds — spy-only).
                Installed the same way as 'gate', via a '[[hooks]]' entry; exits
                0 on any post-startup fault (never blocks a call on its own
                error), while a bad ruleset or an action the harness cannot
                express is a loud usage error up front
  mock-harness  Act as a deterministic fake provider process, scripted by MOCK_*
                env variables. Usually selected through 'run --mock-harness
                <ID>'
  history       View and manage the standardized run history recorded by 'run
                --history'. Every subcommand but 'watch' prints a human-readable
                view by default; pass --format json for the programmatic
                contract
  usage         Report how much subscription headroom each harness identity has
                left (pass --format json for the programmatic contract)
  interrupt     Interrupt the in-flight turn of a running 'run --control
                --session <NAME>' without killing the dispatch or losing the
                session
  help          Print this message or the help of the given subcommand(s)

Options:
  -h, --help
          Print help (see a summary with '-h')

  -V, --version
          Print version
)";

// The whole text is compared, so a new subcommand or a reworded summary must be copied into the
// constant above, wrapped as the program wraps it. `help` with no argument has to give the same
// text as `--help`.
TEST(CliHelp, RootLongHelpIsGolden) {
  CliExit stop = stop_of({"--help"});
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(stop.text, k_root_long_help);
  EXPECT_EQ(stop_of({"help"}).text, k_root_long_help);
}

// The long help of `run` at the default width, as a reader sees it.
TEST(CliHelp, RunLongHelpIsGolden) {
  // The path is built on the source directory set by the build, so the test does not depend on
  // where it is run. Binary mode keeps line endings as they are in the file, since the comparison
  // is byte for byte.
  std::ifstream file(std::string(TALLYFORGE_SOURCE_DIR) + "/tests/fixtures/help/run_long_80.txt",
                     std::ios::binary);
  // Stops here when the file cannot be opened; otherwise the help would be compared with an empty
  // text and the failure would point at the wrong cause.
  ASSERT_TRUE(file) << "missing golden file";
  std::ostringstream golden;
  // Copies the file in one go, line breaks included, where reading it by lines would lose whether
  // the last one ended in a break.
  golden << file.rdbuf();
  CliExit stop = stop_of({"help", "run"});
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(stop.text, golden.str());
  // The two routes are each compared with the file, not with each other, so the output shows which
  // of them went wrong.
  EXPECT_EQ(stop_of({"run", "--help"}).text, golden.str());
}

// An empty command line and `-h` print the same text and differ only in status: 2 because no
// command was given, 0 because help was asked for. A script that forgets the command thus sees a
// failure.
TEST(CliHelp, EmptyCommandLineShowsTheShortHelpAsAnError) {
  CliExit empty = stop_of({});
  CliExit short_help = stop_of({"-h"});
  EXPECT_EQ(empty.status, 2);
  EXPECT_EQ(short_help.status, 0);
  EXPECT_EQ(empty.text, short_help.text);
  // rfind with position 0 can match only at the very start, so it returns 0 for a text that begins
  // this way and npos for any other. It is a prefix test that leaves the rest of the help free to
  // change.
  EXPECT_EQ(short_help.text.rfind(
                "One CLI across many agentic coding harnesses. Readable by default; --format json\n"
                "(or --compact) for programmatic consumers.\n\nUsage: tallyforge <COMMAND>\n",
                0),
            0u);
  EXPECT_TRUE(has_line(short_help.text, "  -h, --help     Print help (see more with '--help')"));
  EXPECT_TRUE(has_line(short_help.text, "  -V, --version  Print version"));
}

// The number is written out here, so raising the program's version means changing this line as
// well. Both spellings of the flag must print exactly one line, with its line break.
TEST(CliHelp, Version) {
  for (const char* flag : {"--version", "-V"}) {
    CliExit stop = stop_of({flag});
    EXPECT_EQ(stop.status, 0);
    EXPECT_EQ(stop.text, "tallyforge 0.25.1\n");
  }
}

// Help for a command can be asked for as `help history`, `history help` or `history --help`. The
// first is taken as the reference and the others must equal it, so a difference between the routes
// shows up without a copy of the text here.
TEST(CliHelp, HistoryHelpByEveryRoute) {
  CliExit by_help = stop_of({"help", "history"});
  EXPECT_EQ(by_help.status, 0);
  EXPECT_EQ(stop_of({"history", "help"}).text, by_help.text);
  EXPECT_EQ(stop_of({"history", "--help"}).text, by_help.text);
  EXPECT_TRUE(has_line(by_help.text, "Usage: tallyforge history <COMMAND>"));
  // The group's own `help` is in the list because it is shown among the commands, just like the
  // ones that do work.
  for (const char* name :
       {"list", "show", "watch", "clear", "migrate", "reindex", "pointers", "help"}) {
    // The search text is a line break, two spaces, the name and a space, so only an entry in the
    // command list matches. A name used inside a description is not enough, nor is a longer name
    // that begins the same way.
    EXPECT_NE(by_help.text.find("\n  " + std::string(name) + " "), std::string::npos) << name;
  }

  // As at the root, a group with no subcommand is an error that shows its short help: status 2
  // with the text of `-h`, not the longer one of `--help`.
  CliExit bare = stop_of({"history"});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.text, stop_of({"history", "-h"}).text);

  // For a nested command the word `help` may stand before the whole path or between the group and
  // the command; both give the long help of `list`.
  CliExit nested = stop_of({"help", "history", "list"});
  EXPECT_EQ(nested.status, 0);
  EXPECT_EQ(nested.text, stop_of({"history", "help", "list"}).text);
  EXPECT_EQ(nested.text, stop_of({"history", "list", "--help"}).text);
  EXPECT_TRUE(has_line(nested.text, "Usage: tallyforge history list [OPTIONS]"));
}

// The order of the options is part of what is checked. A new option of `run` must be added at the
// place where the help prints it, and `--help` stays last. There is no `--version`, which `run`
// refuses.
TEST(CliHelp, RunOptionsAreListedInRecordOrder) {
  CliExit stop = stop_of({"run", "-h"});
  EXPECT_EQ(stop.status, 0);
  // The parentheses around the expected vector are needed: the preprocessor does not treat braces
  // as grouping, so the commas in the list would otherwise split it into many macro arguments.
  EXPECT_EQ(option_names(stop.text), (std::vector<std::string>{"--all",
                                                               "--harness",
                                                               "--mock-harness",
                                                               "--exclude",
                                                               "--prompt",
                                                               "--prompt-file",
                                                               "--model",
                                                               "--system",
                                                               "--reasoning",
                                                               "--system-file",
                                                               "--resume",
                                                               "--fork",
                                                               "--session",
                                                               "--session-dir",
                                                               "--control",
                                                               "--output-format",
                                                               "--events",
                                                               "--stream",
                                                               "--no-stream",
                                                               "--mock-rules",
                                                               "--spy-file",
                                                               "--schema",
                                                               "--schema-max-retries",
                                                               "--server-overloaded-max-retries",
                                                               "--output-dir",
                                                               "--timeout",
                                                               "--cwd",
                                                               "--env",
                                                               "--mode",
                                                               "--no-bypass",
                                                               "--bypass",
                                                               "--permit-prompts",
                                                               "--config",
                                                               "--no-config",
                                                               "--max-parallel",
                                                               "--batch-strategy",
                                                               "--run-mode",
                                                               "--print-command",
                                                               "--bin",
                                                               "--require-available",
                                                               "--history",
                                                               "--no-history",
                                                               "--history-dir",
                                                               "--history-pointer-file",
                                                               "--history-name",
                                                               "--history-label",
                                                               "--format",
                                                               "--compact",
                                                               "--help"}));
  EXPECT_TRUE(has_line(stop.text, "Usage: tallyforge run [OPTIONS] [-- <HARNESS_ARG>...]"));
}

// An option carries more text in the long help than in the short one. The check uses `--prompt`,
// whose extra paragraph explains values that begin with a dash.
TEST(CliHelp, ShortAndLongTextsOfAnOption) {
  std::string short_help = stop_of({"run", "-h"}).text;
  std::string long_help = stop_of({"run", "--help"}).text;
  // The line break and ten spaces tie the sentence to the start of a paragraph under its option. A
  // paragraph run into the one before it, or set at another depth, would not match.
  const std::string long_paragraph = "\n          A prompt that begins with \"-\" or \"--\"";
  // Searches for the bare words without the indentation, so the paragraph is found missing from
  // the short help wherever it might have been put.
  EXPECT_EQ(short_help.find("A prompt that begins"), std::string::npos);
  EXPECT_NE(long_help.find(long_paragraph), std::string::npos);
  EXPECT_TRUE(has_line(long_help, "      --prompt <PROMPT>"));
}

// Each row asks one help for one fragment: a value name, a default, the possible values or a
// sentence. The rows choose `-h` or `--help` themselves, so a fragment is tied to the form in
// which it must appear.
TEST(CliHelp, ValueNamesDefaultsAndPossibleValues) {
  struct Row {
    std::vector<std::string> words;
    std::string fragment;
  };
  // Several rows repeat what other tests rely on, such as the range of 1 to 3600 seconds for
  // `usage --timeout` and the jsonl and text formats of `history watch`. A changed limit or
  // default has to be changed in its row here too.
  const std::vector<Row> rows = {
      {{"usage", "-h"}, "--timeout <SECS>"},
      {{"usage", "-h"}, "[default: 60]"},
      {{"usage", "--help"}, "The value runs from 1 to 3600 seconds (one hour)"},
      {{"gate", "-h"}, "[default: blocked by tallyforge gate]"},
      {{"gate", "-h"}, "Usage: tallyforge gate [OPTIONS] <ID>"},
      {{"init", "-h"}, "[default: tallyforge.toml]"},
      {{"history", "watch", "-h"}, "--session <NAME|ID>"},
      {{"history", "watch", "-h"}, "[default: jsonl] [possible values: jsonl, text]"},
      {{"history", "list", "-h"}, "--since <YYYY-MM-DD>"},
      {{"list", "-h"}, "[possible values: json, text]"},
      {{"run", "-h"}, "--output-format <OUTPUT_FORMAT>"},
      {{"run", "-h"}, "[possible values: text, json, stream-json]"},
      {{"interrupt", "--help"}, "exits 0 when the interrupt was served, 1 when it was refused"},
      {{"interrupt", "--help"}, "The run takes ownership of the message"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(joined(row.words));
    CliExit stop = stop_of(row.words);
    EXPECT_EQ(stop.status, 0);
    // The fragments are about content, not where the lines break.
    std::string flowing;
    // Reading with >> splits at any run of spaces and line breaks. A fragment wrapped as
    // `[default: blocked by` and, on the next line, `tallyforge gate]` is joined again with single
    // spaces and still matches.
    std::istringstream words(stop.text);
    // The test for an empty string keeps a space from being put before the first word.
    for (std::string word; words >> word;) flowing += (flowing.empty() ? "" : " ") + word;
    // Prints the help as it was laid out, not the joined form, so a failure shows what a reader
    // would see.
    EXPECT_NE(flowing.find(row.fragment), std::string::npos) << stop.text;
  }
}

// Every command path below `command`, the root's own (empty) path first.
void collect_paths(const CommandSpec& command, std::vector<std::string> path,
                   std::vector<std::vector<std::string>>& out) {
  // Adds a command before its subcommands, so a group comes ahead of what it contains. Groups are
  // listed as well as the commands in them, because each has a help of its own.
  out.push_back(path);
  for (const CommandSpec* sub : command.subcommands) {
    // A fresh copy for each subcommand: appending to `path` itself would leave the first name in
    // place for the next one, turning `history show` into `history list show`.
    std::vector<std::string> deeper = path;
    deeper.emplace_back(sub->name);
    collect_paths(*sub, deeper, out);
  }
}

// Walks the command tree itself instead of a list written here, so a new subcommand is checked as
// soon as it is part of the tree. Each help is laid out at a narrow, a usual and a wide width, in
// both its forms.
TEST(CliHelp, EveryHelpFitsItsWidthWithoutMarkdown) {
  std::vector<std::vector<std::string>> paths;
  collect_paths(k_root_command, {}, paths);
  // Guards against a walk that finds next to nothing: with few paths the loops below would pass
  // while checking hardly any help.
  ASSERT_GT(paths.size(), 12u);
  for (std::size_t width : {std::size_t{80}, std::size_t{50}, std::size_t{132}}) {
    for (const auto& path : paths) {
      for (const char* flag : {"-h", "--help"}) {
        // A copy, because the same path is used again for the other flag and the other widths.
        std::vector<std::string> words = path;
        words.emplace_back(flag);
        SCOPED_TRACE(joined(words) + " at " + std::to_string(width));
        testing::Argv argv(words);
        // Calls the parser directly, since parse_words takes no width and this test has to set
        // one.
        auto cli = parse_cli(argv.argc(), argv.argv(), width);
        // An assertion here ends the whole test, not just this round of the loop; the lines below
        // need the error to read its text.
        ASSERT_FALSE(cli.has_value());
        const std::string& help = cli.error().text;
        EXPECT_EQ(cli.error().status, 0);
        EXPECT_EQ(help.find("**"), std::string::npos) << help;
        // Help must show no backtick, though error messages do use them, as in the text about a
        // bad variant name. Commands in help are quoted with single quotes instead.
        EXPECT_EQ(help.find('`'), std::string::npos) << help;
        std::istringstream lines(help);
        for (std::string line; std::getline(lines, line);) {
          // The usage line is kept whole; the narrow width is narrower than some.
          bool usage = line.starts_with("Usage: ");
          // At 50 columns the usage line is let off: `Usage: tallyforge interrupt [OPTIONS]
          // --session <NAME>` takes 54 and is not broken up. At 80 and 132 it must fit like every
          // other line.
          if (!usage || width >= 80) {
            // Counts code points, not bytes. The em dash in the help texts takes three bytes in
            // UTF-8 but one column, so counting bytes would make a line that fits look two columns
            // too long.
            EXPECT_LE(support::count_code_points(line), width) << line;
          }
          // The brackets in the message make a space at the end of the line visible.
          EXPECT_FALSE(line.ends_with(' ')) << "[" << line << "]";
        }
      }
    }
  }
}

// Counts line breaks, so a last line without one is left out. That does no harm here, as the
// result serves only to compare two texts measured the same way.
std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Beside a wide column of option names the short help puts long texts under
// their names, so it never runs longer than the long help.
TEST(CliHelp, TheShortHelpIsTheShortOne) {
  // Checks every command at each width, as the layout depends on both: the narrower the text
  // column beside the names, the more lines the same words take.
  std::vector<std::vector<std::string>> paths;
  collect_paths(k_root_command, {}, paths);
  for (std::size_t width : {std::size_t{50}, std::size_t{80}, std::size_t{132}}) {
    for (const auto& path : paths) {
      SCOPED_TRACE(joined(path) + " at " + std::to_string(width));
      // Index 0 holds the short help and index 1 the long one, matching the choice of flag below.
      std::string texts[2];
      for (int i = 0; i < 2; ++i) {
        std::vector<std::string> words = path;
        words.emplace_back(i == 0 ? "-h" : "--help");
        testing::Argv argv(words);
        auto cli = parse_cli(argv.argc(), argv.argv(), width);
        ASSERT_FALSE(cli.has_value());
        texts[i] = cli.error().text;
      }
      // Equal length is allowed, for a command whose long help has nothing to add. Only the short
      // text is printed on failure, being the one that grew too long.
      EXPECT_LE(line_count(texts[0]), line_count(texts[1])) << texts[0];
    }
  }
  const std::string run_short = stop_of({"run", "-h"}).text;
  // The line break right after `<MODEL>` is the point of the search: it shows that the name has
  // its line to itself. With the description beside it, the search would find nothing.
  const std::size_t model = run_short.find("\n      --model <MODEL>\n");
  ASSERT_NE(model, std::string::npos) << run_short;
  // The name line and the break before it are 22 characters: 1 for the break, 6 spaces, 7 for
  // `--model`, 1 space and 7 for `<MODEL>`. The description must therefore begin on the very next
  // line, indented by ten spaces, with no blank line between.
  EXPECT_EQ(run_short.find("\n          Model passed to each harness", model), model + 22);
  // A short list keeps its texts beside the names.
  EXPECT_TRUE(has_line(stop_of({"list", "-h"}).text, "  -h, --help             Print help"));
}

// The help of `--reasoning` lists by hand the harnesses that do not support it. This test builds
// the same list from the registry, so adding a harness or changing its support fails here until
// the help text follows.
TEST(CliHelp, ReasoningHelpNamesTheHarnessesThatRefuseIt) {
  // Stays empty if no option has the id `reasoning`; the search for the opening words then fails
  // and the test stops there.
  std::string_view help;
  for (const ArgSpec& arg : k_run_command.args) {
    if (arg.id == "reasoning") help = arg.help;
  }
  // These words mark where the list begins, so rewording that sentence in the help means changing
  // them here too.
  const std::string_view opening = "Any other selected harness (";
  std::size_t start = help.find(opening);
  ASSERT_NE(start, std::string_view::npos) << help;
  start += opening.size();
  // Takes everything up to the next closing parenthesis, so the list itself must not contain one.
  std::string_view listed = help.substr(start, help.find(')', start) - start);

  std::string refusing;
  // The names are joined in registry order with a comma and a space, and the help must use that
  // same order and spacing. With two refusing harnesses `a` and `b` in that order, `a, b` passes
  // and `b, a` does not.
  for (const domain::HarnessSpec& spec : domain::harness_registry()) {
    if (domain::supports_reasoning(spec)) continue;
    if (!refusing.empty()) refusing += ", ";
    refusing += spec.id;
  }
  EXPECT_EQ(listed, refusing);
}

// Words are handled from left to right and the first thing that ends parsing decides the result.
// The same two words in the opposite order therefore give status 2 or status 0.
TEST(CliHelp, HelpAndVersionStopWhereTheyStand) {
  // An earlier fault wins; a later word is not read at all.
  EXPECT_EQ(stop_of({"run", "--bogus", "--help"}).status, 2);
  EXPECT_EQ(stop_of({"run", "--help", "--bogus"}).status, 0);
  // After "--", and as the value of --prompt, "--help" is just a word.
  EXPECT_TRUE(parse_words({"run", "--prompt", "--help"}).has_value());
  // What follows `--` is meant for the harness, so `--help` there is passed along and the command
  // line is accepted instead of printing help.
  EXPECT_TRUE(parse_words({"run", "--", "--help"}).has_value());
}

}  // namespace
}  // namespace tallyforge::app
