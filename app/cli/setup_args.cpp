/*
 * Declares the option tables of `sync` and `init` and reads parser matches back into SyncArgs and
 * InitArgs. Each command spec points at its table, and its conversion function looks values up by
 * the id strings in those rows. The two sides are tied only by that text, so a renamed id has to
 * change in both places. Nothing here touches the file system; the results are plain records.
 */
#include "app/cli/setup_args.hpp"

#include "app/cli/shared_args.hpp"
#include "core/support/try.hpp"

namespace tallyforge::app {
namespace {

// Rows without a kind, such as `check`, are read as flags. The four shared rows at the end serve
// two readers: config and no_config are read directly by sync_args_from_matches, while format and
// compact are read inside output_format_from_matches, which looks them up by those ids.
constexpr ArgSpec k_sync_args[] = {
    {.id = "cwd",
     .long_name = "cwd",
     .value_name = "DIR",
     .kind = ArgKind::single,
     .value_kind = ValueKind::path,
     .help = "Project directory whose harness config files are written (mirrors `run --cwd`; "
             "defaults to the current directory). Project config discovery also starts here"},
    {.id = "harness",
     .long_name = "harness",
     .value_name = "ID",
     .kind = ArgKind::repeated,
     .help = "Harness id(s) to sync (default: every harness that has something to sync). "
             "Repeatable, comma-separated",
     .comma_split = true},
    {.id = "check",
     .long_name = "check",
     .help = "Check only: report what would change and exit 1 if anything is out of sync, writing "
             "nothing. For CI"},
    {.id = "exact",
     .long_name = "exact",
     .help = "Hold each harness's allow/deny list to exactly the configured one, in source order: "
             "entries removed from the config, and entries added to the harness file by hand, are "
             "dropped. Every other key is merged as usual. With --check, any difference in those "
             "lists (extras included) exits 1, and the report names each added and removed entry"},
    {.id = "global",
     .long_name = "global",
     .help = "Install hooks into the user-global config location (resolved from $HOME / "
             "$XDG_CONFIG_HOME) instead of the project. Only `[[hooks]]` entries have a global "
             "mapping; permission rules and raw `settings` are project-scoped, so a config that "
             "sets them is a usage error under --global"},
    k_config_arg,
    k_no_config_arg,
    k_format_arg,
    k_compact_arg,
};

// PATH has no long name because it is given by position. Its default text also appears as the
// initial value of InitArgs::path and in the help, so a new default name must be changed in each.
constexpr ArgSpec k_init_args[] = {
    {.id = "path",
     .value_name = "PATH",
     .kind = ArgKind::positional,
     .value_kind = ValueKind::path,
     .help = "Where to write the starter config (default: `tallyforge.toml` in the current "
             "directory). An explicit path lets a tool scaffold differently named configs, e.g. "
             "`tallyforge init tallyforge.judge.toml`",
     .default_value = "tallyforge.toml"},
    {.id = "force",
     .long_name = "force",
     .help = "Overwrite PATH if it already exists. Without it, an existing file is a loud error "
             "(nothing is written) so a scaffold never clobbers real config"},
};

}  // namespace

// constinit makes the build fail if this spec ever needs run-time initialization, so other static
// objects can rely on it during start-up.
constinit const CommandSpec k_sync_command{
    .name = "sync",
    .about =
        "Merge the unified settings (permission rules, hooks, raw settings tables) into each "
        "harness's own project config file, so the policy also applies when the tools are "
        "used directly, without tallyforge. Non-destructive: unrelated keys are preserved, "
        "lists are unioned. Reports what changed (`--format json` for the JSON contract)",
    .args = k_sync_args,
};

constinit const CommandSpec k_init_command{
    .name = "init",
    .about =
        "Scaffold a starter `tallyforge.toml` (a commented fallback-mode chain) at PATH "
        "(default `tallyforge.toml`). Refuses to overwrite an existing file unless --force. "
        "Prints the path written; this is the one subcommand that CREATES config rather than "
        "reading it, so it takes no --config/--no-config",
    .args = k_init_args,
};

// An absent --cwd stays an empty optional here, leaving the choice of the current directory to the
// code that uses the record.
std::expected<SyncArgs, UsageError> sync_args_from_matches(const ArgMatches& matches) {
  SyncArgs args;
  args.cwd = matches.path("cwd");
  args.harness = matches.texts("harness");
  args.check = matches.flag("check");
  args.exact = matches.flag("exact");
  args.global = matches.flag("global");
  args.config = matches.paths("config");
  args.no_config = matches.flag("no_config");
  // The one conversion here that can yield a UsageError: `--format text --compact` is refused
  // although each option is valid alone.
  TRY_ASSIGN(args.format, output_format_from_matches(matches));
  return args;
}

std::expected<InitArgs, UsageError> init_args_from_matches(const ArgMatches& matches) {
  InitArgs args;
  // The value is read as text and converted to a filesystem path by the assignment.
  TRY_ASSIGN(args.path, matches.required_text("path"));
  args.force = matches.flag("force");
  return args;
}

}  // namespace tallyforge::app
