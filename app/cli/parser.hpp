// The command-line parser: a small table-driven engine of our own.
//
// Each command is a static `CommandSpec` with a table of `ArgSpec` rows;
// nothing is built at run time. The engine matches an argument vector
// against the tree of commands and gives the `ArgMatches` of the chosen
// command path, or a `CliExit` when the command line asked for help or the
// version (status 0, printed on standard output) or was refused (status 2,
// printed on standard error in the error form: the message, the usage line
// of the innermost command being parsed and a hint to its `--help`).
//
// The engine checks the shape of every value as it meets it (UTF-8 text,
// non-empty paths, fixed value sets, integer limits, value checks of other
// modules); conflicts, requirements and missing arguments are checked once
// the whole line is read. It prints nothing and never exits: the start
// routine prints a `CliExit`. Options have long names only; the engine adds
// `-h`/`--help` to every command, `-V`/`--version` where a version is set,
// and a `help` subcommand to every command that has subcommands.
//
// Everything here is read-only after start-up and safe to share.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallyforge::app {

enum class ArgKind : std::uint8_t {
  flag,        // --name, no value, at most once
  single,      // --name VALUE, at most once
  repeated,    // --name VALUE, any number of times, values kept in order
  positional,  // one bare word
  trailing,    // every word after a literal "--"
};

enum class ValueKind : std::uint8_t {
  text,           // valid UTF-8, may be empty
  path,           // the operating system's bytes, not empty
  path_or_empty,  // the operating system's bytes; empty asks for the default
  choice,         // one of `choices`, exactly
  unsigned_int,   // decimal digits with an optional leading "+", within the limits
  checked,        // valid UTF-8 that `check` accepts
};

// A value check of another module: nothing when the text is accepted, else
// the reason shown after "invalid value '...' for '...': ".
using ValueCheck = std::optional<std::string> (*)(std::string_view text);

struct ArgSpec {
  std::string_view id = {};          // key in the matches, e.g. "prompt_file"
  std::string_view long_name = {};   // without the dashes; empty for positionals
  std::string_view value_name = {};  // e.g. "PATH"; empty for flags
  ArgKind kind = ArgKind::flag;
  ValueKind value_kind = ValueKind::text;
  std::string_view help = {};
  std::string_view long_help = {};        // shown by --help; empty: `help`
  std::string_view choices = {};          // space-separated tokens, in help order
  std::string_view default_value = {};    // supplied when absent, shown in the help
  std::string_view conflicts = {};        // space-separated ids, either order refused
  std::string_view needs = {};            // space-separated ids this one requires
  std::string_view required_unless = {};  // id whose presence lifts `required`
  bool required = false;
  bool comma_split = false;       // each value also splits at ","
  bool hyphen_values = false;     // takes a next word beginning with "-" as its value
  bool negative_numbers = false;  // takes a next word like "-1" or "-.5" as its value
  std::uint64_t int_max = 0;      // the integer type's largest value
  std::uint64_t range_min = 0;    // a narrower accepted range, when range_max != 0
  std::uint64_t range_max = 0;
  bool nonzero = false;  // 0 refused as "number would be zero for non-zero type"
  ValueCheck check = nullptr;
};

// An environment variable a command reads, as its help lists it.
struct EnvironmentHelp {
  std::string_view name = {};
  std::string_view text = {};
};

struct CommandSpec {
  std::string_view name = {};
  std::string_view about = {};
  std::string_view long_about = {};  // shown by --help; empty: `about`
  std::span<const ArgSpec> args = {};
  std::span<const CommandSpec* const> subcommands = {};
  std::string_view version = {};  // non-empty: -V/--version print "name version"
  std::span<const EnvironmentHelp> environment = {};  // listed after the options
};

// A usage error found after parsing, by a record's conversion. Rendered by
// `usage_error_exit` against the innermost matched command.
struct UsageError {
  std::string message;
};

// What the command line asked for instead of a subcommand to run. Status 0
// texts go to standard output, others to standard error.
struct CliExit {
  int status = 0;
  std::string text;
};

// The arguments matched for one command, and the matches of its chosen
// subcommand, if any. Lookups by an id the command does not declare are a
// programming error and abort with a fixed text.
class ArgMatches {
 public:
  explicit ArgMatches(const CommandSpec& command);

  const CommandSpec& command() const { return *m_command; }
  const ArgMatches* subcommand() const { return m_subcommand.get(); }

  // True when the argument was given on the command line.
  bool given(std::string_view id) const;
  // The value given, else the declared default, else none.
  std::optional<std::string_view> value(std::string_view id) const;
  // Every value given, in command-line order, comma-split where declared.
  std::span<const std::string> values(std::string_view id) const;

  // Typed readings for the record conversions.
  bool flag(std::string_view id) const { return given(id); }
  std::optional<std::string> text(std::string_view id) const;
  std::vector<std::string> texts(std::string_view id) const;
  std::optional<std::filesystem::path> path(std::string_view id) const;
  std::vector<std::filesystem::path> paths(std::string_view id) const;
  // An unsigned_int argument, already checked against its limits.
  std::optional<std::uint64_t> number(std::string_view id) const;
  // A value the parser always has (required, or with a default); its absence
  // is the usage error "the following required argument was not provided: id".
  std::expected<std::string, UsageError> required_text(std::string_view id) const;
  std::expected<std::uint64_t, UsageError> required_number(std::string_view id) const;

 private:
  friend class ArgParser;
  struct Slot {
    std::vector<std::string> values;
    std::size_t position = 0;  // index of the first occurrence in argv
    bool given = false;
  };
  std::size_t index_of(std::string_view id) const;

  const CommandSpec* m_command;
  std::vector<Slot> m_slots;
  std::unique_ptr<ArgMatches> m_subcommand;
};

// Matches `args` (the words after the program name) against `root`. Help
// asked for is laid out `help_width` columns wide.
std::expected<ArgMatches, CliExit> parse_command_line(const CommandSpec& root,
                                                      std::span<const std::string_view> args,
                                                      std::size_t help_width);

// Renders a conversion's usage error against the innermost command of
// `matches`, exit status 2.
CliExit usage_error_exit(const CommandSpec& root, const ArgMatches& matches,
                         const UsageError& error);

// A record conversion's result as the larger value that holds it: one
// alternative of a variant, or the only member of an enclosing record.
template <class Whole, class Part>
std::expected<Whole, UsageError> as_part_of(std::expected<Part, UsageError> part) {
  if (!part) return std::unexpected(std::move(part.error()));
  return Whole{std::move(*part)};
}

// The standard reading of an unsigned decimal integer: digits with one
// optional leading "+", at most `max`. Errors are the standard texts ("cannot
// parse integer from empty string", "invalid digit found in string", "number
// too large to fit in target type").
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max);

}  // namespace tallyforge::app
