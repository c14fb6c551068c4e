/*
 * Declares the command line of `interrupt` and copies its parsed matches into one plain record. A
 * missing session name is refused while parsing, and the output format is read by the helper
 * shared with other commands. The message and the two directories are passed on as typed, and
 * nothing here contacts a run or looks into the session store.
 */
#include "app/cli/interrupt_args.hpp"

#include "app/cli/shared_args.hpp"
#include "core/support/try.hpp"

namespace tallyforge::app {
namespace {

// The first paragraph of `long_help` on the `input` row repeats `help` word for word, so the two
// have to be edited together. The limits on the message stand only in the help text; this row
// gives the parser no `check` for them.
constexpr ArgSpec k_interrupt_args[] = {
    {.id = "session",
     .long_name = "session",
     .value_name = "NAME",
     .kind = ArgKind::single,
     .help = "The caller-owned session handle the target run was started with (`run --control "
             "--session <NAME>`)",
     .required = true},
    {.id = "input",
     .long_name = "input",
     .value_name = "TEXT",
     .kind = ArgKind::single,
     .help = "A user message delivered with the interrupt: the turn stops and this becomes the "
             "next one, in a single operation. Without it the interrupt is only a stop, and the "
             "session has to be redispatched to say anything",
     .long_help =
         "A user message delivered with the interrupt: the turn stops and this becomes the next "
         "one, in a single operation. Without it the interrupt is only a stop, and the session "
         "has to be redispatched to say anything.\n"
         "\n"
         "The run takes ownership of the message when it accepts the interrupt, so there is no "
         "window in which the turn is dead and the message is lost, and the answer frame says "
         "so. Refused (exit 2) when it is blank, past the length bound the refusal names, or "
         "carrying characters that are not message text."},
    {.id = "session_dir",
     .long_name = "session-dir",
     .value_name = "DIR",
     .kind = ArgKind::single,
     .value_kind = ValueKind::path,
     .help = "Directory the `--session` store (and its `control/` sockets) lives in; must match "
             "the run's. Default: <platform state dir>/tallyforge/sessions"},
    {.id = "cwd",
     .long_name = "cwd",
     .value_name = "DIR",
     .kind = ArgKind::single,
     .value_kind = ValueKind::path,
     .help = "Working directory used to resolve the project the session belongs to (only used to "
             "report which harness the session is bound to)"},
    k_format_arg,
    k_compact_arg,
};

}  // namespace

// As on the `input` row, `long_about` opens with the text of `about`, so a change to one belongs
// in both. `-h` asks for the short form of the help and `--help` for the long one.
constinit const CommandSpec k_interrupt_command{
    .name = "interrupt",
    .about =
        "Interrupt the in-flight turn of a running `run --control --session <NAME>` without "
        "killing the dispatch or losing the session",
    .long_about =
        "Interrupt the in-flight turn of a running `run --control --session <NAME>` without "
        "killing the dispatch or losing the session.\n"
        "\n"
        "This is a SEPARATE process from the run — which is the whole reason turn control is a "
        "socket rather than a flag: a supervisor watching a long turn go sideways can redirect it "
        "instead of destroying it. Pass `--input` to say what it should do instead, delivered "
        "with the stop as one operation.\n"
        "\n"
        "Prints the control response frame on stdout (`--format json` for the JSON frame) and "
        "exits 0 when the interrupt was served, 1 when it was refused (with `reason`: "
        "`unsupported`, `not_running`, or `no_active_turn`).",
    .args = k_interrupt_args,
};

std::expected<InterruptArgs, UsageError> interrupt_args_from_matches(const ArgMatches& matches) {
  InterruptArgs args;
  // The row is required, so the parser has already turned away a line without `--session`. The
  // error path here covers a table that no longer says so.
  TRY_ASSIGN(args.session, matches.required_text("session"));
  // An empty optional means a plain stop. A given message is kept exactly as typed, even when it
  // is blank, and is left for the command to judge.
  args.input = matches.text("input");
  // No default is filled in: an empty field tells the command that the option was absent, and the
  // default directory named in the help is not worked out here.
  args.session_dir = matches.path("session_dir");
  args.cwd = matches.path("cwd");
  TRY_ASSIGN(args.format, output_format_from_matches(matches));
  return args;
}

}  // namespace tallyforge::app
