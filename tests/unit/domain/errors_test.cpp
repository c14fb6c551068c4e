/*
 * Pins the exact user-facing text of SystemError and CoreError. The main table holds one CoreError
 * per CoreErrorKind and uses a row's position as the expected kind, so it guards the wording and
 * the enum order together. The tests after it cover what one row per kind cannot show: messages
 * that vary with a flag or a SettingSource, the byte count of a socket path, the cutting of long
 * quoted values, and values that look like placeholders. SystemError is tested first because many
 * CoreError messages end with its text.
 */
#include "core/domain/errors.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tallyforge::domain {
namespace {

// An error number adds the suffix "(os error N)" to the system's description, and a plain message
// gets no suffix. The description comes from the platform, so these expectations rely on its
// English wording for error 2.
TEST(SystemError, RendersMessageWithErrorNumber) {
  EXPECT_EQ(SystemError::from_errno(2).text(), "No such file or directory (os error 2)");
  EXPECT_EQ(SystemError::from_message("broken").text(), "broken");
  // With a nonzero number the text is built from the number alone: the word "open" passed along
  // with it does not appear in the result.
  EXPECT_EQ(SystemError::from_os_error({2, "open"}).text(),
            "No such file or directory (os error 2)");
  // Zero means that no system error was recorded, so the accompanying text is used as it stands.
  // Without this case a short write would be described by whatever the platform says for error 0.
  EXPECT_EQ(SystemError::from_os_error({0, "short write: 3 of 9 bytes"}).text(),
            "short write: 3 of 9 bytes");
}

// A row carries no kind of its own, because its index in the table is the kind it must have.
// Moving a row therefore changes what it asserts. Rows are copied out of the vector's initializer
// list, so CoreError has to stay copyable.
struct GoldenCase {
  CoreError error;
  std::string expected;
};

// One row per kind, in declaration order, so the table also pins the order of
// CoreErrorKind.
TEST(CoreError, EveryKindRendersItsText) {
  // Shared by the rows whose message ends in a system error. They all expect the same tail, "No
  // such file or directory (os error 2)", so a change to SystemError's format shows up in each of
  // them.
  const SystemError not_found = SystemError::from_errno(2);
  // Insert a new row where its kind stands in the enum, not at the end. Many factories take
  // several strings in a row, which the compiler cannot tell apart, so differing arguments let the
  // text reveal a swap: unknown_variant must put "codex" before "fast" in
  // `[harness.codex.variant.fast]`. The timeout row uses the largest 64-bit value to show that it
  // prints unsigned and in full. The last row expects Linux's meaning of error 11, and the socket
  // row expects a limit of 108 bytes.
  const std::vector<GoldenCase> cases = {
      {CoreError::no_harness_selected(),
       "no harness selected: pass --all or --harness <id>, or set `all`/`harnesses` in "
       "tallyforge.toml (see `tallyforge list`)"},
      {CoreError::unknown_harness("claude", "claude-code, codex"),
       "unknown harness id `claude`. valid ids: claude-code, codex"},
      {CoreError::unknown_variant("codex:fast", "codex", "fast"),
       "unknown harness variant `codex:fast`; declare it under `[harness.codex.variant.fast]`"},
      {CoreError::variant_env_file_read("/tmp/x.toml", not_found),
       "could not read variant environment file `/tmp/x.toml`: No such file or directory (os error "
       "2)"},
      {CoreError::variant_env_file_not_private("/tmp/x.toml"),
       "variant environment file `/tmp/x.toml` must be a regular file readable only by its owner "
       "(mode 0600 or stricter)"},
      {CoreError::variant_env_file_line("/tmp/x.toml", 3),
       "invalid line 3 in variant environment file `/tmp/x.toml`; expected KEY=VALUE"},
      {CoreError::variant_env_from_unset("API_KEY"),
       "variant environment indirection `API_KEY` is not set in the parent process"},
      {CoreError::conflicting_sync_settings(".codex/config.toml", "codex", "codex:fast"),
       "harness selections `codex` and `codex:fast` resolve to conflicting sync settings for the "
       "shared `.codex/config.toml` config file"},
      {CoreError::mock_harness_not_selected("codex:fast"),
       "--mock-harness `codex:fast` must name a selected harness"},
      {CoreError::mock_harness_executable(not_found),
       "could not locate the running tallyforge executable for --mock-harness: No such file or "
       "directory (os error 2)"},
      {CoreError::timeout_too_large(std::numeric_limits<std::uint64_t>::max()),
       "timeout 18446744073709551615s is too large to represent as a deadline on this platform"},
      {CoreError::no_prompt(), "no prompt provided: pass --prompt <text> or --prompt-file <path>"},
      {CoreError::stdin_prompt_file_repeated(2),
       "--prompt-file - (stdin) can be given only once, but it was passed 2 times"},
      {CoreError::stdin_read_twice(2),
       "stdin ('-') can be read only once, but 2 inputs request it (across --prompt-file and "
       "--system-file)"},
      {CoreError::batch_needs_single_harness("codex, goose", 2),
       "a batch run (more than one prompt) needs exactly one harness (a shared cache prefix is per "
       "harness/model), but 2 were selected: codex, goose. Select one with --harness <id>"},
      {CoreError::batch_with_resume(),
       "a batch run (more than one prompt) cannot be combined with --resume/--fork (those continue "
       "a single session with a single prompt)"},
      {CoreError::incompatible_with_chain("--resume", "a chain cannot resume one session", false),
       "the default run mode `fallback` is incompatible with --resume over more than one harness: "
       "a chain cannot resume one session"},
      {CoreError::incompatible_with_multi_model("--resume", "a chain cannot resume one session"),
       "a multi-model run (more than one --model / config `models`) is incompatible with --resume "
       "(a chain cannot resume one session)"},
      {CoreError::resume_needs_single_harness("codex, goose", 2),
       "--resume needs exactly one harness (a session belongs to one harness), but 2 were "
       "selected: codex, goose"},
      {CoreError::resume_unsupported("codex", "claude-code, codex"),
       "harness `codex` does not support --resume. supported: claude-code, codex"},
      {CoreError::fork_unsupported("codex", "claude-code, codex"),
       "harness `codex` does not support --fork (it resumes linearly, appending in place). "
       "supported: claude-code, codex"},
      {CoreError::session_needs_single_harness("codex, goose", 2),
       "--session needs exactly one harness in the parallel run mode (a named session belongs to "
       "one harness), but 2 were selected: codex, goose. Use --run-mode fallback to bind a named "
       "session to a priority chain (it anchors to the first session-capable harness)."},
      {CoreError::session_with_batch(),
       "--session cannot be combined with a batch run (more than one prompt): a named session is "
       "one continued conversation, not a fan-out"},
      {CoreError::session_unsupported("codex", "claude-code, codex"),
       "harness `codex` does not support --session: it exposes no session id headlessly, so a "
       "named handle cannot be mapped to it. supported: claude-code, codex"},
      {CoreError::session_not_continuable_under_control("review", "codex", "claude-code, codex",
                                                        "acp-cancel"),
       "session `review` cannot be continued on harness `codex` under --control: its control "
       "mechanism `acp-cancel` drives the turn over its own protocol and implements no resume "
       "request, so the turn would open a NEW conversation rather than continue this one. Keep "
       "--control and pass a fresh --session name to open a new conversation deliberately (the "
       "flag itself cannot be dropped: --control is addressed by the handle). Mechanisms that "
       "continue a session under --control: claude-code, codex"},
      {CoreError::session_format_unsupported("codex", "text", "json, stream-json"),
       "harness `codex` cannot capture --session under explicitly selected output format `text`: "
       "its session id is emitted only in json, stream-json. Remove --output-format/config "
       "`output_format` to let tallyforge select a session-bearing format"},
      {CoreError::session_harness_mismatch("review", "goose", "codex"),
       "session `review` was created on harness `goose`, so it cannot be continued on `codex` (a "
       "named session is bound to one harness; use a different --session name)"},
      {CoreError::no_session_store_dir(),
       "cannot resolve a session store directory (no --session-dir and no platform state dir): set "
       "--session-dir <DIR>"},
      {CoreError::session_name_too_long("review", 230, 226),
       "session name `review` is too long for a file name: the session store names its file after "
       "the name's slug, which is 230 bytes here, past the 226 bytes a slug may have (use a "
       "shorter --session name)"},
      {CoreError::session_store_access(
           "/s", SystemError::from_message("refusing the state directory /s: group or others may "
                                           "write to it (mode 0777)")),
       "could not access the session store under `/s`: refusing the state directory /s: group or "
       "others may write to it (mode 0777)"},
      {CoreError::mode_unsupported("codex", "bypass", "claude-code, codex"),
       "harness `codex` does not support `--mode bypass`. supported modes: claude-code, codex"},
      {CoreError::reasoning_unsupported("codex", "codex, goose"),
       "harness `codex` cannot take a reasoning/effort setting headlessly: it exposes no reasoning "
       "flag (effort is provider/model config there). harnesses that can: codex, goose"},
      {CoreError::reasoning_needs_model("codex"),
       "harness `codex` delivers reasoning effort through the model id (`--model "
       "'MODEL[effort=…]'`), so `--reasoning` needs a model — set --model or `[harness.codex] "
       "model`"},
      {CoreError::harness_config_read("/tmp/x.toml", not_found),
       "could not read harness config `/tmp/x.toml`: No such file or directory (os error 2)"},
      {CoreError::harness_config_unparsable("/tmp/x.toml", "a chain cannot resume one session"),
       "cannot sync into `/tmp/x.toml`: a chain cannot resume one session (tallyforge only "
       "rewrites files it can parse, so it never destroys content it does not understand)"},
      {CoreError::no_hook_mapping("codex"),
       "harness `codex` has no hook mapping, so tallyforge cannot install a hook into it"},
      {CoreError::no_global_hook_location("codex"),
       "harness `codex` has no user-global hook location, so tallyforge cannot install a global "
       "hook into it"},
      {CoreError::global_hook_dir_unresolved("codex", "HOME"),
       "cannot resolve the user-global hook directory for `codex`: HOME is not set"},
      {CoreError::global_sync_with_project_settings("codex"),
       "`tallyforge sync --global` installs hooks only, but permission rules or `settings` are "
       "configured for `codex` — those are project-scoped (sync them without --global, or remove "
       "them)"},
      {CoreError::no_pre_tool_gate("codex"),
       "harness `codex` has no pre-tool gate, so `tallyforge gate codex` cannot emit a verdict"},
      {CoreError::mock_rules_read("/tmp/x.toml", not_found),
       "could not read mock rules file `/tmp/x.toml`: No such file or directory (os error 2)"},
      {CoreError::mock_rules_invalid("/tmp/x.toml", "a chain cannot resume one session"),
       "invalid mock rules file `/tmp/x.toml`: a chain cannot resume one session"},
      {CoreError::mock_action_unsupported("codex", "rewrite"),
       "harness `codex` cannot express the mock action `rewrite`, so `tallyforge mock codex` "
       "refuses this ruleset (see `mock_rewrite`/`supports_mock_deny` in `tallyforge list`)"},
      {CoreError::mock_hook_refused("codex", "a chain cannot resume one session"),
       "harness `codex` cannot take a one-shot mock hook (`--mock-rules`/`--spy-file`): a chain "
       "cannot resume one session"},
      {CoreError::hook_command_whitespace("/tmp/x.toml"),
       "cannot embed `/tmp/x.toml` into a hook command: it contains whitespace (hook commands are "
       "tokenized on spaces by some harnesses; use space-free paths)"},
      {CoreError::invalid_hook_plugin_name("../x"),
       "invalid hook plugin_name `../x`: it must name one file (no `/`, `\\`, control characters, "
       "`.` or `..`)"},
      {CoreError::hook_command_unsafe("/tmp/p;x", ";"),
       "cannot embed `/tmp/p;x` into a hook command: it contains `;`, which a shell would "
       "interpret (use a path of letters, digits and / . _ - + , = : @ %)"},
      {CoreError::mock_hook_wiring("a chain cannot resume one session"),
       "could not wire the one-shot mock hook: a chain cannot resume one session"},
      {CoreError::harness_config_write("/tmp/x.toml", not_found),
       "could not write harness config `/tmp/x.toml`: No such file or directory (os error 2)"},
      {CoreError::starter_config_exists("/tmp/x.toml"),
       "/tmp/x.toml already exists; pass --force to overwrite it (nothing was written)"},
      {CoreError::starter_config_write("/tmp/x.toml", not_found),
       "could not write starter config `/tmp/x.toml`: No such file or directory (os error 2)"},
      {CoreError::prompt_file_read("/tmp/x.toml", not_found),
       "could not read prompt file `/tmp/x.toml`: No such file or directory (os error 2)"},
      {CoreError::system_file_read("/tmp/x.toml", not_found),
       "could not read system prompt file `/tmp/x.toml`: No such file or directory (os error 2)"},
      {CoreError::schema_file_read("/tmp/x.toml", not_found),
       "could not read schema file `/tmp/x.toml`: No such file or directory (os error 2)"},
      {CoreError::invalid_schema("a chain cannot resume one session"),
       "invalid --schema: a chain cannot resume one session"},
      {CoreError::invalid_stream("a chain cannot resume one session"),
       "invalid --stream: a chain cannot resume one session"},
      {CoreError::text_format_conflict(SettingSource::stream_flag()),
       "--format text cannot be combined with --stream: a streaming run's stdout is its NDJSON "
       "event/result protocol (drop --format text, or pass --format json)"},
      {CoreError::config_file_read("/tmp/x.toml", not_found),
       "could not read config file `/tmp/x.toml`: No such file or directory (os error 2)"},
      {CoreError::config_file_invalid("/tmp/x.toml", "a chain cannot resume one session"),
       "invalid config file `/tmp/x.toml`: a chain cannot resume one session"},
      {CoreError::env_override_invalid("a chain cannot resume one session"),
       "invalid environment-variable config override: a chain cannot resume one session"},
      {CoreError::invalid_bin_override("oops"),
       "invalid --bin override `oops`: expected the form ID=PATH"},
      {CoreError::invalid_env_option("oops"), "invalid --env `oops`: expected the form KEY=VALUE"},
      {CoreError::output_write("/tmp/x.toml", not_found),
       "could not write output to `/tmp/x.toml`: No such file or directory (os error 2)"},
      {CoreError::history_access("/tmp/x.toml", not_found),
       "could not access history under `/tmp/x.toml`: No such file or directory (os error 2)"},
      {CoreError::no_history_dir(),
       "no history directory: pass --history-dir, set `history_dir` in config, or "
       "TALLYFORGE_HISTORY_DIR (a default under the platform state dir could not be resolved)"},
      {CoreError::history_format_conflict("codex", "stream-json", "codex, goose"),
       "harness `codex` needs output format `stream-json` for history telemetry, but `codex, "
       "goose` was selected; remove the explicit format or incompatible native schema"},
      {CoreError::history_record_not_indexed("0190a4b2-7c1d-7e3f-8a9b-0c1d2e3f4a5b"),
       "history record `0190a4b2-7c1d-7e3f-8a9b-0c1d2e3f4a5b` was not found in the index segment "
       "for its date; a run the dated index does not hold (recorded by an older tallyforge, or "
       "copied in from another store) is found with `--all-time`, or indexed for good by "
       "`tallyforge history reindex`"},
      {CoreError::invalid_history_label("a chain cannot resume one session"),
       "invalid history label: a chain cannot resume one session"},
      {CoreError::invalid_history_cursor("oops"), "invalid history cursor `oops`: expected a UUID"},
      {CoreError::control_needs_session(),
       "--control requires --session <NAME>: a run with no caller-owned handle has no address a "
       "`tallyforge interrupt` process could resolve"},
      {CoreError::control_unsupported("codex", "codex, goose"),
       "harness `codex` has no out-of-band turn control, so --control cannot be honored "
       "(control-capable: codex, goose)"},
      {CoreError::control_needs_single_harness("codex, goose"),
       "--control needs exactly one harness in the parallel run mode (control drives one live "
       "turn), but these were selected: codex, goose. Use --run-mode fallback to bind control to a "
       "priority chain"},
      {CoreError::control_with_batch(),
       "--control drives one live turn, so it cannot be combined with a batch run (more than one "
       "prompt)"},
      {CoreError::control_needs_unix_socket(),
       "--control needs a unix domain socket, which this platform does not provide"},
      {CoreError::stream_under_server_control("codex"),
       "harness `codex` submits its controlled turn to a server rather than running its CLI, so "
       "there is no line-by-line output to stream; drop --stream (the report still carries the "
       "turn's transcript)"},
      {CoreError::control_with_schema(),
       "--control cannot be combined with --schema: the structured-output retry loop re-prompts, "
       "which would need a second turn on the control channel's open stdin"},
      {CoreError::control_mode_in_environment("codex", "bypass"),
       "harness `codex` carries `--mode bypass` in its own configuration environment, and a "
       "controlled turn does not hand that environment to the server it is submitted to — so the "
       "turn would run under the server's own policy rather than the one asked for. Use --mode "
       "default (deny and continue) or --mode bypass, or drop --control"},
      {CoreError::control_format_conflict("codex", "stream-json", "codex, goose"),
       "harness `codex` needs output format `stream-json` for --control, but `codex, goose` was "
       "selected; drop the explicit --output-format"},
      {CoreError::control_model_unreachable("goose", "acp-cancel", "`--model m1`"),
       "harness `goose` takes no model in a controlled turn: its control mechanism `acp-cancel` "
       "has no way to hand one over, so `--model m1` would not reach it and the turn would run "
       "on the harness's own default. Set the model in the harness's own configuration instead, "
       "or drop --control"},
      {CoreError::control_socket_path_too_long("/s/control/review.sock"),
       "the control socket address `/s/control/review.sock` is 23 bytes, past this platform's "
       "108-byte unix-socket address limit (`sun_path`, terminating NUL included), and the session "
       "name is already as short as it can be made. Point the session store somewhere shorter "
       "(--session-dir): the socket lives in its `control/` directory"},
      {CoreError::control_socket_open("/tmp/x.toml", not_found),
       "could not open the control socket `/tmp/x.toml`: No such file or directory (os error 2)"},
      {CoreError::no_session_dir(),
       "no session store directory: pass --session-dir (a default under the platform state dir "
       "could not be resolved)"},
      {CoreError::invalid_input("a chain cannot resume one session"),
       "--input is not a usable redirection: a chain cannot resume one session"},
      {CoreError::session_dir_not_utf8("/tmp/x.toml"),
       "--session-dir `/tmp/x.toml` is not valid UTF-8, so it cannot address a session store"},
      {CoreError::json_output("invalid UTF-8 at line 1 column 4"),
       "failed to write JSON output: invalid UTF-8 at line 1 column 4"},
      {CoreError::stdout_write(not_found),
       "could not write to stdout: No such file or directory (os error 2)"},
      {CoreError::prompt_with_nul("standard input (--prompt-file -)"),
       "the prompt from standard input (--prompt-file -) holds a NUL character (U+0000), which a "
       "harness cannot receive intact; remove it"},
      {CoreError::working_dir_unusable("/tmp/x.toml", not_found),
       "could not use `/tmp/x.toml` as the working directory (--cwd): No such file or directory "
       "(os error 2)"},
      {CoreError::output_dir_unusable("/tmp/x.toml", not_found),
       "could not use `/tmp/x.toml` as the output directory (--output-dir): No such file or "
       "directory (os error 2)"},
      {CoreError::temp_file_write("/tmp/tallyforge-input-codex-7-0.txt", not_found),
       "could not write temporary file `/tmp/tallyforge-input-codex-7-0.txt`: No such file or "
       "directory (os error 2)"},
      {CoreError::thread_start("a worker thread", SystemError::from_errno(11)),
       "could not start a worker thread: Resource temporarily unavailable (os error 11)"},
  };
  // The index does double duty as row number and expected enum value. The checks are EXPECTs, so
  // one wrong row does not hide the results of the rows after it.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Rows have no name, so the expected text identifies the one that failed.
    SCOPED_TRACE(cases[i].expected);
    // Holds only while the enumerators count up from 0 without gaps. The first row,
    // no_harness_selected, must be kind 0 and unknown_harness kind 1. If a kind is added in the
    // middle of the enum without a row, every later row fails here, and the first failure marks
    // the place where the row belongs.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i);
    EXPECT_EQ(cases[i].error.message(), cases[i].expected);
  }
  // The loop sees only the rows that exist, so a table that stops early would pass it. This closes
  // that gap by tying the row count to the last kind: its value plus one is the number of kinds,
  // since they start at 0. When a new kind is added at the end of the enum, name it here in place
  // of thread_start and append its row.
  EXPECT_EQ(static_cast<std::size_t>(CoreErrorKind::thread_start) + 1, cases.size());
}

