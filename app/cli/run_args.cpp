/*
 * Turns the words matched for `run` into a RunArgs record, driven by one table that pairs each
 * option's parser row with the target its value goes to. At compile time the parser rows are
 * copied out of that table into the array the command spec points at, so the accepted options and
 * the fields they fill come from one source. After parsing, `run_args_from_matches` walks the same
 * table from top to bottom and visits each target, and the type of the target, then of the field,
 * picks how the value is read. The rows write into one shared record, and some build on or
 * overwrite what an earlier row wrote, so table order is part of the logic. The report format
 * comes from two options together and is settled after the walk.
 */
#include "app/cli/run_args.hpp"

#include "app/cli/shared_args.hpp"
#include "core/support/assert.hpp"
#include "core/support/text/enum_names.hpp"
#include "core/support/try.hpp"

namespace tallyforge::app {
namespace {

using domain::PermissionMode;
using domain::RunRequest;

// The `int_max` of the two retry counts. The parser accepts 4294967295 and refuses 4294967296, so
// a number read under this limit can be narrowed to 32 bits without changing.
constexpr std::uint64_t k_u32_max = UINT32_MAX;

// The `help` text of the `prompt` row. That row also has a `long_help` which repeats this wording
// and then adds a paragraph on values that begin with "-". The two are separate literals, so a
// change of meaning here has to be made there as well.
constexpr std::string_view k_prompt_help =
    "The prompt to send. Repeatable: passing it more than once (or combining it with multiple "
    "--prompt-file) runs a **batch** — one harness fanned over each prompt, sharing the cacheable "
    "--system/model prefix (see --batch-strategy). Combined prompt order is every --prompt, then "
    "every --prompt-file";

// The `help` text of the `control` row, whose `long_help` starts with the same sentence and goes
// on to the conditions and the socket's place. As with `k_prompt_help`, neither text is built from
// the other, so they must be kept in step by hand.
constexpr std::string_view k_control_help =
    "Open an out-of-band turn-control socket for the run's lifetime, so a separate `tallyforge "
    "interrupt --session <NAME>` process can abort the in-flight turn without killing this "
    "dispatch or losing the session";

// The harnesses named here are those whose registry record has a reasoning
// delivery; a unit test holds the list of refusing harnesses to the registry.
constexpr std::string_view k_reasoning_help =
    "Reasoning / thinking effort, forwarded verbatim to each harness that takes one: Claude "
    "Code as --effort (low/medium/high/max/auto), Codex as `-c model_reasoning_effort=<EFFORT>` "
    "(minimal/low/medium/high/xhigh), Copilot as --reasoning-effort, and Cursor as a suffix of "
    "the model id (`<MODEL>-<EFFORT>`, so Cursor needs a model). The value is not interpreted, "
    "so an unsupported value surfaces as the harness's own error. Any other selected harness "
    "(opencode, goose, qwen, crush) has no headless reasoning setting and is a usage error "
    "rather than a silent drop, so for a mixed selection set it per harness in config "
    "(`[harness.<id>] reasoning`). Overrides config `reasoning`";

// A timeout is a whole number of seconds; the reason says so for every
// value that is not one, negative and fractional values included.
std::optional<std::string> check_timeout(std::string_view text) {
  // Only whether the text parses matters here; the number itself is dropped. With UINT64_MAX as
  // the limit, "0", "30" and "+30" pass, while "", "-5", "1.5" and 18446744073709551616 do not.
  // The row sets `negative_numbers` so that the word "-5" reaches this check as a value and gets
  // this reason, instead of being read as an option.
  if (parse_unsigned(text, UINT64_MAX)) return std::nullopt;
  // One reason stands in for the three different texts `parse_unsigned` can give, which are
  // dropped with its result. The parser puts "invalid value '...' for '...': " in front, so the
  // text starts in lower case and has no full stop. The upper bound is printed from the same
  // constant the parse uses, so the message and the limit cannot drift apart.
  return "expected a whole number of seconds, from 0 (no timeout) to " + std::to_string(UINT64_MAX);
}

// Do not sort or regroup these rows freely. `resume` must stand before `fork`, which changes the
// request that `resume` creates. `mode` must stand before `no_bypass` and `bypass`: its reading
// writes the field even when `--mode` is absent, so placed later it would clear what a shorthand
// had set. Rows that write the same field name each other in `conflicts`, so at most one of them
// is given on an accepted line. An option added here reaches both the parser and the conversion
// with no further list to update.
constexpr RunOption k_run_options[] = {
    {{.id = "all",
      .long_name = "all",
      .help = "Run against every supported harness",
      .conflicts = "harness resume session"},
     &RunRequest::all},
    {{.id = "harness",
      .long_name = "harness",
      .value_name = "ID",
      .kind = ArgKind::repeated,
      .help = "Harness id(s) to run (repeatable, comma-separated). See `tallyforge list`",
      .comma_split = true},
     &RunRequest::harness},
    {{.id = "mock_harness",
      .long_name = "mock-harness",
      .value_name = "ID",
      .kind = ArgKind::repeated,
      .help = "Replace this selected harness's provider process with tallyforge's deterministic "
              "MOCK_*-scripted responder (repeatable; the variables are listed by `tallyforge "
              "mock-harness --help`)"},
     &RunRequest::mock_harness},
    {{.id = "exclude",
      .long_name = "exclude",
      .value_name = "ID",
      .kind = ArgKind::repeated,
      .help = "Harness id(s) to exclude when using --all (repeatable, comma-separated)",
      .comma_split = true},
     &RunRequest::exclude},
    {{.id = "prompt",
      .long_name = "prompt",
      .value_name = "PROMPT",
      .kind = ArgKind::repeated,
      .help = k_prompt_help,
      .long_help =
          "The prompt to send. Repeatable: passing it more than once (or combining it with "
          "multiple --prompt-file) runs a **batch** — one harness fanned over each prompt, sharing "
          "the cacheable --system/model prefix (see --batch-strategy). Combined prompt order is "
          "every --prompt, then every --prompt-file.\n"
          "\n"
          "A prompt that begins with \"-\" or \"--\" (or the \"---\" of YAML front matter) is "
          "taken "
          "as the value rather than parsed as an option.",
      .hyphen_values = true},
     &RunRequest::prompt},
    {{.id = "prompt_file",
      .long_name = "prompt-file",
      .value_name = "PATH",
      .kind = ArgKind::repeated,
      .help = "Read a prompt from a file, or '-' for stdin. Repeatable: each file is one whole "
              "prompt (the file is not split per line); '-' may appear only once. Combines with "
              "--prompt to form a batch (see --prompt / --batch-strategy)"},
     &RunRequest::prompt_file},
    {{.id = "model",
      .long_name = "model",
      .value_name = "MODEL",
      .kind = ArgKind::repeated,
      .help = "Model passed to each harness that supports a model flag. Repeat it (or set config "
              "`models`) to fan the run out over models: in the default `fallback` run mode the "
              "(harness, model) pairs are tried in priority order, harness-major and model-minor, "
              "and a per-model rejection (unknown model, rate limit) falls through to the next "
              "model; under `--run-mode parallel` every selected harness runs once per model. A "
              "command-line value overrides config `model`/`models`. More than one model is "
              "incompatible with a batch run and with --resume, --fork and --session, and with "
              "--stream only in `parallel` mode"},
     &RunRequest::model},
    {{.id = "system",
      .long_name = "system",
      .value_name = "TEXT",
      .kind = ArgKind::single,
      .help = "System prompt passed to every harness. Delivered by the harness's own system flag "
              "where one exists (such as Claude Code's `--append-system-prompt` or Goose's "
              "`--system`) and otherwise prepended to the prompt; a value beginning with \"-\" is "
              "read as the value",
      .conflicts = "system_file",
      .hyphen_values = true},
     &RunRequest::system},
    {{.id = "reasoning",
      .long_name = "reasoning",
      .value_name = "EFFORT",
      .kind = ArgKind::single,
      .help = k_reasoning_help},
     &RunRequest::reasoning},
    {{.id = "system_file",
      .long_name = "system-file",
      .value_name = "PATH",
      .kind = ArgKind::single,
      .help = "Read the system prompt from a file, or '-' for stdin — the file-based counterpart "
              "to --system (mirroring --prompt-file), for a system prompt too large to pass as an "
              "argv string: a big --system value can trip the OS single-argument limit and fail at "
              "spawn with `Argument list too long` (E2BIG) before any harness runs. Excludes "
              "--system; config `system` stays the fallback for both. Content beginning with \"-\" "
              "is safe because it comes from the file. Only one input may read stdin, so '-' here "
              "cannot combine with `--prompt-file -`",
      .conflicts = "system"},
     &RunRequest::system_file},
    {{.id = "resume",
      .long_name = "resume",
      .value_name = "SESSION",
      .kind = ArgKind::single,
      .help = "Continue a prior session: send the prompt as the next turn of <SESSION>. "
              "Single-harness only (a session belongs to one harness) and only for harnesses that "
              "support it (see `supports_resume` in `tallyforge list`)",
      .conflicts = "all session"},
     ResumeSession{}},
    {{.id = "fork",
      .long_name = "fork",
      .help = "Fork the resumed session instead of appending to it: branch a new session from "
              "<SESSION> so the original (and its cached prefix) is untouched and can seed "
              "independent follow-ups. Requires --resume, and only for harnesses that support it "
              "(see `supports_fork` in `tallyforge list`); others are a usage error rather than a "
              "silent linear resume",
      .conflicts = "session",
      .needs = "resume"},
     ForkResumed{}},
    {{.id = "session",
      .long_name = "session",
      .value_name = "NAME",
      .kind = ArgKind::single,
      .help = "Continue (or start) a named conversation by a stable, caller-owned handle. "
              "tallyforge maps the name to the harness's native session id in a small store, so "
              "the first run with a name starts fresh and captures the id, and later runs with the "
              "same name resume it. In the default fallback run mode it binds to the first "
              "session-capable harness of the priority chain; under `--run-mode parallel` it is "
              "single-harness. Only for harnesses that expose a session id headlessly "
              "(`session_capable` in `tallyforge list`); others are a usage error. Without a "
              "pinned output format the harness's session-id-bearing format is chosen "
              "automatically; an explicit --output-format or config `output_format` that cannot "
              "carry the id is a usage error. Excludes --resume, --fork, --all and a batch run",
      .conflicts = "resume fork all"},
     &RunRequest::session},
    {{.id = "session_dir",
      .long_name = "session-dir",
      .value_name = "DIR",
      .kind = ArgKind::single,
      .value_kind = ValueKind::path,
      .help = "Directory the `--session` store lives in (default: <platform state "
              "dir>/ tallyforge/sessions). Like --resume/--fork, a per-invocation knob with no "
              "config/env layer; mainly for isolating the store in tests and scripts"},
     &RunRequest::session_dir},
    {{.id = "control",
      .long_name = "control",
      .help = k_control_help,
      .long_help =
          "Open an out-of-band turn-control socket for the run's lifetime, so a separate "
          "`tallyforge interrupt --session <NAME>` process can abort the in-flight turn without "
          "killing this dispatch or losing the session.\n"
          "\n"
          "Requires --session and one live turn (a fallback chain of any length, or exactly one "
          "harness under `--run-mode parallel`). Every candidate must declare a control mechanism "
          "(`control` in `tallyforge list`); an unsupported harness is a usage error. The socket "
          "lives at <session-dir>/control/<NAME>.sock with mode 0600 and is removed when the run "
          "exits. Unix only. Without the flag nothing changes: no socket, no extra process, the "
          "same harness command line."},
     &RunRequest::control},
    {{.id = "output_format",
      .long_name = "output-format",
      .value_name = "OUTPUT_FORMAT",
      .kind = ArgKind::single,
      .value_kind = ValueKind::choice,
      .help = "Override the output format requested from each harness (default: the per-harness "
              "default; see `tallyforge list`). Affects both the emitted format flag and how "
              "the answer text is extracted. A harness that cannot print the format (no format "
              "flag on its "
              "command line) runs with its own format instead, with a warning. With --session, the "
              "explicit format keeps authority only when "
              "it can emit that harness's session id; an incompatible format is a loud usage error",
      .choices = "text json stream-json"},
     &RunRequest::output_format},
    {{.id = "events",
      .long_name = "events",
      .help = "Surface each harness's normalized tool-call `events`. Selects the harness's "
              "events-capable output format when its default carries no tool transcript (for "
              "Claude Code and Qwen Code, stream-json) unless --output-format is given; harnesses "
              "whose default "
              "already carries a transcript (Codex, OpenCode, Cursor) report events regardless. "
              "With --session an explicit format must also carry the session id"},
     &RunRequest::events},
    {{.id = "stream",
      .long_name = "stream",
      .help = "Stream normalized events to stdout as they occur (one harness at a time), then a "
              "final result line — instead of one report at the end. Implies the format selection "
              "of --events. A consumer may stop the run (close stdin, send a signal) the moment it "
              "sees an action it forbids. Excludes --schema and batch prompts and, under "
              "`--run-mode parallel`, a multi-harness selection or a model fan-out; in the default "
              "fallback mode a whole candidate chain is allowed, candidates running one at a time "
              "with only the one that runs publishing. Also settable as `stream` in config or "
              "TALLYFORGE_STREAM. However the stream was selected, stdout is the readable text "
              "stream (one line per event, then the text report) unless --format json asks for "
              "the NDJSON event and result protocol",
      .conflicts = "no_stream"},
     Preset<bool>{&RunRequest::stream, true}},
    {{.id = "no_stream",
      .long_name = "no-stream",
      .help = "Do NOT stream this run, overriding `stream` in config or TALLYFORGE_STREAM",
      .conflicts = "stream"},
     Preset<bool>{&RunRequest::stream, false}},
    {{.id = "mock_rules",
      .long_name = "mock-rules",
      .value_name = "PATH",
      .kind = ArgKind::single,
      .value_kind = ValueKind::path,
      .help =
          "Mock/spy the selected harnesses' tool calls FOR THIS RUN ONLY: a JSON ruleset (same "
          "format as `tallyforge mock --rules`) whose matching rules deny a call or rewrite its "
          "input. Delivery is ephemeral and layers on any existing workspace config: Claude "
          "Code takes the hook on its command line with no file change; the other harnesses "
          "get a project-scope install by the non-destructive merge, saved and restored after "
          "the run, and Codex's hook opt-in flags are added automatically. A selected harness "
          "whose hooks cannot fire this way (qwen, copilot), or a rule action it cannot "
          "express, is a usage error before anything is spawned",
      .conflicts = "print_command"},
     &RunRequest::mock_rules},
    {{.id = "spy_file",
      .long_name = "spy-file",
      .value_name = "PATH",
      .kind = ArgKind::single,
      .value_kind = ValueKind::path,
      .help = "Append one JSONL record per observed tool call (the raw hook event plus the action "
              "taken) to this file — the spy channel, recording the original call even when a "
              "rewrite substituted its input. Works with or without --mock-rules (alone it is a "
              "pure observer: every call allowed through, all of them recorded). Same ephemeral "
              "delivery as --mock-rules",
      .conflicts = "print_command"},
     &RunRequest::spy_file},
    {{.id = "schema",
      .long_name = "schema",
      .value_name = "PATH",
      .kind = ArgKind::single,
      .value_kind = ValueKind::path,
      .help = "Constrain each harness's final answer to this JSON Schema file (structured "
              "output). The schema is delivered natively where the harness supports it (Claude "
              "Code's `--json-schema`) and through the prompt otherwise; the answer is validated "
              "and, on failure, re-prompted up to --schema-max-retries times. Each result gains "
              "`structured`, `schema_valid`, `schema_attempts` and `schema_error`"},
     &RunRequest::schema},
    {{.id = "schema_max_retries",
      .long_name = "schema-max-retries",
      .value_name = "N",
      .kind = ArgKind::single,
      .value_kind = ValueKind::unsigned_int,
      .help = "Max retries when a response fails schema validation (default 2; only with "
              "--schema). The harness is invoked at most 1 + N times per run",
      .int_max = k_u32_max},
     &RunRequest::schema_max_retries},
    {{.id = "server_overloaded_max_retries",
      .long_name = "server-overloaded-max-retries",
      .value_name = "N",
      .kind = ArgKind::single,
      .value_kind = ValueKind::unsigned_int,
      .help = "Max retries after Codex reports `server_overloaded` with no work (default 2). Each "
              "retry waits with bounded exponential backoff; 0 disables retry",
      .int_max = k_u32_max},
     &RunRequest::server_overloaded_max_retries},
    {{.id = "output_dir",
      .long_name = "output-dir",
      .value_name = "DIR",
      .kind = ArgKind::single,
      .value_kind = ValueKind::path,
      .help = "Write each harness's raw stdout/stderr to <DIR>/<harness>.stdout and "
              "<DIR>/<harness>.stderr (in addition to the report on stdout)"},
     &RunRequest::output_dir},
    {{.id = "timeout",
      .long_name = "timeout",
      .value_name = "SECS",
      .kind = ArgKind::single,
      .value_kind = ValueKind::checked,
      .help =
          "Per-harness timeout in seconds. By default there is no deadline (or use 0 "
          "explicitly). Prompt-capable modes retain a 120s approval-wait safety deadline unless "
          "a timeout, including 0, is explicitly selected",
      .negative_numbers = true,
      .int_max = UINT64_MAX,
      .check = check_timeout},
     &RunRequest::timeout},
    {{.id = "cwd",
      .long_name = "cwd",
      .value_name = "DIR",
      .kind = ArgKind::single,
      .value_kind = ValueKind::path,
      .help = "Working directory each harness process runs in"},
     &RunRequest::cwd},
    {{.id = "env",
      .long_name = "env",
      .value_name = "KEY=VALUE",
      .kind = ArgKind::repeated,
      .help = "Extra environment variable KEY=VALUE for each harness (repeatable)"},
     &RunRequest::env},
    {{.id = "mode",
      .long_name = "mode",
      .value_name = "MODE",
      .kind = ArgKind::single,
      .value_kind = ValueKind::choice,
      .help = "Approval mode requested from each harness: read-only, plan, default, edit, auto, or "
              "bypass (default: default). Each harness maps it to its own mechanism (`tallyforge "
              "list` shows which modes each supports); a mode a selected harness cannot express is "
              "refused up front. A mode that may block on a prompt headlessly is warned about and "
              "run with a 120s approval-wait safety deadline, which an explicit `--timeout 0` "
              "removes. Supersedes --bypass and --no-bypass",
      .choices = "read-only plan default edit auto bypass",
      .conflicts = "bypass no_bypass"},
     &RunRequest::mode},
    {{.id = "no_bypass",
      .long_name = "no-bypass",
      .help = "Do NOT request each harness's bypass/yolo mode. Shorthand for `--mode default`",
      .conflicts = "mode bypass"},
     Preset<PermissionMode>{&RunRequest::mode, PermissionMode::default_}},
    {{.id = "bypass",
      .long_name = "bypass",
      .help = "Request bypass mode even when config sets `bypass`/`mode`. Shorthand for `--mode "
              "bypass`",
      .conflicts = "mode no_bypass"},
     Preset<PermissionMode>{&RunRequest::mode, PermissionMode::bypass}},
    {{.id = "permit_prompts",
      .long_name = "permit-prompts",
      .help = "Silence the warning that the chosen mode may block on an approval prompt for a "
              "selected harness (the run proceeds either way). Use when allow-rules have been "
              "synced so the prompt never fires"},
     &RunRequest::permit_prompts},
    {k_config_arg, &RunRequest::config},
    {k_no_config_arg, &RunRequest::no_config},
    {{.id = "max_parallel",
      .long_name = "max-parallel",
      .value_name = "N",
      .kind = ArgKind::single,
      .value_kind = ValueKind::unsigned_int,
      .help = "Maximum harnesses (or, in a batch run, prompts) to run concurrently (default: all "
              "at once)",
      .int_max = UINT64_MAX},
     &RunRequest::max_parallel},
    {{.id = "batch_strategy",
      .long_name = "batch-strategy",
      .value_name = "STRATEGY",
      .kind = ArgKind::single,
      .value_kind = ValueKind::choice,
      .help = "How a **batch** run (more than one prompt) schedules its calls (no effect on a "
              "single-prompt run). `speed` (the default) fires all prompts at once; `min-tokens` "
              "warms the shared --system as a session on the first prompt and forks it for the "
              "rest so the fan-out reuses the cached prefix — which saves tokens only on a harness "
              "whose fork reuses the cache (`fork_reuses_cache` in `tallyforge list`; Claude Code "
              "only), and on any other harness only orders the calls, with a warning on stderr",
      .choices = "speed min-tokens"},
     &RunRequest::batch_strategy},
    {{.id = "run_mode",
      .long_name = "run-mode",
      .value_name = "MODE",
      .kind = ArgKind::single,
      .value_kind = ValueKind::choice,
      .help = "How the selected harnesses are run (also `run_mode` in config / "
              "TALLYFORGE_RUN_MODE). `fallback` (the default) runs them in priority order (the "
              "--harness or config order, else registry order under --all) and stops at the first "
              "that actually runs the task, falling through only harnesses that cannot run at all "
              "(not installed, not spawnable, rejected before doing any work for authentication or "
              "quota); a real task failure, a timeout, or a candidate whose result shows work done "
              "(a tool call, billed tokens or cost) does not fall through. Over two or more "
              "candidates a chain excludes a batch run and --resume/--fork, while a one-candidate "
              "chain is the single-harness run; --session and --stream are supported. Every listed "
              "harness is validated up front, so a flag unsupported by any candidate is a usage "
              "error even if that harness is never reached. `parallel` runs them all at once and "
              "reports each",
      .choices = "parallel fallback"},
     &RunRequest::run_mode},
    {{.id = "print_command",
      .long_name = "print-command",
      .help = "Build and report each command without executing it (dry run)",
      .conflicts = "mock_rules spy_file"},
     &RunRequest::print_command},
    {{.id = "bin",
      .long_name = "bin",
      .value_name = "ID=PATH",
      .kind = ArgKind::repeated,
      .help = "Override a harness binary: --bin ID=PATH (repeatable). Also via "
              "TALLYFORGE_BIN_<ID> environment variables, the id upper-cased with \"-\" as \"_\" "
              "(TALLYFORGE_BIN_CLAUDE_CODE)"},
     &RunRequest::bin},
    {{.id = "require_available",
      .long_name = "require-available",
      .help = "Treat a not-installed harness as a failure (non-zero exit)"},
     &RunRequest::require_available},
    {{.id = "history",
      .long_name = "history",
      .help = "Record a normalized, cross-harness history of this run to disk (opt-in; off by "
              "default). Also settable via `history` in config or TALLYFORGE_HISTORY — most "
              "naturally in a user-level config.toml, to turn it on everywhere. Never written "
              "under --print-command. See `tallyforge history` to view it",
      .conflicts = "no_history"},
     Preset<bool>{&RunRequest::history, true}},
    {{.id = "no_history",
      .long_name = "no-history",
      .help = "Do NOT record history for this run, overriding `history` in config or "
              "TALLYFORGE_HISTORY",
      .conflicts = "history"},
     Preset<bool>{&RunRequest::history, false}},
    {{.id = "history_dir",
      .long_name = "history-dir",
      .value_name = "DIR",
      .kind = ArgKind::single,
      .value_kind = ValueKind::path_or_empty,
      .help = "Directory history is written to (default: <platform state "
              "dir>/tallyforge/ history; also `history_dir` in config or TALLYFORGE_HISTORY_DIR)"},
     &RunRequest::history_dir},
    {{.id = "history_pointer_file",
      .long_name = "history-pointer-file",
      .value_name = "FILE",
      .kind = ArgKind::single,
      .value_kind = ValueKind::path_or_empty,
      .help = "Append one line per harness run this run begins (with history on) to this file, "
              "saying where its history session went — so a consumer that starts many runs finds "
              "their sessions by reading one small file. Also `history_pointer_file` in config or "
              "TALLYFORGE_HISTORY_POINTER_FILE. Read it back with `tallyforge history pointers "
              "<FILE>`"},
     &RunRequest::history_pointer_file},
    {{.id = "history_name",
      .long_name = "history-name",
      .value_name = "NAME",
      .kind = ArgKind::single,
      .help = "Human-meaningful label for this session, shown by `tallyforge history list` and "
              "resolvable by `tallyforge history show`. Defaults to a slug of the first prompt"},
     &RunRequest::history_name},
    {{.id = "history_label",
      .long_name = "history-label",
      .value_name = "KEY=VALUE",
      .kind = ArgKind::repeated,
      .help = "Attach a validated KEY=VALUE label to every history record (repeatable). Labels "
              "from the CLI override the same keys from TALLYFORGE_HISTORY_LABELS and config "
              "`history_labels`"},
     &RunRequest::history_label},
    {k_format_arg, ReportFormatPair{}},
    {k_compact_arg, ReportFormatPair{}},
    {{.id = "passthrough",
      .value_name = "HARNESS_ARG",
      .kind = ArgKind::trailing,
      .help = "Extra arguments appended verbatim to each harness command, after `--`. Intended "
              "for single-harness runs (the flags differ per harness)"},
     &RunRequest::passthrough},
};

// The parser's rows, in the same order.
template <std::size_t N>
constexpr std::array<ArgSpec, N> arg_rows(const RunOption (&options)[N]) {
  // N is deduced from the array passed in, so no row count is kept by hand. The braces give each
  // element the defaults of ArgSpec before it is overwritten, which also leaves no element
  // uninitialised during constant evaluation.
  std::array<ArgSpec, N> rows{};
  // Copying an ArgSpec copies its string views, not the text behind them. The views in the copies
  // therefore refer to the same literals as the table's rows, and those live for the whole
  // program. The target half of each row is left behind, since the parser has no use for it.
  for (std::size_t i = 0; i < N; ++i) rows[i] = options[i].arg;
  return rows;
}

// This has to be an object with static storage, not a temporary passed straight into the command
// spec: `k_run_command.args` is a span that owns nothing and would dangle once a temporary array
// was gone. It is computed at compile time from the table above, so it must also come after it.
constexpr auto k_run_args = arg_rows(k_run_options);

// A token that passed the option's value list always names a member.
template <class E>
std::optional<E> choice(const ArgMatches& matches, std::string_view id) {
  // `value` falls back to a declared default, but the choice rows in this table declare none, so
  // an omitted option gives no token here.
  std::optional<std::string_view> token = matches.value(id);
  // An empty result keeps "not asked for" apart from an explicit request for the usual behaviour.
  // Omitting `--run-mode` leaves its field empty, while `--run-mode fallback` stores a member,
  // although the help names `fallback` as the default. Returning a default member here would erase
  // that difference for whoever reads the request.
  if (!token) return std::nullopt;
  // The names known for E and the tokens in the row's `choices` are two separate lists that must
  // agree. The parser has already refused a token outside `choices`, so a user's typing mistake
  // ends as a usage error there and does not get this far.
  if (auto member = support::enum_from_name<E>(*token)) return member;
  // Reached when `choices` lists a token for which E has no name, for example after a word is
  // added to the row but not to the enum's names. That is a mistake in the program, not in the
  // command line, so it is not reported as a UsageError. No return follows, so this must not come
  // back.
  TALLYFORGE_FAIL("`" + std::string(id) + "` accepted a value that names no member");
}

// One option read into the request field its row names; the field's type
// picks the reading.
void read_into(bool& field, const ArgMatches& matches, std::string_view id) {
  // The assignment is unconditional: an absent flag writes false over whatever the field held.
  // That suits a field with a single flag, but not one shared by an on and an off flag, which is
  // why those pairs use Preset targets.
  field = matches.flag(id);
}
void read_into(std::vector<std::string>& field, const ArgMatches& matches, std::string_view id) {
  // Values keep their command-line order, and splitting at commas is the row's choice. `--harness
  // a,b --harness c` gives a, b, c because that row sets `comma_split`; `--prompt "a, b"` stays
  // one value because its row does not. An option that was not given leaves an empty list.
  field = matches.texts(id);
}
void read_into(std::optional<std::string>& field, const ArgMatches& matches, std::string_view id) {
  // Text values may be empty, so a given empty string and an absent option are different results:
  // the first is an optional holding "", the second is an empty optional. Code that tests the
  // field must decide which of the two it means.
  field = matches.text(id);
}
void read_into(std::optional<std::filesystem::path>& field, const ArgMatches& matches,
               std::string_view id) {
  // What an empty path means depends on the row. With `ValueKind::path` the parser has refused it
  // already, while `path_or_empty`, used by `history_dir` and `history_pointer_file`, lets it
  // through as a request for the default. Such a field can thus hold a path that is present but
  // empty.
  field = matches.path(id);
}
void read_into(std::vector<std::filesystem::path>& field, const ArgMatches& matches,
               std::string_view id) {
  // The order is that of the command line. `--prompt-file` does not set `comma_split`, so a comma
  // within a file name does not cut the name in two.
  field = matches.paths(id);
}
void read_into(std::optional<std::uint64_t>& field, const ArgMatches& matches,
               std::string_view id) {
  // The parser has checked the number against the row's `int_max`, so no range check is repeated
  // here. A 64-bit field can take any number such a row lets through, up to UINT64_MAX.
  field = matches.number(id);
}
// The row's limit keeps the number within 32 bits.
void read_into(std::optional<std::uint32_t>& field, const ArgMatches& matches,
               std::string_view id) {
  // The cast itself checks nothing. A row with `int_max` set to UINT64_MAX that was pointed at a
  // 32-bit field would compile, and 4294967296 would be stored as 0, so such a row needs
  // `k_u32_max`. Unlike the other readings, this one leaves the field as it was when the option is
  // absent.
  if (auto number = matches.number(id)) field = static_cast<std::uint32_t>(*number);
}
// The constraint keeps this overload to enums. An optional of a type with no overload of its own,
// such as `std::optional<bool>`, matches nothing, so a row that points at one fails to compile
// instead of being read in the wrong way. A request field of a new type needs a new overload here
// before a row can name it.
template <class E>
requires std::is_enum_v<E>
void read_into(std::optional<E>& field, const ArgMatches& matches, std::string_view id) {
  // Absence is written too: without the option, the field becomes empty even if an earlier row had
  // set it. For `mode` this is harmless because its row runs before the two shorthand flags that
  // share the field.
  field = choice<E>(matches, id);
}

// Applies one row's target to the arguments being filled.
struct RowReader {
  // The members refer to the caller's objects and own nothing, so a reader must not outlive the
  // call it is made for. The call operators are const and still change the record, because
  // constness does not reach through the reference `args`.
  const ArgMatches& matches;
  std::string_view id;
  RunArgs& args;

