/*
 * Holds the command tables of `list`, `detect` and `config` and the functions that turn their
 * matches into records. Table and conversion are joined by id strings, which can differ from what
 * the user types: the id `require_available` belongs to the option `--require-available`. Each
 * conversion resolves the output format last, and that is its one step that can fail.
 */
#include "app/cli/view_args.hpp"

#include "app/cli/shared_args.hpp"
#include "core/support/try.hpp"

namespace tallyforge::app {
namespace {

// Both arguments end up in a single EmitFormat, which is why the records have no separate field
// for the compact form.
constexpr ArgSpec k_list_args[] = {k_format_arg, k_compact_arg};

// Here `harness` and `exclude` set no `conflicts`, unlike the entries of the same name in `usage`,
// so neither entry rules out the other. `require_available` sets no `kind` and takes the default
// of ArgSpec; the conversion reads it as a flag.
constexpr ArgSpec k_detect_args[] = {
    k_probe_all_arg,
    {.id = "harness",
     .long_name = "harness",
     .value_name = "ID",
     .kind = ArgKind::repeated,
     .help = "Harness id(s) to probe (repeatable, comma-separated)",
     .comma_split = true},
    {.id = "exclude",
     .long_name = "exclude",
     .value_name = "ID",
     .kind = ArgKind::repeated,
     .help = "Harness id(s) to exclude (repeatable, comma-separated)",
     .comma_split = true},
    k_probe_bin_arg,
    k_config_arg,
    k_no_config_arg,
    {.id = "require_available",
     .long_name = "require-available",
     .help = "Exit non-zero if any probed harness is not installed"},
    k_format_arg,
    k_compact_arg,
};

constexpr ArgSpec k_config_args[] = {
    {.id = "cwd",
     .long_name = "cwd",
     .value_name = "DIR",
     .kind = ArgKind::single,
     .value_kind = ValueKind::path,
     .help = "Discover the project config from this directory (mirrors `run --cwd`), so the "
             "output shows exactly what a run there would load"},
    k_config_arg,
    k_no_config_arg,
    k_format_arg,
    k_compact_arg,
};

}  // namespace

// A const object at namespace scope would normally be local to its source file; the extern
// declaration in the included header is what lets other files link to these three tables.
constinit const CommandSpec k_list_command{
    .name = "list",
    .about = "List the supported harnesses (`--format json` for the JSON contract)",
    .args = k_list_args,
};

constinit const CommandSpec k_detect_command{
    .name = "detect",
    .about =
        "Probe which harnesses are installed (binary + version); `--format json` for the "
        "JSON contract",
    .args = k_detect_args,
};

constinit const CommandSpec k_config_command{
    .name = "config",
    .about =
        "Show the effective layered configuration (`--format json` for the JSON contract): "
        "every field's value and which config file (or built-in default) it came from",
    .args = k_config_args,
};

std::expected<ListArgs, UsageError> list_args_from_matches(const ArgMatches& matches) {
  ListArgs args;
  TRY_ASSIGN(args.format, output_format_from_matches(matches));
  return args;
}

// Lists are passed on as matched: an id that is unknown, or named under both `harness` and
// `exclude`, is not looked at here.
std::expected<DetectArgs, UsageError> detect_args_from_matches(const ArgMatches& matches) {
  DetectArgs args;
  args.all = matches.flag("all");
  args.harness = matches.texts("harness");
  args.exclude = matches.texts("exclude");
  args.bin = matches.texts("bin");
  args.config = matches.paths("config");
  args.no_config = matches.flag("no_config");
  args.require_available = matches.flag("require_available");
  TRY_ASSIGN(args.format, output_format_from_matches(matches));
  return args;
}

std::expected<ConfigArgs, UsageError> config_args_from_matches(const ArgMatches& matches) {
  ConfigArgs args;
  // The table gives `cwd` no default, so the field stays empty unless the option is given, and the
  // command hands that empty value on.
  args.cwd = matches.path("cwd");
  args.config = matches.paths("config");
  args.no_config = matches.flag("no_config");
  TRY_ASSIGN(args.format, output_format_from_matches(matches));
  return args;
}

}  // namespace tallyforge::app