// The main table has just one row for this kind, with the flag false. Here the same option and
// reason are rendered with both values, so the two messages differ only in their opening.
TEST(CoreError, IncompatibleWithChainNamesHowTheRunModeWasChosen) {
  // False means the user did not choose the mode, so the message calls `fallback` the default and
  // names no option that was never typed.
  EXPECT_EQ(CoreError::incompatible_with_chain("--fork", "forks need one session", false).message(),
            "the default run mode `fallback` is incompatible with --fork over more than one "
            "harness: forks need one session");
  // True means the mode was given on the command line, so the message quotes it as `--run-mode
  // fallback`, the thing the user can change.
  EXPECT_EQ(CoreError::incompatible_with_chain("--fork", "forks need one session", true).message(),
            "`--run-mode fallback` is incompatible with --fork over more than one harness: forks "
            "need one session");
}

// One kind serves four sources, and the main table shows only the --stream flag. Each source needs
// its own wording, because the remedy depends on where the setting came from.
TEST(CoreError, TextFormatConflictExplainsEachSource) {
  // Shared by the config file and the environment variable. With those there is no --stream on the
  // command line to drop, so the advice offers --no-stream first, which the message for the flag
  // leaves out.
  const std::string stream_setting =
      "a streaming run's stdout is its NDJSON event/result protocol (pass --no-stream, drop "
      "--format text, or pass --format json)";
  // The config file row uses a path with a space to show that the path is inserted as given, with
  // no quoting or escaping. The --compact row has a reason of its own, since that conflict is
  // about how JSON is rendered and not about streaming.
  const struct {
    SettingSource source;
    std::string expected;
  } cases[] = {
      {SettingSource::stream_flag(),
       "--format text cannot be combined with --stream: a streaming run's stdout is its NDJSON "
       "event/result protocol (drop --format text, or pass --format json)"},
      {SettingSource::stream_in_config_file("/home/u/my project/tallyforge.toml"),
       "--format text cannot be combined with `stream = true` in /home/u/my "
       "project/tallyforge.toml "
       "(the --stream setting): " +
           stream_setting},
      {SettingSource::stream_env(),
       "--format text cannot be combined with TALLYFORGE_STREAM (the --stream setting): " +
           stream_setting},
      {SettingSource::compact_flag(),
       "--format text cannot be combined with --compact: --compact is a JSON rendering choice "
       "(drop it, or pass --format json)"},
  };
  // The struct has no name, so the element type must be deduced.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const CoreError error = CoreError::text_format_conflict(c.source);
    // The source changes only the text. Even --compact reports the same kind, so code that
    // branches on kind() need not know which setting caused the conflict.
    EXPECT_EQ(error.kind(), CoreErrorKind::text_format_conflict);
    EXPECT_EQ(error.message(), c.expected);
  }
}