  // T is deduced as the type of the field, and that alone selects the `read_into` overload. The
  // member pointer of a `harness` row and that of an `all` row thus lead to different readings
  // with no tag in the table. The pointer is into RunRequest but is applied to a RunArgs, which
  // works because the request's fields are part of that record.
  template <class T>
  void operator()(T RunRequest::*member) const {
    read_into(args.*member, matches, id);
  }
  // Serves flags that stand for a fixed value, where several rows may write one field. A flag that
  // is absent must leave the field alone: with `--stream` given, the later `no_stream` row would
  // otherwise wipe out the true that the `stream` row had just stored.
  template <class T>
  void operator()(const Preset<T>& preset) const {
    // Traced for `--bypass`: the `mode` row first stores an empty optional, the `no_bypass` row
    // finds its flag absent and writes nothing, and the `bypass` row stores
    // `PermissionMode::bypass`. With none of the three given, the field stays empty.
    if (matches.flag(id)) args.*(preset.member) = preset.value;
  }
  void operator()(ResumeSession) const {
    // The request exists only when `--resume` was given, so whether `args.resume` holds a value
    // also records whether a session is being resumed. A later `fork` row changes this same
    // object.
    if (auto session = matches.text(id)) args.resume = domain::ResumeRequest{*session, false};
  }
  // --fork needs --resume, whose row comes first.
  void operator()(ForkResumed) const {
    // Without the flag nothing is touched, so a plain `--resume` keeps the request just as its own
    // row made it.
    if (!matches.flag(id)) return;
    // A user who types `--fork` alone does not get here: the row's `needs` makes the parser refuse
    // that line with a usage error. What this catches is a table in which `fork` has been moved
    // above `resume`, where the next line would use an empty optional.
    if (!args.resume) TALLYFORGE_FAIL("`fork` was read before `resume`");
    args.resume->fork = true;
  }
  // The body is empty because neither `--format` nor `--compact` decides the format alone;
  // `run_args_from_matches` reads both after the walk. The overload still has to exist, since
  // `std::visit` does not compile unless the visitor accepts each alternative of the target.
  void operator()(ReportFormatPair) const {}
};

}  // namespace

// With `constinit` the build fails if this would need initialising at run time. The spec is
// therefore complete before any dynamic initialisation starts, and a table in another source file
// may hold its address without depending on the order in which files are initialised.
constinit const CommandSpec k_run_command{
    .name = "run",
    .about =
        "Run a prompt across one or more harnesses — a fallback chain by default, all at "
        "once under --run-mode parallel; print a human-readable report (or the JSON one with "
        "`--format json` / `--compact`)",
    .args = k_run_args,
};

// The span covers the static table itself, so it stays valid for the whole program and shows the
// rows in the order in which they are applied, each with its parser row and its target.
std::span<const RunOption> run_options() { return k_run_options; }

// `matches` must belong to `k_run_command`, or to a command that declares the same ids: looking up
// an id the command does not declare aborts. The walk returns no errors, so a UsageError can only
// come from the format step after it. Conflicts, requirements and malformed values have been
// refused by the parser and are not checked again.
std::expected<RunArgs, UsageError> run_args_from_matches(const ArgMatches& matches) {
  // A RunArgs field that no row targets keeps the value it gets here. The same holds for fields
  // written only through Preset, resume or fork targets when their options are absent.
  RunArgs args;
  for (const RunOption& option : k_run_options) {
    // A new reader is made for each row, but `args` is the same record throughout, and that is how
    // the `fork` row sees the request left by the `resume` row. The id comes from the same row as
    // the target, so a value cannot end up in another option's field.
    std::visit(RowReader{matches, option.arg.id, args}, option.target);
  }
  // Settles the two options whose rows the walk passed over, giving one format from both. It reads
  // `matches` and not the record, so it does not depend on what the rows wrote.
  TRY_ASSIGN(args.format, output_format_from_matches(matches));
  return args;
}

}  // namespace tallyforge::app
