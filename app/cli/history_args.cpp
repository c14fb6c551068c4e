/*
 * Declares the `history` command tree and converts its matches into a HistoryArgs holding one
 * subcommand's record. The tables for `clear`, `migrate`, `reindex` and `pointers` are built here,
 * largely from argument specs shared with other commands, and joined with the `list`, `show` and
 * `watch` commands defined elsewhere. After parsing, history_args_from_matches selects a converter
 * by subcommand name, and that converter reads values by argument id. Table ids and lookup strings
 * must therefore agree.
 */
#include "app/cli/history_args.hpp"

#include "app/cli/history_shared_args.hpp"
#include "app/cli/shared_args.hpp"
#include "core/support/try.hpp"

namespace tallyforge::app {
namespace {

// The shared specs get help text worded for deletion. The id "yes" is the string
// clear_args_from_matches looks up, so the two must change together.
constexpr ArgSpec k_clear_args[] = {
    with_help(k_project_arg,
              "The project whose sessions to delete; defaults to the current directory. Ignored "
              "when --all-projects is given"),
    with_help(k_all_projects_arg, "Delete sessions across every project"),
    {.id = "yes",
     .long_name = "yes",
     .help = "Actually delete. Without it, `clear` only reports what it would remove"},
    with_help(k_history_dir_arg,
              "History directory to operate on (default: config `history_dir`, "
              "TALLYFORGE_HISTORY_DIR, else the platform state dir)"),
    k_config_arg,
    k_no_config_arg,
    k_format_arg,
    k_compact_arg,
};

// Holds the same arguments as k_reindex_args apart from the help of the history directory. One
// template converts both commands, so an option it reads has to be present in both tables.
constexpr ArgSpec k_migrate_args[] = {
    with_help(k_history_dir_arg,
              "History directory to migrate (default: config `history_dir`, "
              "TALLYFORGE_HISTORY_DIR, else the platform state dir)"),
    k_config_arg,
    k_no_config_arg,
    k_format_arg,
    k_compact_arg,
};

constexpr ArgSpec k_reindex_args[] = {
    with_help(k_history_dir_arg,
              "History directory to reindex (default: config `history_dir`, "
              "TALLYFORGE_HISTORY_DIR, else the platform state dir)"),
    k_config_arg,
    k_no_config_arg,
    k_format_arg,
    k_compact_arg,
};

// Returns the refusal reason, or nullopt to accept the value. Only the length is tested, so a
// single space passes. This check is what keeps HistoryPointersArgs::file from being empty.
std::optional<std::string> check_non_empty(std::string_view text) {
  if (text.empty()) return std::string(k_empty_string_error);
  return std::nullopt;
}

// FILE is required with no alternative, so usage shows it as "<FILE>" rather than "[FILE]". There
// are no store or config options here, because the file to read is named directly.
constexpr ArgSpec k_pointers_args[] = {
    {.id = "file",
     .value_name = "FILE",
     .kind = ArgKind::positional,
     .value_kind = ValueKind::checked,
     .help = "The pointer file to read",
     .required = true,
     .check = check_non_empty},
    k_format_arg,
    k_compact_arg,
};

constinit const CommandSpec k_clear_command{
    .name = "clear",
    .about =
        "Delete recorded sessions. Reports (`--format json` for the contract) what it WOULD "
        "remove and removes nothing unless --yes is given (so it is safe to run "
        "non-interactively first)",
    .args = k_clear_args,
};

constinit const CommandSpec k_migrate_command{
    .name = "migrate",
    .about =
        "Rewrite legacy 0.1/0.2/0.3 whole-record stores into the event-sourced 1.0 line "
        "format; reports each file rewritten (`--format json` for the contract). It writes "
        "session files only — `history reindex` indexes what it migrated",
    .args = k_migrate_args,
};

constinit const CommandSpec k_reindex_command{
    .name = "reindex",
    .about =
        "Index every session line the dated index lacks: read every session file in the "
        "store and append one entry for each run or event line its date's segment does not "
        "hold yet. Idempotent and append-only — it never rewrites a segment, a legacy index "
        "file or a session file — and is never run implicitly. Reports what it added to each "
        "segment and names every file it could not read (`--format json` for the contract)",
    .args = k_reindex_args,
};

// Code spans may run across these adjacent literals, which are joined into one string before
// plain_text looks for the closing backtick. A piece that breaks between words must therefore keep
// its space, as "--history-dir " does.
constinit const CommandSpec k_pointers_command{
    .name = "pointers",
    .about =
        "Read a run's pointer file (`run --history-pointer-file`): one line per harness run "
        "begun with history on, naming its session's store, project, session id and file. "
        "`tallyforge history show <history_session> --project <project> --history-dir "
        "<history_dir>` opens a line's session file by name, for a run of any age; `history "
        "show <history-id>` finds a run the dated index holds. A missing file reads as "
        "empty; a torn or foreign line is counted as skipped, never an error",
    .args = k_pointers_args,
};

// Help shows the subcommands in this order. Each entry needs a matching name branch in
// history_args_from_matches.
constinit const CommandSpec* const k_history_subcommands[] = {
    &k_history_list_command, &k_history_show_command, &k_history_watch_command, &k_clear_command,
    &k_migrate_command,      &k_reindex_command,      &k_pointers_command,
};

// Copies both `project` and `all_projects` as given; the rule that the second overrides the first
// is not applied here, so code using the record has to apply it. An error from the output format
// returns early and discards the partly filled record.
std::expected<HistoryClearArgs, UsageError> clear_args_from_matches(const ArgMatches& matches) {
  HistoryClearArgs args;
  args.project = matches.path("project");
  args.all_projects = matches.flag("all_projects");
  args.yes = matches.flag("yes");
  args.history_dir = matches.path("history_dir");
  args.config = matches.paths("config");
  args.no_config = matches.flag("no_config");
  TRY_ASSIGN(args.format, output_format_from_matches(matches));
  return args;
}

// Serves HistoryMigrateArgs and HistoryReindexArgs, which inherit the same fields but stay
// distinct types. That distinction lets the HistoryCommand variant tell which of the two commands
// was chosen.
template <class Args>
std::expected<Args, UsageError> store_args_from_matches(const ArgMatches& matches) {
  Args args;
  args.history_dir = matches.path("history_dir");
  args.config = matches.paths("config");
  args.no_config = matches.flag("no_config");
  TRY_ASSIGN(args.format, output_format_from_matches(matches));
  return args;
}

std::expected<HistoryPointersArgs, UsageError> pointers_args_from_matches(
    const ArgMatches& matches) {
  HistoryPointersArgs args;
  // The file comes first, so if both values were in error, the one reported would be the file's.
  TRY_ASSIGN(args.file, matches.required_text("file"));
  TRY_ASSIGN(args.format, output_format_from_matches(matches));
  return args;
}

}  // namespace

// Since it has subcommands, its usage line ends in "<COMMAND>" instead of listing options.
constinit const CommandSpec k_history_command{
    .name = "history",
    .about =
        "View and manage the standardized run history recorded by `run --history`. Every "
        "subcommand but `watch` prints a human-readable view by default; pass `--format json` "
        "for the programmatic contract",
    .subcommands = k_history_subcommands,
};

std::expected<HistoryArgs, UsageError> history_args_from_matches(const ArgMatches& matches) {
  // `matches` belongs to `history` itself, so this goes one level down: `history clear --yes`
  // yields the matches of `clear`, where the flag is found.
  const ArgMatches* sub = matches.subcommand();
  if (sub == nullptr) {
    return std::unexpected(UsageError{"a subcommand is required but one was not provided"});
  }
  std::string_view name = sub->command().name;
  if (name == "list") return as_part_of<HistoryArgs>(history_list_args_from_matches(*sub));
  if (name == "show") return as_part_of<HistoryArgs>(history_show_args_from_matches(*sub));
  if (name == "watch") return as_part_of<HistoryArgs>(history_watch_args_from_matches(*sub));
  if (name == "clear") return as_part_of<HistoryArgs>(clear_args_from_matches(*sub));
  // The record type must be named explicitly, because the template's only parameter is the matches
  // and nothing there lets the compiler deduce it.
  if (name == "migrate")
    return as_part_of<HistoryArgs>(store_args_from_matches<HistoryMigrateArgs>(*sub));
  if (name == "reindex")
    return as_part_of<HistoryArgs>(store_args_from_matches<HistoryReindexArgs>(*sub));
  if (name == "pointers") return as_part_of<HistoryArgs>(pointers_args_from_matches(*sub));
  // Reached when a name in k_history_subcommands has no branch above, so a forgotten branch shows
  // up as a usage error rather than as a wrong record.
  return std::unexpected(
      UsageError{"the subcommand '" + std::string(name) + "' wasn't recognized"});
}

}  // namespace tallyforge::app