// The reported size is the path's length plus one for the terminating NUL, because the limit it is
// compared with includes that byte. The main table shows the same sum on a short path:
// `/s/control/review.sock` has 22 characters and is reported as 23 bytes. That path is well under
// 108, so the factory only words the error, and deciding whether a path fits is left to its
// caller.
TEST(CoreError, ControlSocketPathCountsTheTerminatingNul) {
  // One slash, 114 letters and the five characters of ".sock" make 120.
  const std::string path = "/" + std::string(114, 'd') + ".sock";
  // Guards the arithmetic behind the literal 121 below. If the path is edited, the test stops here
  // with a clear cause and not with a mismatch in a long message.
  ASSERT_EQ(path.size(), 120u);
  EXPECT_EQ(CoreError::control_socket_path_too_long(path).message(),
            "the control socket address `" + path +
                "` is 121 bytes, past this platform's 108-byte unix-socket address limit "
                "(`sun_path`, terminating NUL included), and the session name is already as "
                "short as it can be made. Point the session store somewhere shorter "
                "(--session-dir): the socket lives in its `control/` directory");
}

// Values echoed from input are shortened so that a huge argument cannot drown the message, while
// the fixed text around them survives. The cut happens inside the backticks, so the closing one
// and the advice after it still appear.
TEST(CoreError, LongQuotedValuesAreCutButExplanationsAreNot) {
  const std::string huge(100000, 'x');
  // The first 300 characters are kept. Each x is a single byte, so this input does not show
  // whether the cut counts bytes or characters.
  const std::string kept(300, 'x');
  // The number after the ellipsis is the full size of the value, 100000 bytes, not the 99700 that
  // were left out. The list of valid ids follows uncut.
  EXPECT_EQ(CoreError::unknown_harness(huge, "codex").message(),
            "unknown harness id `" + kept + "\u2026 (100000 bytes)`. valid ids: codex");
  // A second factory with the same expectation shows that the cut is not peculiar to
  // unknown_harness.
  EXPECT_EQ(
      CoreError::invalid_bin_override(huge).message(),
      "invalid --bin override `" + kept + "\u2026 (100000 bytes)`: expected the form ID=PATH");
  // A reason is the lower layer's whole explanation, bounded there.
  EXPECT_EQ(CoreError::invalid_schema(huge).message(), "invalid --schema: " + huge);
}

// User text may itself contain braces that look like a placeholder. It has to come out unchanged,
// so a message must be filled in one pass that never looks again at what it has inserted.
TEST(CoreError, InsertedValuesAreNotExpandedAgain) {
  // The first value contains `{variant}` while the variant is "v", and the harness is literally
  // `{harness}`. Replacing placeholders one after another over the growing text could turn
  // `x:{variant}` into `x:v`. The expected text keeps both braced words and has "v" only in its
  // own place at the end of the table name.
  EXPECT_EQ(
      CoreError::unknown_variant("x:{variant}", "{harness}", "v").message(),
      "unknown harness variant `x:{variant}`; declare it under `[harness.{harness}.variant.v]`");
  // An empty reason is inserted as nothing: the message ends after the colon and its space, with
  // no substitute word and no trimming.
  EXPECT_EQ(CoreError::invalid_schema("").message(), "invalid --schema: ");
}

}  // namespace
}  // namespace tallyforge::domain
