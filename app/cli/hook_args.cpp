/*
 * Declares the command lines of `gate` and `mock` and turns their parsed matches into plain
 * records. Both commands take the harness id from the same positional row. The conversions only
 * copy texts and paths: no ruleset is opened, no event is read and no harness id is looked up
 * here. The table rows and the conversions meet by option id, so the two must change together.
 */
#include "app/cli/hook_args.hpp"

#include "core/support/try.hpp"

namespace tallyforge::app {
namespace {

constexpr ArgSpec k_harness_id_arg{
    .id = "harness",
    .value_name = "ID",
    .kind = ArgKind::positional,
    .help = "Harness id whose hook protocol to speak (see `tallyforge list`)",
    .required = true,
};

// The default reason comes from the header constant that also initializes `GateArgs::reason`, so a
// record built without the parser carries the same text. A reason that starts with "-" has to be
// attached, as in `--reason=-text`, because the parser does not take such a word as a separate
// value.
constexpr ArgSpec k_gate_args[] = {
    k_harness_id_arg,
    {.id = "deny_if_contains",
     .long_name = "deny-if-contains",
     .value_name = "SUBSTR",
     .kind = ArgKind::single,
     .help = "Block any tool call whose hook event (the JSON the harness pipes to stdin) contains "
             "this substring; everything else is allowed (empty stdout). Without it the gate "
             "allows everything — the inert default"},
    {.id = "reason",
     .long_name = "reason",
     .value_name = "TEXT",
     .kind = ArgKind::single,
     .help = "Reason surfaced to the model when a call is blocked",
     .default_value = k_default_gate_reason},
};

// Both options are of the path kind, so an empty one such as `--rules=` is refused as a missing
// value. Whether the file exists or holds valid rules is not checked during parsing.
constexpr ArgSpec k_mock_args[] = {
    k_harness_id_arg,
    {.id = "rules",
     .long_name = "rules",
     .value_name = "PATH",
     .kind = ArgKind::single,
     .value_kind = ValueKind::path,
     .help = "JSON ruleset deciding which tool calls to intercept and how (first matching rule "
             "wins): {\"rules\":[{\"match\":{\"tool\":…,\"event_contains\":…}, "
             "\"action\":{\"deny\":{\"message\":…}} | {\"rewrite\":{\"input\":{…}}}}]}. Without "
             "it every call is allowed through and only spied on"},
    {.id = "spy_file",
     .long_name = "spy-file",
     .value_name = "PATH",
     .kind = ArgKind::single,
     .value_kind = ValueKind::path,
     .help = "Append one JSONL record per observed hook event (the raw event plus the action "
             "taken) to this file — the spy channel, recording the *original* tool call even when "
             "a rewrite substituted its input. Also settable via TALLYFORGE_SPY_FILE (the flag "
             "wins); absent means no spy log"},
};

}  // namespace

constinit const CommandSpec k_gate_command{
    .name = "gate",
    .about =
        "Run the pre-tool gate for a harness: read that harness's hook event on stdin and, "
        "when it matches, emit the harness's native *deny* verdict on stdout (otherwise "
        "nothing — the call proceeds). This is what an installed `[[hooks]]` hook invokes, so "
        "it is the runtime proof a synced hook is honored. Always exits 0 (a gate never "
        "blocks on its own error)",
    .args = k_gate_args,
};

constinit const CommandSpec k_mock_command{
    .name = "mock",
    .about =
        "Run the mock/spy responder for a harness: read its pre-tool hook event on stdin, "
        "append it to the spy log, and — when a `--rules` rule matches — emit the harness's "
        "native verdict on stdout: a *deny* (the model reads the message as tool feedback) "
        "or an *input rewrite* (the call runs with substituted arguments, e.g. a shell "
        "command swapped for a stub printing canned output). No match, or no rules, emits "
        "nothing (the call proceeds — spy-only). Installed the same way as `gate`, via a "
        "`[[hooks]]` entry; exits 0 on any post-startup fault (never blocks a call on its "
        "own error), while a bad ruleset or an action the harness cannot express is a loud "
        "usage error up front",
    .args = k_mock_args,
};

std::expected<GateArgs, UsageError> gate_args_from_matches(const ArgMatches& matches) {
  GateArgs args;
  TRY_ASSIGN(args.harness, matches.required_text("harness"));
  // Stays empty when the option is absent, which keeps "no substring was asked for" apart from a
  // given text.
  args.deny_if_contains = matches.text("deny_if_contains");
  // Does not fail for a missing `--reason`, since the row's default stands in for it.
  TRY_ASSIGN(args.reason, matches.required_text("reason"));
  return args;
}

std::expected<MockArgs, UsageError> mock_args_from_matches(const ArgMatches& matches) {
  MockArgs args;
  // `validate` has already refused a line without the harness id, so the error path only matters
  // if the row stops being required.
  TRY_ASSIGN(args.harness, matches.required_text("harness"));
  args.rules = matches.path("rules");
  // Holds the flag's value alone. The environment variable that the help text names is not
  // consulted here, so an empty field does not yet mean that no spy log is wanted.
  args.spy_file = matches.path("spy_file");
  return args;
}

}  // namespace tallyforge::app
