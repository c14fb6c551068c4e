/*
 * Declares the argument table of `usage` and turns parsed matches into a UsageArgs record. The two
 * halves meet only in id strings: the conversion asks for each value by id, so an id changed in
 * the table must change in the lookup as well. The timeout limits appear both as constants and as
 * words in the help, and static asserts keep the two in step.
 */
#include "app/cli/usage_args.hpp"

#include "app/cli/shared_args.hpp"
#include "core/support/try.hpp"

namespace tallyforge::app {
namespace {

// The long help names the accepted range in words.
static_assert(k_usage_max_timeout_secs == 3600, "update the --timeout long help");
// The table gives the default as the text "60", which is not derived from the constant; this
// assert stops the build when the two part.
static_assert(k_usage_default_timeout_secs == 60, "update the --timeout default text");

constexpr std::string_view k_timeout_help =
    "Per-probe timeout in seconds. A probe that exceeds it is reported as unknown, never as "
    "headroom";

// `conflicts` lists the ids of other arguments, separated by spaces: `harness` rules out both
// `all` and `exclude`, while `exclude` rules out only `harness`. For the timeout, `int_max` leaves
// the full 64-bit range open and the range fields do the narrowing, so 0 and 3601 are refused
// while 1 and 3600 pass.
constexpr ArgSpec k_usage_args[] = {
    k_probe_all_arg,
    {.id = "harness",
     .long_name = "harness",
     .value_name = "ID",
     .kind = ArgKind::repeated,
     .help = "Harness id(s) to probe, `<id>` or `<id>:<variant>` (repeatable, comma-separated). A "
             "variant selects a *distinct identity* — the same per-process credential directory "
             "`run` would use — so two subscriptions of one harness are reported as separately "
             "attributed entries",
     .conflicts = "all exclude",
     .comma_split = true},
    {.id = "exclude",
     .long_name = "exclude",
     .value_name = "ID",
     .kind = ArgKind::repeated,
     .help = "Harness id(s) to drop from the all-harness sweep (repeatable, comma-separated). It "
             "narrows the sweep, so it cannot combine with --harness, which already states the "
             "selection outright",
     .conflicts = "harness",
     .comma_split = true},
    k_probe_bin_arg,
    {.id = "cwd",
     .long_name = "cwd",
     .value_name = "DIR",
     .kind = ArgKind::single,
     .value_kind = ValueKind::path,
     .help = "Working directory for the probes (also where config discovery starts)"},
    {.id = "timeout",
     .long_name = "timeout",
     .value_name = "SECS",
     .kind = ArgKind::single,
     .value_kind = ValueKind::unsigned_int,
     .help = k_timeout_help,
     .long_help =
         "Per-probe timeout in seconds. A probe that exceeds it is reported as unknown, never as "
         "headroom.\n"
         "\n"
         "The value runs from 1 to 3600 seconds (one hour); a value outside that range is "
         "refused with the range named.",
     .default_value = "60",
     .int_max = UINT64_MAX,
     .range_min = 1,
     .range_max = k_usage_max_timeout_secs},
    k_config_arg,
    k_no_config_arg,
    k_format_arg,
    k_compact_arg,
};

}  // namespace

// constinit makes the build fail unless the table is initialised at compile time, so code running
// before main cannot meet it half built.
constinit const CommandSpec k_usage_command{
    .name = "usage",
    .about =
        "Report how much subscription headroom each harness identity has left (pass "
        "`--format json` for the programmatic contract)",
    .long_about =
        "Report how much subscription headroom each harness identity has left (pass `--format "
        "json` for the programmatic contract).\n"
        "\n"
        "Every probe is free: no harness takes a model turn, so this is a pre-flight check you "
        "can run before launching long jobs. Each harness reports the headroom it can, and says "
        "plainly when it cannot — a missing binary, an unauthenticated harness, or a failed probe "
        "is reported as data, never as 0% used.",
    .args = k_usage_args,
};

// Timeout and output format are the two conversions that can fail. The timeout comes first, so
// when both are wrong its error is the one returned, and the partly filled record is dropped.
std::expected<UsageArgs, UsageError> usage_args_from_matches(const ArgMatches& matches) {
  UsageArgs args;
  args.all = matches.flag("all");
  args.harness = matches.texts("harness");
  args.exclude = matches.texts("exclude");
  args.bin = matches.texts("bin");
  args.cwd = matches.path("cwd");
  TRY_ASSIGN(args.timeout, matches.required_number("timeout"));
  args.config = matches.paths("config");
  args.no_config = matches.flag("no_config");
  TRY_ASSIGN(args.format, output_format_from_matches(matches));
  return args;
}

}  // namespace tallyforge::app
