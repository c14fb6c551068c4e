/*
 * Declares the option tables of the three reading subcommands and turns a parsed line into one
 * plain record per command. The parser walks a table to accept, check and store words; after that
 * a conversion asks the stored matches for each option by its id and fills the record. The ids are
 * therefore the link between the two halves, and a conversion may ask only for ids that its own
 * command's table declares. `list` and `show` fill their common fields through one template, while
 * `watch` fills its own because its output format is of another type. Session selectors are read
 * twice, once to refuse bad text and once to keep the result.
 */
#include "app/cli/history_view_args.hpp"

#include "app/cli/history_shared_args.hpp"
#include "app/cli/shared_args.hpp"
#include "core/support/assert.hpp"
#include "core/support/try.hpp"

namespace tallyforge::app {
namespace {

// Shared by `list` and `show`; `watch` words its own, since it follows the directory instead of
// reading it once.
constexpr std::string_view k_history_dir_read_help =
    "History directory to read (default: config `history_dir`, TALLYFORGE_HISTORY_DIR, else the "
    "platform state dir)";

// `read_scope` looks up each scope option here by id, and `index_of` stops the program on an id
// that has no row. A row removed from this table must also go from the conversion.
constexpr ArgSpec k_list_args[] = {
    with_help(k_variant_arg, "List only sessions containing this variant name"),
    with_help(k_project_arg,
              "The project whose sessions to list (its history subdir); defaults to the current "
              "directory. Ignored when --all-projects is given"),
    with_help(k_all_projects_arg, "List sessions across every project, not just one"),
    with_help(k_since_arg,
              "List sessions with runs indexed on or after this UTC date, instead of the last 7 "
              "UTC days"),
    with_help(k_all_time_arg,
              "List from every dated index segment, plus the legacy index an older tallyforge "
              "kept, instead of the last 7 UTC days"),
    with_help(k_days_arg,
              "List sessions with runs indexed in the last N UTC days, today included, instead of "
              "the last 7"),
    with_help(k_history_dir_arg, k_history_dir_read_help),
    k_format_arg,
    k_compact_arg,
    k_config_arg,
    k_no_config_arg,
};

// The `session` row combines three rules. `show` alone is refused because the row is required,
// `show --last` passes through `required_unless`, and `show NAME --last` is refused through
// `conflicts`. `required` has to stay true, because `validate` skips rows without it before it
// looks at `required_unless`.
constexpr ArgSpec k_show_args[] = {
    {.id = "session",
     .value_name = "SESSION",
     .kind = ArgKind::positional,
     .help = "The session id or name to show, or one record's history id (a UUID). Optional with "
             "--last (the newest session)",
     .conflicts = "last",
     .required_unless = "last",
     .required = true},
    {.id = "last",
     .long_name = "last",
     .help = "Show the most recent session (in the selected project scope) instead of naming "
             "one"},
    {.id = "all",
     .long_name = "all",
     .help = "When the name matches more than one session, show all of them (records "
             "concatenated, newest first) rather than just the newest"},
    with_help(k_project_arg,
              "The project scope for resolving the session; defaults to the current directory. "
              "Ignored when --all-projects is given"),
    with_help(k_all_projects_arg, "Resolve the session across every project, not just one"),
    with_help(k_since_arg,
              "Resolve a session name or --last among runs indexed on or after this UTC date, "
              "instead of the last 7 UTC days"),
    with_help(k_all_time_arg,
              "Resolve across every dated index segment plus the legacy index an older tallyforge "
              "kept — which also finds a <history-id> the dated index does not hold"),
    with_help(k_days_arg,
              "Resolve a session name or --last among runs indexed in the last N UTC days, today "
              "included, instead of the last 7"),
    with_help(k_history_dir_arg, k_history_dir_read_help),
    k_format_arg,
    k_compact_arg,
    k_config_arg,
    k_no_config_arg,
};

// Gives the parser the reason for a refusal and drops a selector that reads well;
// `history_watch_args_from_matches` reads the text again to keep it.
std::optional<std::string> check_session_ref(std::string_view text) {
  if (auto selector = domain::parse_session_ref(text); !selector) return selector.error().message();
  return std::nullopt;
}

// `--after` excludes the three options that choose a starting day, since a cursor is itself a
// starting point. Naming them on this one row is enough, because `validate` looks at the conflict
// lists of both options. `format` has its own row in place of `k_format_arg`, as `watch` accepts
// only `jsonl` and `text`.
constexpr ArgSpec k_watch_args[] = {
    {.id = "events",
     .long_name = "events",
     .help = "Stream action event lines as they arrive, in addition to closing records"},
    {.id = "after",
     .long_name = "after",
     .value_name = "CURSOR",
     .kind = ArgKind::single,
     .help = "Resume strictly after this history record UUID, without duplicating it",
     .conflicts = "since all_time days"},
    with_help(k_since_arg, "Start from this UTC date's index segments rather than today's"),
    with_help(k_all_time_arg,
              "Start from the first record the index holds: every dated segment, and the legacy "
              "index an older tallyforge kept"),
    with_help(k_days_arg,
              "Start from the beginning of the last N UTC days, today included (`--days 1` is "
              "today, the default start)"),
    {.id = "label",
     .long_name = "label",
     .value_name = "KEY=VALUE",
     .kind = ArgKind::repeated,
     .help = "Emit only records carrying this exact KEY=VALUE label (repeatable; all filters must "
             "match)"},
    with_help(k_variant_arg, "Emit only records from this variant name"),
    {.id = "session",
     .long_name = "session",
     .value_name = "NAME|ID",
     .kind = ArgKind::single,
     .value_kind = ValueKind::checked,
     .help = "Follow only this session: its id (as `history list` prints it), or its name — the "
             "newest session so named whose labels match every `--label`, including one still "
             "running, or the first to appear if none exists yet",
     .check = check_session_ref},
    with_help(k_project_arg, "Follow records for this project; defaults to the current directory"),
    with_help(k_all_projects_arg, "Follow records across every project"),
    with_help(k_history_dir_arg,
              "History directory to follow (default: config `history_dir`, "
              "TALLYFORGE_HISTORY_DIR, else the platform state dir)"),
    {.id = "format",
     .long_name = "format",
     .value_name = "FORMAT",
     .kind = ArgKind::single,
     .value_kind = ValueKind::choice,
     .help = "Streaming output format: `jsonl` (the default) is one typed envelope per line for "
             "programs; `text` is one readable line per event for a person",
     .choices = "jsonl text",
     .default_value = "jsonl"},
    k_config_arg,
    k_no_config_arg,
};

}  // namespace

// `constinit` makes the compiler reject an initializer that is not constant, so the table is
// complete before any dynamic initialization runs, and code in other source files can use it at
// any time.
constinit const CommandSpec k_history_list_command{
    .name = "list",
    .about =
        "List recorded sessions, newest first: id, name, project, start time, harnesses, and "
        "record count. Reads the dated index for the last 7 UTC days unless --since or "
        "--all-time says otherwise",
    .args = k_list_args,
};

constinit const CommandSpec k_history_show_command{
    .name = "show",
    .about =
        "Print the normalized records of one session, resolved by id or name (name is "
        "non-unique — the newest match wins unless --all is given), or one record by its "
        "history id",
    .args = k_show_args,
};

constinit const CommandSpec k_history_watch_command{
    .name = "watch",
    .about =
        "Follow normalized history records continuously. Today's records are emitted first "
        "(or only records after --after, or from --since / --all-time), then new records as "
        "they are indexed. Output is one tagged JSON envelope per line, or one readable line "
        "per event with `--format text`",
    .args = k_watch_args,
};

namespace {

// The fields that `list` and `show` share: which projects, which days, which
// store and configuration, and the output format.
template <class Args>
std::expected<Args, UsageError> read_scope(const ArgMatches& matches, Args args) {
  // `args` comes in by value with the command's own fields already set, and leaves with the common
  // ones added. The template works for any record that has these field names and whose command
  // declares these ids.
  args.project = matches.path("project");
  args.all_projects = matches.flag("all_projects");
  args.since = since_of(matches);
  args.all_time = matches.flag("all_time");
  args.days = days_of(matches);
  args.history_dir = matches.path("history_dir");
  // This is the one step here that can return a usage error, which goes to the caller in place of
  // the half-filled record.
  TRY_ASSIGN(args.format, output_format_from_matches(matches));
  args.config = matches.paths("config");
  args.no_config = matches.flag("no_config");
  return args;
}

}  // namespace

std::expected<HistoryListArgs, UsageError> history_list_args_from_matches(
    const ArgMatches& matches) {
  HistoryListArgs args;
  // Read here and not in `read_scope`, because `show` declares no `variant` row and the lookup
  // would stop the program.
  args.variant = matches.text("variant");
  return read_scope(matches, std::move(args));
}

std::expected<HistoryShowArgs, UsageError> history_show_args_from_matches(
    const ArgMatches& matches) {
  HistoryShowArgs args;
  // Stays empty when `--last` was given. The parser has already refused a line with both or with
  // neither, so exactly one of `session` and `last` is set.
  args.session = matches.text("session");
  args.last = matches.flag("last");
  args.all = matches.flag("all");
  return read_scope(matches, std::move(args));
}

std::expected<HistoryWatchArgs, UsageError> history_watch_args_from_matches(
    const ArgMatches& matches) {
  // `read_scope` does not fit here: it stores the result of `output_format_from_matches` in
  // `format`, while this record holds a `WatchFormat`.
  HistoryWatchArgs args;
  args.events = matches.flag("events");
  args.after = matches.text("after");
  args.since = since_of(matches);
  args.all_time = matches.flag("all_time");
  args.days = days_of(matches);
  // Without any `--label` this is an empty list. The texts keep their order and are not split or
  // checked for a "=".
  args.label = matches.texts("label");
  args.variant = matches.text("variant");
  if (std::optional<std::string_view> session = matches.value("session")) {
    auto selector = domain::parse_session_ref(*session);
    // `check_session_ref` accepted this same text during parsing, so a refusal now means that the
    // table and this conversion have drifted apart.
    TALLYFORGE_ASSERT(selector, "a checked `--session` no longer reads");
    args.session = std::move(*selector);
  }
  args.project = matches.path("project");
  args.all_projects = matches.flag("all_projects");
  args.history_dir = matches.path("history_dir");
  // The row's default makes this succeed without `--format`: `value` falls back to "jsonl".
  TRY_ASSIGN(std::string format, matches.required_text("format"));
  // Two cases are enough because the row's `choices` let only `jsonl` and `text` through. A third
  // choice added there would silently become `jsonl` here until this line learns it.
  args.format =
      parse_report_format(format) == ReportFormat::text ? WatchFormat::text : WatchFormat::jsonl;
  args.config = matches.paths("config");
  args.no_config = matches.flag("no_config");
  return args;
}

}  // namespace tallyforge::app
