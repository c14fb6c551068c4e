// Command lines the grammar refuses: the whole error text, with the usage
// line of the innermost subcommand, and exit status 2.
#include "app/cli/cli.hpp"
#include "tests/unit/app/cli_test_support.hpp"

#include <gtest/gtest.h>

namespace tallyforge::app {
namespace {

using testing::error_text;
using testing::joined;
using testing::parse_words;

// The text that follows "Usage: " in each command's help, kept here for commands that many rows
// refuse. Commands met in just a few rows, such as gate and interrupt, spell the line in the row
// itself, so a new option or argument there means editing those rows too.
constexpr const char* k_run = "tallyforge run [OPTIONS] [-- <HARNESS_ARG>...]";
constexpr const char* k_list = "tallyforge list [OPTIONS]";
constexpr const char* k_history_list = "tallyforge history list [OPTIONS]";
// SESSION stands in brackets although a bare `history show` is refused for lacking it: `--last`
// can take its place. The rows below cover both sides, neither given and both given.
constexpr const char* k_history_show = "tallyforge history show [OPTIONS] [SESSION]";
constexpr const char* k_history_watch = "tallyforge history watch [OPTIONS]";
constexpr const char* k_usage = "tallyforge usage [OPTIONS]";
// Expected when the fault is met before any subcommand is entered: an unknown command, a stray
// root option, a word after `--`. `help bogus` also falls back to this line, since no command was
// found whose usage could be shown.
constexpr const char* k_root = "tallyforge <COMMAND>";

// One text for every command that takes both options. It does not depend on which of the two comes
// first: `--format text --compact` and `--compact --format text` must give the same words, unlike
// the general "cannot be used with" message, which names the options in the order typed.
const std::string k_compact_conflict =
    "--format text cannot be combined with --compact: --compact is a JSON rendering choice (drop "
    "it, or pass --format json)";
// A std::string rather than a character pointer, because the rows append it to a literal with +,
// which two plain pointers do not allow. The rows try each part of the rule: 2023-02-29 is no day
// of the calendar, 2024-2-1 lacks the padding zeros, and 0999-12-31 is the last day before the
// first year allowed.
const std::string k_date_reason =
    "must be a calendar date spelled YYYY-MM-DD (UTC), with a year from 1000 to 9999";
// Starts with a semicolon because it is joined straight onto the quoted name. The pattern is one
// first character plus up to 63 more, so 64 in all: the row of 65 letters is one too long, `_x`
// fails on its first character, and the empty name fails for having none.
const std::string k_variant_reason = "; expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}";

// One refused command line and what must be said about it. The message and the usage line are kept
// apart so that a row shows both the fault and the command the parser had reached when it gave up.
struct Refused {
  // The words after the program name, each one argument exactly as given. An empty string is a
  // real, empty argument and differs from a missing one: `--max-parallel ""` reaches the number
  // parser, while `--prompt` at the end of the line has no value at all.
  std::vector<std::string> words;
  std::string message;
  std::string usage;
};

// Parses each row afresh, so rows do not affect one another and their order is free. It returns
// void because ASSERT_FALSE needs that: a command line wrongly accepted leaves this function and
// the later rows of the table go unchecked, whereas a wrong status or text is recorded and the
// loop goes on.
void expect_refused(const std::vector<Refused>& rows) {
  for (const Refused& row : rows) {
    // Every row fails at the same source lines, so the trace adds the command line that tells
    // which row it was.
    SCOPED_TRACE(joined(row.words));
    auto cli = parse_words(row.words);
    // Must come before the two checks below, which read the error: an accepted command line has
    // none.
    ASSERT_FALSE(cli.has_value());
    EXPECT_EQ(cli.error().status, 2);
    // Compares the whole text, not a fragment, so a changed word, line break or usage line fails
    // the row.
    EXPECT_EQ(cli.error().text, error_text(row.message, row.usage));
  }
}

// The next word is not taken as a value when it looks like an option: `--model --foo` lacks a
// value. Joined with `=`, the value is taken whatever it starts with, so `--schema-max-retries=-1`
// gets as far as the number parser. `--timeout` differs: it takes `-1` as a value and refuses the
// number, yet still leaves `--prompt` alone.
TEST(CliErrors, RunValuesAndHyphenWords) {
  // The large numbers sit one past a limit: 4294967296 is 2^32, and 18446744073709551616 is one
  // above the maximum its own message names. The byte 0xff can occur nowhere in valid UTF-8, and
  // that message names no option. `--version` belongs to the root, so `run` treats it as unknown.
  expect_refused({
      {{"run", "--model", "--foo"},
       "a value is required for '--model <MODEL>' but none was supplied",
       k_run},
      {{"run", "--prompt"},
       "a value is required for '--prompt <PROMPT>' but none was supplied",
       k_run},
      {{"run", "--harness", "-x"},
       "a value is required for '--harness <ID>' but none was supplied",
       k_run},
      {{"run", "--schema-max-retries", "-1"},
       "a value is required for '--schema-max-retries <N>' but none was supplied",
       k_run},
      {{"run", "--schema-max-retries=-1"},
       "invalid value '-1' for '--schema-max-retries <N>': invalid digit found in string",
       k_run},
      {{"run", "--schema-max-retries", "4294967296"},
       "invalid value '4294967296' for '--schema-max-retries <N>': number too large to fit in "
       "target type",
       k_run},
      {{"run", "--timeout", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--timeout <SECS>': expected a whole number of "
       "seconds, from 0 (no timeout) to 18446744073709551615",
       k_run},
      {{"run", "--timeout", "-1"},
       "invalid value '-1' for '--timeout <SECS>': expected a whole number of seconds, from 0 "
       "(no timeout) to 18446744073709551615",
       k_run},
      {{"run", "--timeout", "--prompt", "x"},
       "a value is required for '--timeout <SECS>' but none was supplied",
       k_run},
      {{"run", "--max-parallel", ""},
       "invalid value '' for '--max-parallel <N>': cannot parse integer from empty string",
       k_run},
      {{"run", "--run-mode", "Parallel"},
       "invalid value 'Parallel' for '--run-mode <MODE>'\n  [possible values: parallel, fallback]",
       k_run},
      {{"run", "--mode", "Plan"},
       "invalid value 'Plan' for '--mode <MODE>'\n  [possible values: read-only, plan, default, "
       "edit, auto, bypass]",
       k_run},
      {{"run", "--cwd", ""}, "a value is required for '--cwd <DIR>' but none was supplied", k_run},
      {{"run", "--model", "bad\xff"}, "invalid UTF-8 was detected in one or more arguments", k_run},
      {{"run", "--all=yes"},
       "unexpected value 'yes' for '--all' found; no more were expected",
       k_run},
      {{"run", "z"}, "unexpected argument 'z' found", k_run},
      {{"run", "--bogus"}, "unexpected argument '--bogus' found", k_run},
      {{"run", "--timeout", "30", "--timeout", "40"},
       "the argument '--timeout <SECS>' cannot be used multiple times",
       k_run},
      {{"run", "--stream", "--stream"},
       "the argument '--stream' cannot be used multiple times",
       k_run},
      {{"run", "--version"}, "unexpected argument '--version' found", k_run},
  });
}

// Two options that exclude each other are named in the order typed, so `--no-history --history`
// begins with `--no-history`. A row with its options swapped needs its message swapped as well.
TEST(CliErrors, RunConflictsAndRequirements) {
  // In the last row `--all` comes first on the line, but its partner `--harness` comes last. The
  // clash counts from where its second option appears, so `--stream --no-stream`, complete at the
  // third option, is reported before `--all --harness`, complete at the fourth.
  expect_refused({
      {{"run", "--stream", "--no-stream"},
       "the argument '--stream' cannot be used with '--no-stream'",
       k_run},
      {{"run", "--no-history", "--history"},
       "the argument '--no-history' cannot be used with '--history'",
       k_run},
      {{"run", "--bypass", "--no-bypass"},
       "the argument '--bypass' cannot be used with '--no-bypass'",
       k_run},
      {{"run", "--mode", "plan", "--bypass"},
       "the argument '--mode <MODE>' cannot be used with '--bypass'",
       k_run},
      {{"run", "--config", "f", "--no-config"},
       "the argument '--config <PATH>' cannot be used with '--no-config'",
       k_run},
      {{"run", "--session", "n", "--all"},
       "the argument '--session <NAME>' cannot be used with '--all'",
       k_run},
      {{"run", "--session", "n", "--resume", "s"},
       "the argument '--session <NAME>' cannot be used with '--resume <SESSION>'",
       k_run},
      {{"run", "--all", "--harness", "x"},
       "the argument '--all' cannot be used with '--harness <ID>'",
       k_run},
      {{"run", "--system", "a", "--system-file", "f"},
       "the argument '--system <TEXT>' cannot be used with '--system-file <PATH>'",
       k_run},
      {{"run", "--print-command", "--mock-rules", "r"},
       "the argument '--print-command' cannot be used with '--mock-rules <PATH>'",
       k_run},
      {{"run", "--spy-file", "s", "--print-command"},
       "the argument '--spy-file <PATH>' cannot be used with '--print-command'",
       k_run},
      {{"run", "--fork"},
       "the following required arguments were not provided:\n  --resume <SESSION>",
       k_run},
      // The earliest clash on the line is the one reported.
      {{"run", "--all", "--stream", "--no-stream", "--harness", "x"},
       "the argument '--stream' cannot be used with '--no-stream'",
       k_run},
  });
}

// Three different refusals: a pair that contradicts itself, a value outside the command's own
// list, and an option the command does not have. `--compact` picks a JSON rendering, so it clashes
// with text alone. Repeating `--format json` is refused even though both values agree.
TEST(CliErrors, OutputFormatPair) {
  // The gate and mock rows pass an ID so that a missing argument cannot be the fault found.
  // `history watch` offers jsonl where the other listings offer json, so `json` is an invalid
  // value there, not an unknown option.
  expect_refused({
      {{"list", "--format", "text", "--compact"}, k_compact_conflict, k_list},
      {{"history", "list", "--compact", "--format", "text"}, k_compact_conflict, k_history_list},
      {{"run", "--format", "text", "--compact"}, k_compact_conflict, k_run},
      {{"interrupt", "--session", "a", "--format", "text", "--compact"},
       k_compact_conflict,
       "tallyforge interrupt [OPTIONS] --session <NAME>"},
      {{"list", "--format", "yaml"},
       "invalid value 'yaml' for '--format <FORMAT>'\n  [possible values: json, text]",
       k_list},
      {{"list", "--format", "json", "--format", "json"},
       "the argument '--format <FORMAT>' cannot be used multiple times",
       k_list},
      {{"list", "--compact", "--compact"},
       "the argument '--compact' cannot be used multiple times",
       k_list},
      {{"gate", "codex", "--format", "json"},
       "unexpected argument '--format' found",
       "tallyforge gate [OPTIONS] <ID>"},
      {{"mock", "codex", "--compact"},
       "unexpected argument '--compact' found",
       "tallyforge mock [OPTIONS] <ID>"},
      {{"init", "--config", "f"},
       "unexpected argument '--config' found",
       "tallyforge init [OPTIONS] [PATH]"},
      {{"history", "watch", "--compact"}, "unexpected argument '--compact' found", k_history_watch},
      {{"history", "watch", "--format", "json"},
       "invalid value 'json' for '--format <FORMAT>'\n  [possible values: jsonl, text]",
       k_history_watch},
  });
}

// Each row is well formed but for one value, so the message comes from the check of that value.
// Zero days has a message of its own, apart from the one for a bad digit and the one for a number
// that does not fit.
TEST(CliErrors, HistoryValueRules) {
  // The `history show` row passes `--last` so that the missing SESSION does not hide the bad date.
  // `--variant=` hands over an empty value, which the name check refuses and prints between empty
  // backticks; an empty FILE is likewise a bad value, not a missing argument.
  expect_refused({
      {{"history", "list", "--days", "0"},
       "invalid value '0' for '--days <N>': number would be zero for non-zero type",
       k_history_list},
      {{"history", "list", "--days=-3"},
       "invalid value '-3' for '--days <N>': invalid digit found in string",
       k_history_list},
      {{"history", "list", "--days", "4294967296"},
       "invalid value '4294967296' for '--days <N>': number too large to fit in target type",
       k_history_list},
      {{"history", "list", "--since", "2023-02-29"},
       "invalid value '2023-02-29' for '--since <YYYY-MM-DD>': " + k_date_reason,
       k_history_list},
      {{"history", "list", "--since", "2024-2-1"},
       "invalid value '2024-2-1' for '--since <YYYY-MM-DD>': " + k_date_reason,
       k_history_list},
      {{"history", "show", "--last", "--since", "0999-12-31"},
       "invalid value '0999-12-31' for '--since <YYYY-MM-DD>': " + k_date_reason,
       k_history_show},
      {{"history", "list", "--variant", "_x"},
       "invalid value '_x' for '--variant <NAME>': invalid harness variant name `_x`" +
           k_variant_reason,
       k_history_list},
      {{"history", "list", "--variant="},
       "invalid value '' for '--variant <NAME>': invalid harness variant name ``" +
           k_variant_reason,
       k_history_list},
      {{"history", "list", "--variant", std::string(65, 'v')},
       "invalid value '" + std::string(65, 'v') +
           "' for '--variant <NAME>': invalid harness "
           "variant name `" +
           std::string(65, 'v') + "`" + k_variant_reason,
       k_history_list},
      {{"history", "watch", "--session", "My_Run"},
       "invalid value 'My_Run' for '--session <NAME|ID>': must be a session id "
       "(`<name>-<YYYYMMDDThhmmssZ>-<pid>`, as `history list` prints it) or a session name of "
       "lowercase ASCII letters and digits joined by single dashes",
       k_history_watch},
      {{"history", "pointers", ""},
       "invalid value '' for '<FILE>': must be a non-empty string",
       "tallyforge history pointers [OPTIONS] <FILE>"},
  });
}

// The ways to choose a time span exclude one another: `--days` clashes with `--since`,
// `--all-time` and the `--after` cursor. Missing arguments are listed on an indented line of their
// own, so those messages hold a line break.
TEST(CliErrors, HistoryConflictsAndMissingArguments) {
  // In the last row `--format` stands before `list`, where `history` itself reads it and does not
  // know it; the same option after `list` is accepted. The usage line is therefore that of the
  // group, as it is for `history bogus`.
  expect_refused({
      {{"history", "list", "--since", "2024-01-01", "--days", "1"},
       "the argument '--since <YYYY-MM-DD>' cannot be used with '--days <N>'",
       k_history_list},
      {{"history", "list", "--all-time", "--days", "1"},
       "the argument '--all-time' cannot be used with '--days <N>'",
       k_history_list},
      {{"history", "show"},
       "the following required arguments were not provided:\n  <SESSION>",
       k_history_show},
      {{"history", "show", "alpha", "--last"},
       "the argument '<SESSION>' cannot be used with '--last'",
       k_history_show},
      {{"history", "show", "a", "b"}, "unexpected argument 'b' found", k_history_show},
      {{"history", "watch", "--after", "u", "--days", "1"},
       "the argument '--after <CURSOR>' cannot be used with '--days <N>'",
       k_history_watch},
      {{"history", "watch", "--since", "2024-01-01", "--all-time"},
       "the argument '--since <YYYY-MM-DD>' cannot be used with '--all-time'",
       k_history_watch},
      {{"history", "clear", "--project", "p", "--all-projects"},
       "the argument '--project <DIR>' cannot be used with '--all-projects'",
       "tallyforge history clear [OPTIONS]"},
      {{"history", "migrate", "--config", "f", "--no-config"},
       "the argument '--config <PATH>' cannot be used with '--no-config'",
       "tallyforge history migrate [OPTIONS]"},
      {{"history", "pointers"},
       "the following required arguments were not provided:\n  <FILE>",
       "tallyforge history pointers [OPTIONS] <FILE>"},
      {{"history", "pointers", "f", "--history-dir", "x"},
       "unexpected argument '--history-dir' found",
       "tallyforge history pointers [OPTIONS] <FILE>"},
      {{"history", "bogus"}, "unrecognized subcommand 'bogus'", "tallyforge history <COMMAND>"},
      {{"history", "--format", "json", "list"},
       "unexpected argument '--format' found",
       "tallyforge history <COMMAND>"},
  });
}

// The limits of `usage --timeout` are tried just outside each end, 0 and 3601. Zero is refused
// here, while for `run` it means no timeout, so the two options need separate rules and messages
// despite sharing a name.
TEST(CliErrors, OtherSubcommands) {
  // After `--` the word `run` no longer selects a subcommand and becomes an unexpected argument of
  // the root. `--version=1` is refused for its value, so the flag does not get to print the
  // version.
  expect_refused({
      {{"usage", "--timeout", "0"},
       "invalid value '0' for '--timeout <SECS>': 0 is not in 1..=3600",
       k_usage},
      {{"usage", "--timeout", "3601"},
       "invalid value '3601' for '--timeout <SECS>': 3601 is not in 1..=3600",
       k_usage},
      {{"usage", "--timeout", "1m"},
       "invalid value '1m' for '--timeout <SECS>': invalid digit found in string",
       k_usage},
      {{"usage", "--all", "--harness", "codex"},
       "the argument '--all' cannot be used with '--harness <ID>'",
       k_usage},
      {{"usage", "--exclude", "cursor", "--harness", "codex"},
       "the argument '--exclude <ID>' cannot be used with '--harness <ID>'",
       k_usage},
      {{"usage", "--config", "c", "--no-config"},
       "the argument '--config <PATH>' cannot be used with '--no-config'",
       k_usage},
      {{"interrupt"},
       "the following required arguments were not provided:\n  --session <NAME>",
       "tallyforge interrupt [OPTIONS] --session <NAME>"},
      {{"gate"},
       "the following required arguments were not provided:\n  <ID>",
       "tallyforge gate [OPTIONS] <ID>"},
      {{"mock", "--rules", "r"},
       "the following required arguments were not provided:\n  <ID>",
       "tallyforge mock [OPTIONS] <ID>"},
      {{"detect", "--all", "--harness", "x"},
       "the argument '--all' cannot be used with '--harness <ID>'",
       "tallyforge detect [OPTIONS]"},
      {{"sync", "--no-config", "--config", "c"},
       "the argument '--no-config' cannot be used with '--config <PATH>'",
       "tallyforge sync [OPTIONS]"},
      {{"mock-harness", "--anything"},
       "unexpected argument '--anything' found",
       "tallyforge mock-harness"},
      {{"bogus"}, "unrecognized subcommand 'bogus'", k_root},
      {{"--bogus"}, "unexpected argument '--bogus' found", k_root},
      {{"-x"}, "unexpected argument '-x' found", k_root},
      {{"--", "run"}, "unexpected argument 'run' found", k_root},
      {{"help", "bogus"}, "unrecognized subcommand 'bogus'", k_root},
      {{"--version=1"},
       "unexpected value '1' for '--version' found; no more were expected",
       k_root},
  });
}

}  // namespace
}  // namespace tallyforge::app
