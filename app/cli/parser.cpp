// The parser reads the words left to right, one command level at a time.
//
// A word is, in this order of tests: the literal "--" (every later word is a
// value: the trailing arguments of `run`, or positionals), a long option
// ("--name" or "--name=value"), a short option (only -h and -V exist), a
// subcommand name or `help` where the command has subcommands, and otherwise
// a positional. An option that takes a value takes the next word unless that
// word looks like an option (a "-" followed by anything); only options marked
// `hyphen_values` (`--prompt`, `--system`) take such a word. So `--model
// --foo` leaves `--model` without its value instead of sending "--foo" to a
// harness as a model name. Options marked `negative_numbers` (`--timeout`)
// take a word like "-1", so it is refused as the value it is meant to be.
//
// Value shapes and repeats are checked as each word is met, so the first
// fault on the line is the one reported. Conflicts, requirements and missing
// arguments need the whole line and are checked at the end, command by
// command. Help and version stop the parse where they appear, as long as no
// earlier word was refused.
#include "app/cli/parser.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "app/cli/help.hpp"
#include "core/support/assert.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::app {
namespace {

// A lone "-" and an empty word are not options, so both can be values. "--" does count as one, so
// `--model --` leaves `--model` without its value.
bool looks_like_option(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

// No option is named after a digit, so "-1" can only be a (refused) value.
bool looks_like_negative_number(std::string_view word) {
  // Looks only at the second character, so "-5", "-.5" and "-1x" all pass. That is enough to hand
  // the word to the option, whose own value check then gives the reason for refusing it.
  return word.size() > 1 && word[0] == '-' &&
         ((word[1] >= '0' && word[1] <= '9') || word[1] == '.');
}

// Tells whether `word` is one of the words in a list separated by single spaces, as `choices`,
// `conflicts` and `needs` are written. Whole words are compared: in "all_time days" the word
// "days" is found on the second round, while "all" is not found. A choice or an id therefore
// cannot contain a space.
bool in_word_list(std::string_view list, std::string_view word) {
  while (!list.empty()) {
    std::size_t end = list.find(' ');
    // On the last word `end` is `npos`, and `substr` then takes the whole rest of the list.
    if (list.substr(0, end) == word) return true;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return false;
}

// Rewrites a list for people: "jsonl text" with ", " becomes "jsonl, text". An empty list gives an
// empty text.
std::string join_words(std::string_view list, std::string_view separator) {
  std::string out;
  while (!list.empty()) {
    std::size_t end = list.find(' ');
    if (!out.empty()) out += separator;
    out += list.substr(0, end);
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return out;
}

// The text may come straight from the command line, for instance as an unknown option that no
// check has seen yet, so it is decoded leniently before it goes into a message.
std::string in_quotes(std::string_view text) { return "'" + support::decode_lossy(text) + "'"; }

std::string missing_value_message(const ArgSpec& arg) {
  return "a value is required for " + in_quotes(arg_display(arg)) + " but none was supplied";
}

std::string invalid_value_message(const ArgSpec& arg, std::string_view value) {
  return "invalid value " + in_quotes(value) + " for " + in_quotes(arg_display(arg));
}

std::string required_message(const std::vector<const ArgSpec*>& missing) {
  std::string message = "the following required arguments were not provided:";
  for (const ArgSpec* arg : missing) message += "\n  " + arg_display(*arg);
  return message;
}

// Nothing when `raw` is an acceptable value of `arg`, else the message.
std::optional<std::string> check_value(const ArgSpec& arg, std::string_view raw) {
  // Paths are accepted before the UTF-8 test below, because a file name may hold bytes that are
  // not valid UTF-8. An empty path, as in `--project=`, is reported as a missing value.
  if (arg.value_kind == ValueKind::path) {
    if (raw.empty()) return missing_value_message(arg);
    return std::nullopt;
  }
  if (arg.value_kind == ValueKind::path_or_empty) return std::nullopt;
  if (!support::is_valid_utf8(raw)) return "invalid UTF-8 was detected in one or more arguments";
  switch (arg.value_kind) {
    case ValueKind::text:
    case ValueKind::path:
    case ValueKind::path_or_empty:
      return std::nullopt;
    case ValueKind::choice:
      if (in_word_list(arg.choices, raw)) return std::nullopt;
      return invalid_value_message(arg, raw) +
             "\n  [possible values: " + join_words(arg.choices, ", ") + "]";
    case ValueKind::unsigned_int: {
      // The three tests run from general to special: first the text must be a number within
      // `int_max`, then not zero, then inside the range. For `--days`, "x" fails the first and "0"
      // the second, and the message carries only that one reason.
      auto number = parse_unsigned(raw, arg.int_max);
      std::string reason;
      if (!number) {
        reason = number.error();
      } else if (arg.nonzero && *number == 0) {
        reason = "number would be zero for non-zero type";
      } else if (arg.range_max != 0 && (*number < arg.range_min || *number > arg.range_max)) {
        reason = std::to_string(*number) + " is not in " + std::to_string(arg.range_min) +
                 "..=" + std::to_string(arg.range_max);
      } else {
        return std::nullopt;
      }
      return invalid_value_message(arg, raw) + ": " + reason;
    }
    case ValueKind::checked:
      // A row of this kind must set `check`, which is called here without a test for null. What it
      // returns is the reason for the refusal, and an empty result accepts the value.
      if (auto reason = arg.check(raw)) return invalid_value_message(arg, raw) + ": " + *reason;
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// Reads decimal digits with an optional leading "+". Leading zeros are allowed, while a minus
// sign, spaces and any other character are refused. The error texts are shown to the user after
// the option's name.
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  // A "+" with no digits after it is not the empty string tested above, so it needs its own
  // refusal.
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, so that `value` cannot wrap around even when `max` is the
    // largest 64-bit number. With `max` 4294967295 and `value` 429496729, a next digit 5 gives the
    // limit (4294967295 - 5) / 10 = 429496729 and passes; a digit 6 gives 429496728 and is
    // refused.
    if (value > (max - digit) / 10)
      return std::unexpected("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

// ---- ArgMatches ----------------------------------------------------------

ArgMatches::ArgMatches(const CommandSpec& command)
    : m_command(&command), m_slots(command.args.size()) {}

// The result is an index into both the command's rows and `m_slots`, which the constructor sizes
// alike, one slot per row.
std::size_t ArgMatches::index_of(std::string_view id) const {
  // A conversion looks up each of a command's hundred rows by id: the size
  // and the first letter rule out nearly every other row before a full
  // comparison is made.
  for (std::size_t i = 0; i < m_command->args.size(); ++i) {
    const std::string_view candidate = m_command->args[i].id;
    if (candidate.size() != id.size() || (!id.empty() && candidate[0] != id[0])) continue;
    if (candidate == id) return i;
  }
  // An id without a row is a mistake in a conversion and not on the command line, so it stops the
  // program instead of becoming a usage error.
  TALLYFORGE_FAIL("`" + std::string(m_command->name) + "` declares no argument `" +
                  std::string(id) + "`");
}

// True only for what was typed: an option that falls back on its default is not given.
bool ArgMatches::given(std::string_view id) const { return m_slots[index_of(id)].given; }

// Returns the first stored value, else the row's default; an empty default counts as none. Not
// meant for flags, which are marked as given without a stored value. The view points into this
// object or into the command table, so a caller that outlives the matches must copy the text, as
// `text` and `path` do.
std::optional<std::string_view> ArgMatches::value(std::string_view id) const {
  std::size_t index = index_of(id);
  if (m_slots[index].given) return m_slots[index].values.front();
  const ArgSpec& arg = m_command->args[index];
  if (!arg.default_value.empty()) return arg.default_value;
  return std::nullopt;
}

// Unlike `value`, this ignores the row's default: an option that was not typed gives an empty
// span.
std::span<const std::string> ArgMatches::values(std::string_view id) const {
  return m_slots[index_of(id)].values;
}

std::optional<std::string> ArgMatches::text(std::string_view id) const {
  if (auto found = value(id)) return std::string(*found);
  return std::nullopt;
}

std::vector<std::string> ArgMatches::texts(std::string_view id) const {
  auto found = values(id);
  return {found.begin(), found.end()};
}

std::optional<std::filesystem::path> ArgMatches::path(std::string_view id) const {
  if (auto found = value(id)) return std::filesystem::path(*found);
  return std::nullopt;
}

std::vector<std::filesystem::path> ArgMatches::paths(std::string_view id) const {
  std::vector<std::filesystem::path> out;
  for (const std::string& value : values(id)) out.emplace_back(value);
  return out;
}

std::optional<std::uint64_t> ArgMatches::number(std::string_view id) const {
  auto found = value(id);
  if (!found) return std::nullopt;
  // Reads the text again with the same `int_max` that `check_value` used, so a typed number cannot
  // fail now. A default is not checked during parsing, so one that is not a number would be caught
  // here.
  auto number = parse_unsigned(*found, m_command->args[index_of(id)].int_max);
  if (!number) TALLYFORGE_FAIL("a checked number of `" + std::string(id) + "` no longer reads");
  return *number;
}

// For options that a conversion cannot do without. Where the row is required or has a default, the
// error is not reached; where it is, the caller gets a usage error to report and the program goes
// on.
std::expected<std::string, UsageError> ArgMatches::required_text(std::string_view id) const {
  if (auto found = text(id)) return std::move(*found);
  return std::unexpected(
      UsageError{"the following required argument was not provided: " + std::string(id)});
}

std::expected<std::uint64_t, UsageError> ArgMatches::required_number(std::string_view id) const {
  if (auto found = number(id)) return *found;
  return std::unexpected(
      UsageError{"the following required argument was not provided: " + std::string(id)});
}

// ---- ArgParser -----------------------------------------------------------

class ArgParser {
 public:
  // The chain starts with the root command, so `current` has an answer before any word is read.
  ArgParser(const CommandSpec& root, std::span<const std::string_view> args, std::size_t help_width)
      : m_args(args), m_chain{&root}, m_help_width(help_width) {}

  std::expected<ArgMatches, CliExit> run(ArgMatches& root);

 private:
  using Step = std::optional<CliExit>;  // set: stop parsing with this exit

  // `i` is a reference because an option may also consume the following word.
  Step long_option(ArgMatches& matches, std::size_t& i);
  Step short_option(std::string_view word);
  // `matches` is a reference to the pointer, so that the step can move `run` on to the
  // subcommand's own matches.
  Step command_word(ArgMatches*& matches, std::size_t i, std::size_t& command_start);
  Step help_subcommand(std::size_t i);
  Step bare_value(ArgMatches& matches, std::string_view word, std::size_t i, bool after_dashes);
  Step store(ArgMatches& matches, std::size_t index, std::string_view raw, std::size_t i);
  Step validate(const ArgMatches& matches);

  // A refused command line leaves with status 2, while help and version that were asked for leave
  // with 0. The chain is passed along so that the message can be rendered for the command reached
  // so far.
  CliExit error(std::string_view message) const { return {2, render_error(m_chain, message)}; }
  CliExit version_exit() const {
    return {0, std::string(current().name) + " " + std::string(current().version) + "\n"};
  }
  CliExit help_exit(int status, bool long_form) const {
    return {status, render_help(m_chain, long_form, m_help_width)};
  }
  const CommandSpec& current() const { return *m_chain.back(); }

  std::span<const std::string_view> m_args;
  // The commands from the root to the one now being parsed. It is never empty, which `current`
  // relies on.
  std::vector<const CommandSpec*> m_chain;
  std::size_t m_help_width;
};

ArgParser::Step ArgParser::long_option(ArgMatches& matches, std::size_t& i) {
  std::string_view word = m_args[i];
  std::string_view name = word.substr(2);
  std::optional<std::string_view> attached;
  // Splits at the first "=", so `--label=KEY=VALUE` is the option `label` with the value
  // "KEY=VALUE". `--format=` has an attached but empty value, which differs from having none.
  if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
    attached = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  // These two names are tested before the table, so a row called `help` would never be reached.
  // `--version` exists only where the command has a version text; elsewhere it is looked up like
  // any other name.
  bool help = name == "help";
  bool version = name == "version" && !current().version.empty();
  if (help || version) {
    if (attached) {
      return error("unexpected value " + in_quotes(*attached) + " for " +
                   in_quotes("--" + std::string(name)) + " found; no more were expected");
    }
    return help ? help_exit(0, true) : version_exit();
  }

  const auto& args = current().args;
  std::size_t index = 0;
  // Rows without a long name must be skipped explicitly. The word "--=x" has an empty name, which
  // would otherwise match the first positional row.
  while (index < args.size() && (args[index].long_name.empty() || args[index].long_name != name)) {
    ++index;
  }
  if (index == args.size()) return error("unexpected argument " + in_quotes(word) + " found");

  const ArgSpec& arg = args[index];
  // `given` is set by the first occurrence, so a second one of any kind but `repeated` is refused
  // before its value is looked at.
  if (matches.m_slots[index].given && arg.kind != ArgKind::repeated) {
    return error("the argument " + in_quotes(arg_display(arg)) + " cannot be used multiple times");
  }
  if (arg.kind == ArgKind::flag) {
    if (attached) {
      return error("unexpected value " + in_quotes(*attached) + " for " +
                   in_quotes(arg_display(arg)) + " found; no more were expected");
    }
    // A flag takes no value, so `values` stays empty; only the mark and the position are set.
    auto& slot = matches.m_slots[index];
    slot.given = true;
    slot.position = i;
    return std::nullopt;
  }
  // Saved before `i` may move on to the value, so the position recorded for conflicts is that of
  // the option itself.
  std::size_t position = i;
  std::string_view raw;
  if (attached) {
    // An attached value skips the test of its first character, so `--model=--foo` does pass
    // "--foo" as the value, where the form with a space is refused.
    raw = *attached;
  } else {
    const bool takes_next = i + 1 < m_args.size() &&
                            (arg.hyphen_values || !looks_like_option(m_args[i + 1]) ||
                             (arg.negative_numbers && looks_like_negative_number(m_args[i + 1])));
    if (!takes_next) {
      return error(missing_value_message(arg));
    }
    // Moves `i` onto the value, so that the loop in `run` does not read the same word again.
    raw = m_args[++i];
  }
  return store(matches, index, raw, position);
}

// Compares whole words: short options cannot be joined, so "-hV" is an unexpected argument. `-h`
// shows the short help, while `--help` shows the long one.
ArgParser::Step ArgParser::short_option(std::string_view word) {
  if (word == "-h") return help_exit(0, false);
  if (word == "-V" && !current().version.empty()) return version_exit();
  return error("unexpected argument " + in_quotes(word) + " found");
}

// Walks down the command tree by the names after `help`, so `help history list` ends at `list` and
// shows its long help, and `help` alone shows that of the current command. Each path returns an
// exit, so the chain may grow here without matching levels of `ArgMatches`.
ArgParser::Step ArgParser::help_subcommand(std::size_t i) {
  for (std::size_t j = i + 1; j < m_args.size(); ++j) {
    std::string_view word = m_args[j];
    if (looks_like_option(word)) return error("unexpected argument " + in_quotes(word) + " found");
    const CommandSpec* next = nullptr;
    for (const CommandSpec* sub : current().subcommands) {
      if (sub->name == word) next = sub;
    }
    if (next == nullptr) return error("unrecognized subcommand " + in_quotes(word));
    m_chain.push_back(next);
  }
  return help_exit(0, true);
}

ArgParser::Step ArgParser::command_word(ArgMatches*& matches, std::size_t i,
                                        std::size_t& command_start) {
  std::string_view word = m_args[i];
  // Tested before the table, so a subcommand that was itself named `help` could not be reached.
  if (word == "help") return help_subcommand(i);
  for (const CommandSpec* sub : current().subcommands) {
    if (sub->name != word) continue;
    // Each level owns the one below it. The child lives on the heap, so the pointers that `run`
    // keeps to the levels stay valid while parsing goes on.
    matches->m_subcommand = std::make_unique<ArgMatches>(*sub);
    matches = matches->m_subcommand.get();
    m_chain.push_back(sub);
    // Remembers where the words of this command begin, so that `run` can tell a bare command name
    // from one followed by something.
    command_start = i + 1;
    return std::nullopt;
  }
  return error("unrecognized subcommand " + in_quotes(word));
}

// Gives the word to the first row that can take it, so the order of the rows is the order of the
// positionals on the line. A positional closes after one value: in `gate a b`, "a" becomes the
// harness and "b" is refused. A trailing row stays open after "--" and would take the words from
// there on, so positionals have to stand before it.
ArgParser::Step ArgParser::bare_value(ArgMatches& matches, std::string_view word, std::size_t i,
                                      bool after_dashes) {
  const auto& args = current().args;
  for (std::size_t index = 0; index < args.size(); ++index) {
    const ArgSpec& arg = args[index];
    bool open_positional = arg.kind == ArgKind::positional && !matches.m_slots[index].given;
    bool trailing = arg.kind == ArgKind::trailing && after_dashes;
    if (open_positional || trailing) return store(matches, index, word, i);
  }
  return error("unexpected argument " + in_quotes(word) + " found");
}

ArgParser::Step ArgParser::store(ArgMatches& matches, std::size_t index, std::string_view raw,
                                 std::size_t i) {
  const ArgSpec& arg = current().args[index];
  // The value is checked as a whole, before any split at commas and before the slot changes.
  if (auto message = check_value(arg, raw)) return error(*message);
  auto& slot = matches.m_slots[index];
  // A repeated option keeps the position of its first occurrence, which is the one used when
  // conflicts are ordered.
  if (!slot.given) slot.position = i;
  slot.given = true;
  if (!arg.comma_split) {
    slot.values.emplace_back(raw);
    return std::nullopt;
  }
  // Empty pieces are kept: "a,,b" gives "a", "" and "b", and "a," gives "a" and "". Even an empty
  // text stores one value, so a slot filled here has the first value that `value` returns.
  while (true) {
    std::size_t comma = raw.find(',');
    slot.values.emplace_back(raw.substr(0, comma));
    if (comma == std::string_view::npos) break;
    raw.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

// Checks one command level in a fixed order: conflicts, then what the given options need, then
// required arguments. The first group with a fault is the only one reported.
ArgParser::Step ArgParser::validate(const ArgMatches& matches) {
  const auto& args = matches.command().args;
  const auto& slots = matches.m_slots;
  // Looks at both lists, so it is enough for one of the two rows to name the other. `--since`
  // names `days`, while the `--days` row names nothing, and the pair still clashes.
  auto conflict = [&](std::size_t a, std::size_t b) {
    return in_word_list(args[a].conflicts, args[b].id) ||
           in_word_list(args[b].conflicts, args[a].id);
  };
  // A command line names a handful of a command's hundred arguments, so the
  // pairs are taken among those given only.
  std::vector<std::size_t> given;
  for (std::size_t a = 0; a < args.size(); ++a) {
    if (slots[a].given) given.push_back(a);
  }
  // Report the pair whose later member comes first on the command line.
  std::optional<std::pair<std::size_t, std::size_t>> clash;
  for (std::size_t a : given) {
    for (std::size_t b : given) {
      // Keeps the pairs in which `a` was typed before `b`. It also drops an argument paired with
      // itself, since the positions are then equal.
      if (slots[a].position >= slots[b].position) continue;
      if (!conflict(a, b)) continue;
      // In `--days 3 --since 2024-01-02 --all-time` all three pairs clash. The pair of `--days`
      // and `--since` wins, since its later member comes before `--all-time`. When two pairs share
      // the later member, the one whose first member was typed earlier is taken.
      bool sooner = !clash || slots[b].position < slots[clash->second].position ||
                    (b == clash->second && slots[a].position < slots[clash->first].position);
      if (sooner) clash = std::pair{a, b};
    }
  }
  if (clash) {
    return error("the argument " + in_quotes(arg_display(args[clash->first])) +
                 " cannot be used with " + in_quotes(arg_display(args[clash->second])));
  }

  std::vector<const ArgSpec*> missing;
  // Each id in `needs` has to be typed, not just one of them, and a default does not count. The
  // missing ones are collected so that one message names them together.
  for (std::size_t a : given) {
    if (args[a].needs.empty()) continue;
    for (std::size_t b = 0; b < args.size(); ++b) {
      if (!slots[b].given && in_word_list(args[a].needs, args[b].id)) missing.push_back(&args[b]);
    }
  }
  if (!missing.empty()) return error(required_message(missing));

  // `missing` is empty at this point, because the group above returns when it finds something.
  // `required_unless` has an effect only on rows that are also `required`, and it must name an id
  // of the same command.
  for (const ArgSpec& arg : args) {
    if (!arg.required || matches.given(arg.id)) continue;
    if (!arg.required_unless.empty() && matches.given(arg.required_unless)) continue;
    missing.push_back(&arg);
  }
  if (!missing.empty()) return error(required_message(missing));
  return std::nullopt;
}

std::expected<ArgMatches, CliExit> ArgParser::run(ArgMatches& root) {
  ArgMatches* matches = &root;
  // The levels entered so far, from the root down, kept for the checks that need the whole line.
  std::vector<const ArgMatches*> levels{&root};
  std::size_t command_start = 0;
  bool after_dashes = false;
  for (std::size_t i = 0; i < m_args.size(); ++i) {
    std::string_view word = m_args[i];
    Step step;
    // Tested first, because after "--" even words such as "--help" or a second "--" are plain
    // values. Nothing switches this off again.
    if (after_dashes) {
      step = bare_value(*matches, word, i, true);
    } else if (word == "--") {
      after_dashes = true;
    } else if (word.starts_with("--")) {
      step = long_option(*matches, i);
    } else if (looks_like_option(word)) {
      step = short_option(word);
    } else if (!current().subcommands.empty()) {
      step = command_word(matches, i, command_start);
      // `command_word` has moved `matches` down to the new level, which is then noted once.
      if (!step && levels.back() != matches) levels.push_back(matches);
    } else {
      step = bare_value(*matches, word, i, false);
    }
    if (step) return std::unexpected(std::move(*step));
  }

  if (!current().subcommands.empty() && matches->subcommand() == nullptr) {
    // True when nothing follows the last command name, or when the line is empty (0 equals 0). The
    // user then gets the short help, but with status 2, since nothing was run. With options after
    // the name, as in a line that stops before its subcommand, a message listing the choices is
    // given instead.
    if (command_start == m_args.size()) {
      return std::unexpected(help_exit(2, false));
    }
    std::string names;
    for (const CommandSpec* sub : current().subcommands) names += std::string(sub->name) + ", ";
    std::string path;
    for (const CommandSpec* command : m_chain)
      path += (path.empty() ? "" : " ") + std::string(command->name);
    return std::unexpected(error("'" + path + "' requires a subcommand but one was not provided\n" +
                                 "  [subcommands: " + names + "help]"));
  }
  // Checked from the root down, so a fault in the options of an outer command is reported before
  // one in its subcommand.
  for (const ArgMatches* level : levels) {
    if (Step step = validate(*level)) return std::unexpected(std::move(*step));
  }
  // The explicit move is needed because `root` is a reference, and the matches own their
  // subcommand level and so are handed over, not copied.
  return std::move(root);
}

// `args` must not include the program's own name: the first word is already read as an option or a
// command. `root` has to outlive the returned matches, which keep a pointer to its table.
std::expected<ArgMatches, CliExit> parse_command_line(const CommandSpec& root,
                                                      std::span<const std::string_view> args,
                                                      std::size_t help_width) {
  ArgMatches matches(root);
  ArgParser parser(root, args, help_width);
  return parser.run(matches);
}

// Reports a fault found after parsing, when a conversion or the command itself refuses a value, in
// the same form and with the same status 2 as the parser. The parser and its chain are gone by
// then, so the chain is rebuilt by following the subcommand levels down from the root.
CliExit usage_error_exit(const CommandSpec& root, const ArgMatches& matches,
                         const UsageError& error) {
  std::vector<const CommandSpec*> chain{&root};
  for (const ArgMatches* level = matches.subcommand(); level != nullptr;
       level = level->subcommand()) {
    chain.push_back(&level->command());
  }
  return {2, render_error(chain, error.message)};
}

}  // namespace tallyforge::app
