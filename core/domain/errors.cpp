/*
 * Turns each failure into a CoreError: a kind for code to test and one finished message for the
 * user. Most factories hand a template and named values to fill, which copies everything into the
 * returned string, so the views passed in need to last only for the call. SystemError supplies the
 * operating system's part of a message through text(). For the --format text conflict,
 * fmt_setting_source names the setting and setting_explanation says why it clashes.
 */
#include "core/domain/errors.hpp"

#include <initializer_list>

#include "core/support/text/quoted_value.hpp"

namespace tallyforge::domain {

namespace {

// Both members only view their text. A factory may pass a temporary such as std::to_string(count),
// because it lives until the full expression with the fill call ends; a Field kept any longer
// would dangle.
struct Field {
  std::string_view name;
  std::string_view value;
};

// Substitutes each "{name}" of the template once, left to right; the inserted
// values are never scanned again, so a value holding braces stays as it is.
// A value whose placeholder stands in backticks ("`{id}`") is cut when long
// (support::cut_quoted_value).
std::string fill(std::string_view pattern, std::initializer_list<Field> fields) {
  std::string out;
  out.reserve(pattern.size() + 64);
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    const std::size_t open = pattern.find('{', pos);
    // An opening brace with no closing one ends the loop as well; the text from pos on is then
    // copied as it stands after the loop.
    if (open == std::string_view::npos) break;
    const std::size_t close = pattern.find('}', open);
    if (close == std::string_view::npos) break;
    const std::string_view name = pattern.substr(open + 1, close - open - 1);
    const Field* field = nullptr;
    // The search goes on after a match, so of two fields with one name the later wins. The lists
    // are a handful of entries long, which keeps the linear scan cheap.
    for (const Field& candidate : fields) {
      if (candidate.name == name) field = &candidate;
    }
    // With a match the copy stops before the brace; without one it runs through the closing brace
    // and leaves the placeholder visible in the message. For "a {x} b" that is "a " when a field x
    // exists and "a {x}" when none does.
    out.append(pattern.substr(pos, (field ? open : close + 1) - pos));
    if (field) {
      // A value quoted in backticks is input being refused: bound it, so a
      // huge key or id cannot flood the terminal.
      const bool quoted = open > 0 && pattern[open - 1] == '`' && close + 1 < pattern.size() &&
                          pattern[close + 1] == '`';
      // Backticks have to touch the braces on both sides: a lone {id} between them is cut when
      // long, while the value in --mode {mode} follows a space and goes in whole. The test looks
      // at the template only, so backticks inside a value change nothing.
      out.append(quoted ? support::cut_quoted_value(field->value) : std::string(field->value));
    }
    pos = close + 1;
  }
  // Copies what follows the last placeholder. When the template ends with one, pos equals its size
  // and substr gives an empty view rather than throwing.
  out.append(pattern.substr(pos));
  return out;
}

constexpr std::string_view k_stream_protocol_explanation =
    "a streaming run's stdout is its NDJSON event/result protocol (drop --format text, or pass "
    "--format json)";
// A stream setting from a file or the environment has no flag on the command line to remove, so
// this text also offers --no-stream, which the text for the flag leaves out.
constexpr std::string_view k_stream_setting_explanation =
    "a streaming run's stdout is its NDJSON event/result protocol (pass --no-stream, drop "
    "--format text, or pass --format json)";
constexpr std::string_view k_compact_explanation =
    "--compact is a JSON rendering choice (drop it, or pass --format json)";

// There is no default label, so a compiler that warns about unhandled enumerators can point here,
// and at fmt_setting_source, when a kind is added. A value outside the cases gives an empty
// explanation.
std::string_view setting_explanation(SettingSource::Kind kind) {
  switch (kind) {
    case SettingSource::Kind::stream_flag:
      return k_stream_protocol_explanation;
    case SettingSource::Kind::stream_in_config_file:
    case SettingSource::Kind::stream_env:
      return k_stream_setting_explanation;
    case SettingSource::Kind::compact_flag:
      return k_compact_explanation;
  }
  return {};
}

}  // namespace

SystemError SystemError::from_errno(int code) {
  return SystemError{code, support::error_text(code)};
}

// Code 0 marks a failure that has no errno, for which text() returns the message alone.
SystemError SystemError::from_message(std::string message) {
  return SystemError{0, std::move(message)};
}

// A nonzero code wins and the error's own wording is dropped in favour of support::error_text;
// that wording serves only when there is no code to look up.
SystemError SystemError::from_os_error(const support::OsError& error) {
  return error.code != 0 ? from_errno(error.code) : from_message(error.what);
}

std::string SystemError::text() const {
  if (code == 0) return message;
  return message + " (os error " + std::to_string(code) + ")";
}

// The path is read only for the kind that comes from a file. The results carry their own
// backticks, so text_format_conflict places {source} in its template without any, and a long path
// is printed whole.
std::string fmt_setting_source(const SettingSource& source) {
  switch (source.kind()) {
    case SettingSource::Kind::stream_flag:
      return "--stream";
    case SettingSource::Kind::stream_in_config_file:
      return "`stream = true` in " + source.path() + " (the --stream setting)";
    case SettingSource::Kind::stream_env:
      return "TALLYFORGE_STREAM (the --stream setting)";
    case SettingSource::Kind::compact_flag:
      return "--compact";
  }
  return {};
}

std::string_view fmt_run_mode_source(bool run_mode_explicit) {
  return run_mode_explicit ? "`--run-mode fallback`" : "the default run mode `fallback`";
}

// A fixed message skips fill, as it does in the other factories that take no argument.
CoreError CoreError::no_harness_selected() {
  return {CoreErrorKind::no_harness_selected,
          "no harness selected: pass --all or --harness <id>, or set `all`/`harnesses` in "
          "tallyforge.toml (see `tallyforge list`)"};
}

// The id is the user's text and is cut when long. The valid ids arrive as one joined string, stand
// outside backticks, and are printed in full so that no choice is lost.
CoreError CoreError::unknown_harness(std::string_view id, std::string_view valid_ids) {
  return {CoreErrorKind::unknown_harness, fill("unknown harness id `{id}`. valid ids: {valid_ids}",
                                               {{"id", id}, {"valid_ids", valid_ids}})};
}

// With harness "codex" and variant "fast" the hint reads [harness.codex.variant.fast], a table
// header the user can copy into the config. Those two values share their backticks with other
// text, so fill does not shorten them and the header stays usable.
CoreError CoreError::unknown_variant(std::string_view selector, std::string_view harness,
                                     std::string_view variant) {
  return {CoreErrorKind::unknown_variant,
          fill("unknown harness variant `{selector}`; declare it under "
               "`[harness.{harness}.variant.{variant}]`",
               {{"selector", selector}, {"harness", harness}, {"variant", variant}})};
}

CoreError CoreError::variant_env_file_read(std::string_view path, const SystemError& error) {
  return {CoreErrorKind::variant_env_file_read,
          fill("could not read variant environment file `{path}`: {error}",
               {{"path", path}, {"error", error.text()}})};
}

// One message covers both ways to fail, a path that is no regular file and permissions that let
// others read it, so it states the whole requirement instead of the part that was broken.
CoreError CoreError::variant_env_file_not_private(std::string_view path) {
  return {CoreErrorKind::variant_env_file_not_private,
          fill("variant environment file `{path}` must be a regular file readable only by its "
               "owner (mode 0600 or stricter)",
               {{"path", path}})};
}

// Gives the line's number but not its content, because an environment file often holds
// credentials, which should not reach a terminal or a log.
CoreError CoreError::variant_env_file_line(std::string_view path, std::uint64_t line) {
  return {CoreErrorKind::variant_env_file_line,
          fill("invalid line {line} in variant environment file `{path}`; expected KEY=VALUE",
               {{"path", path}, {"line", std::to_string(line)}})};
}

CoreError CoreError::variant_env_from_unset(std::string_view name) {
  return {CoreErrorKind::variant_env_from_unset,
          fill("variant environment indirection `{name}` is not set in the parent process",
               {{"name", name}})};
}

// The shared file comes first in the parameters but last in the sentence. fill matches by name, so
// its list may stand in any order, but a call that swaps these views of one type still compiles.
CoreError CoreError::conflicting_sync_settings(std::string_view file, std::string_view first,
                                               std::string_view second) {
  return {CoreErrorKind::conflicting_sync_settings,
          fill("harness selections `{first}` and `{second}` resolve to conflicting sync settings "
               "for the shared `{file}` config file",
               {{"file", file}, {"first", first}, {"second", second}})};
}

CoreError CoreError::mock_harness_not_selected(std::string_view selector) {
  return {
      CoreErrorKind::mock_harness_not_selected,
      fill("--mock-harness `{selector}` must name a selected harness", {{"selector", selector}})};
}

CoreError CoreError::mock_harness_executable(const SystemError& error) {
  return {CoreErrorKind::mock_harness_executable,
          fill("could not locate the running tallyforge executable for --mock-harness: {error}",
               {{"error", error.text()}})};
}

// The unit is a letter right behind the placeholder, so 90 prints as "90s"; the argument has to be
// in whole seconds.
CoreError CoreError::timeout_too_large(std::uint64_t seconds) {
  return {CoreErrorKind::timeout_too_large,
          fill("timeout {seconds}s is too large to represent as a deadline on this platform",
               {{"seconds", std::to_string(seconds)}})};
}

CoreError CoreError::no_prompt() {
  return {CoreErrorKind::no_prompt,
          "no prompt provided: pass --prompt <text> or --prompt-file <path>"};
}

// Counts --prompt-file alone. stdin_read_twice counts over both file options, so one prompt file
// and one system file read from stdin give 2 there and are no case for this error.
CoreError CoreError::stdin_prompt_file_repeated(std::uint64_t count) {
  return {CoreErrorKind::stdin_prompt_file_repeated,
          fill("--prompt-file - (stdin) can be given only once, but it was passed {count} times",
               {{"count", std::to_string(count)}})};
}

CoreError CoreError::stdin_read_twice(std::uint64_t count) {
  return {CoreErrorKind::stdin_read_twice,
          fill("stdin ('-') can be read only once, but {count} inputs request it (across "
               "--prompt-file and --system-file)",
               {{"count", std::to_string(count)}})};
}

// The list of harnesses arrives already joined and its length separately, because nothing here
// takes the list apart; the two have to agree. The same holds for resume_needs_single_harness and
// session_needs_single_harness.
CoreError CoreError::batch_needs_single_harness(std::string_view selected, std::uint64_t count) {
  return {CoreErrorKind::batch_needs_single_harness,
          fill("a batch run (more than one prompt) needs exactly one harness (a shared cache "
               "prefix is per harness/model), but {count} were selected: {selected}. Select one "
               "with --harness <id>",
               {{"selected", selected}, {"count", std::to_string(count)}})};
}

CoreError CoreError::batch_with_resume() {
  return {CoreErrorKind::batch_with_resume,
          "a batch run (more than one prompt) cannot be combined with --resume/--fork (those "
          "continue a single session with a single prompt)"};
}

// The phrase for the mode opens the sentence, so its placeholder sits at index 0, where the "open
// > 0" test in fill prevents a read before the template's first byte. With run_mode_explicit false
// and the feature "--resume" the message starts "the default run mode `fallback` is incompatible
// with --resume over more than one harness".
CoreError CoreError::incompatible_with_chain(std::string_view feature, std::string_view reason,
                                             bool run_mode_explicit) {
  return {
      CoreErrorKind::incompatible_with_chain,
      fill("{run_mode_source} is incompatible with {feature} over more than one harness: {reason}",
           {{"run_mode_source", fmt_run_mode_source(run_mode_explicit)},
            {"feature", feature},
            {"reason", reason}})};
}

// The reason lands inside parentheses, so it should be a short phrase without a final full stop;
// incompatible_with_chain puts its reason after a colon at the end instead.
CoreError CoreError::incompatible_with_multi_model(std::string_view feature,
                                                   std::string_view reason) {
  return {CoreErrorKind::incompatible_with_multi_model,
          fill("a multi-model run (more than one --model / config `models`) is incompatible with "
               "{feature} ({reason})",
               {{"feature", feature}, {"reason", reason}})};
}

CoreError CoreError::resume_needs_single_harness(std::string_view selected, std::uint64_t count) {
  return {CoreErrorKind::resume_needs_single_harness,
          fill("--resume needs exactly one harness (a session belongs to one harness), but {count} "
               "were selected: {selected}",
               {{"selected", selected}, {"count", std::to_string(count)}})};
}

// The supported harnesses end the sentence as a ready-made list, here and in the fork, session and
// mode errors. No separators are added, and an empty list would leave nothing after the colon.
CoreError CoreError::resume_unsupported(std::string_view harness, std::string_view supported) {
  return {CoreErrorKind::resume_unsupported,
          fill("harness `{harness}` does not support --resume. supported: {supported}",
               {{"harness", harness}, {"supported", supported}})};
}

CoreError CoreError::fork_unsupported(std::string_view harness, std::string_view supported) {
  return {CoreErrorKind::fork_unsupported,
          fill("harness `{harness}` does not support --fork (it resumes linearly, appending in "
               "place). supported: {supported}",
               {{"harness", harness}, {"supported", supported}})};
}

CoreError CoreError::session_needs_single_harness(std::string_view selected, std::uint64_t count) {
  return {
      CoreErrorKind::session_needs_single_harness,
      fill(
          "--session needs exactly one harness in the parallel run mode (a named session belongs "
          "to one harness), but {count} were selected: {selected}. Use --run-mode fallback to bind "
          "a named session to a priority chain (it anchors to the first session-capable harness).",
          {{"selected", selected}, {"count", std::to_string(count)}})};
}

CoreError CoreError::session_with_batch() {
  return {CoreErrorKind::session_with_batch,
          "--session cannot be combined with a batch run (more than one prompt): a named session "
          "is one continued conversation, not a fan-out"};
}

CoreError CoreError::session_unsupported(std::string_view harness, std::string_view supported) {
  return {CoreErrorKind::session_unsupported,
          fill("harness `{harness}` does not support --session: it exposes no session id "
               "headlessly, so a named handle cannot be mapped to it. supported: {supported}",
               {{"harness", harness}, {"supported", supported}})};
}

// The plural parameter is the list of mechanisms that can continue a session, the singular one the
// mechanism in use. They differ by one letter and the list comes first, so a swapped call compiles
// and reverses the advice; the placeholders in the template keep the same distinction.
CoreError CoreError::session_not_continuable_under_control(std::string_view session,
                                                           std::string_view harness,
                                                           std::string_view mechanisms,
                                                           std::string_view mechanism) {
  return {
      CoreErrorKind::session_not_continuable_under_control,
      fill("session `{session}` cannot be continued on harness `{harness}` under --control: its "
           "control mechanism `{mechanism}` drives the turn over its own protocol and implements "
           "no resume request, so the turn would open a NEW conversation rather than continue this "
           "one. Keep --control and pass a fresh --session name to open a new conversation "
           "deliberately (the flag itself cannot be dropped: --control is addressed by the "
           "handle). Mechanisms that continue a session under --control: {mechanisms}",
           {{"session", session},
            {"harness", harness},
            {"mechanisms", mechanisms},
            {"mechanism", mechanism}})};
}

// The singular format is the one that was picked, the plural the list of those that carry a
// session id. The advice is to remove an explicit choice, so this error fits only a format set by
// option or config, not one tallyforge selected itself.
CoreError CoreError::session_format_unsupported(std::string_view harness, std::string_view format,
                                                std::string_view formats) {
  return {
      CoreErrorKind::session_format_unsupported,
      fill("harness `{harness}` cannot capture --session under explicitly selected output format "
           "`{format}`: its session id is emitted only in {formats}. Remove --output-format/config "
           "`output_format` to let tallyforge select a session-bearing format",
           {{"harness", harness}, {"format", format}, {"formats", formats}})};
}

CoreError CoreError::session_harness_mismatch(std::string_view session,
                                              std::string_view bound_harness,
                                              std::string_view harness) {
  return {CoreErrorKind::session_harness_mismatch,
          fill("session `{session}` was created on harness `{bound_harness}`, so it cannot be "
               "continued on `{harness}` (a named session is bound to one harness; use a different "
               "--session name)",
               {{"session", session}, {"bound_harness", bound_harness}, {"harness", harness}})};
}

CoreError CoreError::no_session_store_dir() {
  return {CoreErrorKind::no_session_store_dir,
          "cannot resolve a session store directory (no --session-dir and no platform state dir): "
          "set --session-dir <DIR>"};
}

// The length is that of the slug, not of the name as typed, and the two need not be equal; the
// text says so because the user knows only the name. A name that gets here is long by nature, and
// its backticks let fill shorten it. The placeholder is {bytes}, not the parameter's name.
CoreError CoreError::session_name_too_long(std::string_view session, std::uint64_t slug_bytes,
                                           std::uint64_t limit) {
  return {CoreErrorKind::session_name_too_long,
          fill("session name `{session}` is too long for a file name: the session store names "
               "its file after the name's slug, which is {bytes} bytes here, past the {limit} "
               "bytes a slug may have (use a shorter --session name)",
               {{"session", session},
                {"bytes", std::to_string(slug_bytes)},
                {"limit", std::to_string(limit)}})};
}

CoreError CoreError::session_store_access(std::string_view path, const SystemError& error) {
  return {CoreErrorKind::session_store_access,
          fill("could not access the session store under `{path}`: {error}",
               {{"path", path}, {"error", error.text()}})};
}

CoreError CoreError::mode_unsupported(std::string_view harness, std::string_view mode,
                                      std::string_view supported) {
  return {CoreErrorKind::mode_unsupported,
          fill("harness `{harness}` does not support `--mode {mode}`. supported modes: {supported}",
               {{"harness", harness}, {"mode", mode}, {"supported", supported}})};
}

CoreError CoreError::reasoning_unsupported(std::string_view harness, std::string_view capable) {
  return {
      CoreErrorKind::reasoning_unsupported,
      fill("harness `{harness}` cannot take a reasoning/effort setting headlessly: it exposes no "
           "reasoning flag (effort is provider/model config there). harnesses that can: {capable}",
           {{"harness", harness}, {"capable", capable}})};
}

// One harness field fills both of its places. The template holds multi-byte characters, which do
// not disturb fill: it searches for ASCII braces, and those bytes do not occur inside a UTF-8
// sequence.
CoreError CoreError::reasoning_needs_model(std::string_view harness) {
  return {CoreErrorKind::reasoning_needs_model,
          fill("harness `{harness}` delivers reasoning effort through the model id (`--model "
               "'MODEL[effort=…]'`), so `--reasoning` needs a model — set --model or "
               "`[harness.{harness}] model`",
               {{"harness", harness}})};
}

// Reading, parsing and writing a harness config have separate kinds, so a caller can tell a file
// that could not be read from one that was left alone because its content could not be parsed.
CoreError CoreError::harness_config_read(std::string_view path, const SystemError& error) {
  return {CoreErrorKind::harness_config_read,
          fill("could not read harness config `{path}`: {error}",
               {{"path", path}, {"error", error.text()}})};
}

// The message tells the user that the file was not rewritten, so a caller may return this only
// while the file still has its old content.
CoreError CoreError::harness_config_unparsable(std::string_view path, std::string_view reason) {
  return {CoreErrorKind::harness_config_unparsable,
          fill("cannot sync into `{path}`: {reason} (tallyforge only rewrites files it can parse, "
               "so it never destroys content it does not understand)",
               {{"path", path}, {"reason", reason}})};
}

CoreError CoreError::no_hook_mapping(std::string_view harness) {
  return {
      CoreErrorKind::no_hook_mapping,
      fill("harness `{harness}` has no hook mapping, so tallyforge cannot install a hook into it",
           {{"harness", harness}})};
}

CoreError CoreError::no_global_hook_location(std::string_view harness) {
  return {CoreErrorKind::no_global_hook_location,
          fill("harness `{harness}` has no user-global hook location, so tallyforge cannot install "
               "a global hook into it",
               {{"harness", harness}})};
}

CoreError CoreError::global_hook_dir_unresolved(std::string_view harness,
                                                std::string_view variable) {
  return {
      CoreErrorKind::global_hook_dir_unresolved,
      fill("cannot resolve the user-global hook directory for `{harness}`: {variable} is not set",
           {{"harness", harness}, {"variable", variable}})};
}

// Shares its kind with global_hook_dir_unresolved, so code that tests the kind treats an unset, an
// empty and a relative value alike; only the text differs. An empty value has its own template
// because a pair of backticks around nothing would tell the user little, and fill ignores the
// value field that this template does not name. The value "hooks" ends the text with "is `hooks`,
// not an absolute path".
CoreError CoreError::global_hook_dir_not_absolute(std::string_view harness,
                                                  std::string_view variable,
                                                  std::string_view value) {
  return {CoreErrorKind::global_hook_dir_unresolved,
          fill(value.empty() ? "cannot resolve the user-global hook directory for `{harness}`: "
                               "{variable} is empty"
                             : "cannot resolve the user-global hook directory for `{harness}`: "
                               "{variable} is `{value}`, not an absolute path",
               {{"harness", harness}, {"variable", variable}, {"value", value}})};
}

CoreError CoreError::global_sync_with_project_settings(std::string_view harness) {
  return {CoreErrorKind::global_sync_with_project_settings,
          fill("`tallyforge sync --global` installs hooks only, but permission rules or `settings` "
               "are configured for `{harness}` — those are project-scoped (sync them without "
               "--global, or remove them)",
               {{"harness", harness}})};
}

CoreError CoreError::no_pre_tool_gate(std::string_view harness) {
  return {CoreErrorKind::no_pre_tool_gate, fill("harness `{harness}` has no pre-tool gate, so "
                                                "`tallyforge gate {harness}` cannot emit a verdict",
                                                {{"harness", harness}})};
}

// Covers a file that could not be read at all; faults in content that was read belong to
// mock_rules_invalid. config_file_read and config_file_invalid divide the config file's failures
// the same way.
CoreError CoreError::mock_rules_read(std::string_view path, const SystemError& error) {
  return {CoreErrorKind::mock_rules_read, fill("could not read mock rules file `{path}`: {error}",
                                               {{"path", path}, {"error", error.text()}})};
}

CoreError CoreError::mock_rules_invalid(std::string_view path, std::string_view reason) {
  return {CoreErrorKind::mock_rules_invalid,
          fill("invalid mock rules file `{path}`: {reason}", {{"path", path}, {"reason", reason}})};
}

// The hint quotes two names, mock_rewrite and supports_mock_deny, that the user looks for in the
// output of tallyforge list; renaming them there means changing this text too.
CoreError CoreError::mock_action_unsupported(std::string_view harness, std::string_view action) {
  return {CoreErrorKind::mock_action_unsupported,
          fill("harness `{harness}` cannot express the mock action `{action}`, so `tallyforge mock "
               "{harness}` refuses this ruleset (see `mock_rewrite`/`supports_mock_deny` in "
               "`tallyforge list`)",
               {{"harness", harness}, {"action", action}})};
}

CoreError CoreError::mock_hook_refused(std::string_view harness, std::string_view reason) {
  return {CoreErrorKind::mock_hook_refused, fill("harness `{harness}` cannot take a one-shot mock "
                                                 "hook (`--mock-rules`/`--spy-file`): {reason}",
                                                 {{"harness", harness}, {"reason", reason}})};
}

// Whitespace is reported apart from the characters of hook_command_unsafe because the cause
// differs: here some harnesses split the command at spaces, there a shell would interpret the
// character.
CoreError CoreError::hook_command_whitespace(std::string_view path) {
  return {CoreErrorKind::hook_command_whitespace,
          fill("cannot embed `{path}` into a hook command: it contains whitespace (hook commands "
               "are tokenized on spaces by some harnesses; use space-free paths)",
               {{"path", path}})};
}

// The character is passed as a view, not a char, so a multi-byte one can be shown whole. The
// accepted characters are spelled out in the text and have to follow the check that raises this
// error.
CoreError CoreError::hook_command_unsafe(std::string_view path, std::string_view character) {
  return {
      CoreErrorKind::hook_command_unsafe,
      fill("cannot embed `{path}` into a hook command: it contains `{character}`, which a shell "
           "would interpret (use a path of letters, digits and / . _ - + , = : @ %)",
           {{"path", path}, {"character", character}})};
}

CoreError CoreError::mock_hook_wiring(std::string_view reason) {
  return {CoreErrorKind::mock_hook_wiring,
          fill("could not wire the one-shot mock hook: {reason}", {{"reason", reason}})};
}

// The backslash is doubled in the source only; the user sees one. The name becomes a single file's
// name, and a slash or the name ".." would lead to another directory.
CoreError CoreError::invalid_hook_plugin_name(std::string_view name) {
  return {CoreErrorKind::invalid_hook_plugin_name,
          fill("invalid hook plugin_name `{name}`: it must name one file (no `/`, `\\`, control "
               "characters, `.` or `..`)",
               {{"name", name}})};
}

CoreError CoreError::harness_config_write(std::string_view path, const SystemError& error) {
  return {CoreErrorKind::harness_config_write,
          fill("could not write harness config `{path}`: {error}",
               {{"path", path}, {"error", error.text()}})};
}

// The path opens the sentence without backticks, so it is printed in full however long it is. The
// text says that nothing was written, so the test for an existing file has to come before any
// write.
CoreError CoreError::starter_config_exists(std::string_view path) {
  return {CoreErrorKind::starter_config_exists,
          fill("{path} already exists; pass --force to overwrite it (nothing was written)",
               {{"path", path}})};
}

CoreError CoreError::starter_config_write(std::string_view path, const SystemError& error) {
  return {CoreErrorKind::starter_config_write,
          fill("could not write starter config `{path}`: {error}",
               {{"path", path}, {"error", error.text()}})};
}

CoreError CoreError::prompt_file_read(std::string_view path, const SystemError& error) {
  return {CoreErrorKind::prompt_file_read, fill("could not read prompt file `{path}`: {error}",
                                                {{"path", path}, {"error", error.text()}})};
}

CoreError CoreError::system_file_read(std::string_view path, const SystemError& error) {
  return {CoreErrorKind::system_file_read,
          fill("could not read system prompt file `{path}`: {error}",
               {{"path", path}, {"error", error.text()}})};
}

CoreError CoreError::schema_file_read(std::string_view path, const SystemError& error) {
  return {CoreErrorKind::schema_file_read, fill("could not read schema file `{path}`: {error}",
                                                {{"path", path}, {"error", error.text()}})};
}

CoreError CoreError::invalid_schema(std::string_view reason) {
  return {CoreErrorKind::invalid_schema, fill("invalid --schema: {reason}", {{"reason", reason}})};
}

CoreError CoreError::invalid_stream(std::string_view reason) {
  return {CoreErrorKind::invalid_stream, fill("invalid --stream: {reason}", {{"reason", reason}})};
}

// Source and explanation come from the same SettingSource, so the setting that is named and the
// cure that is offered match. With stream = true in a file a.toml, the message names that line and
// a.toml, adds "(the --stream setting)", and ends with the text that offers --no-stream.
CoreError CoreError::text_format_conflict(const SettingSource& source) {
  return {CoreErrorKind::text_format_conflict,
          fill("--format text cannot be combined with {source}: {explanation}",
               {{"source", fmt_setting_source(source)},
                {"explanation", setting_explanation(source.kind())}})};
}

CoreError CoreError::config_file_read(std::string_view path, const SystemError& error) {
  return {CoreErrorKind::config_file_read, fill("could not read config file `{path}`: {error}",
                                                {{"path", path}, {"error", error.text()}})};
}

CoreError CoreError::config_file_invalid(std::string_view path, std::string_view reason) {
  return {CoreErrorKind::config_file_invalid,
          fill("invalid config file `{path}`: {reason}", {{"path", path}, {"reason", reason}})};
}

// No field names the variable, so the reason has to, or the user cannot tell which override is
// wrong.
CoreError CoreError::env_override_invalid(std::string_view reason) {
  return {CoreErrorKind::env_override_invalid,
          fill("invalid environment-variable config override: {reason}", {{"reason", reason}})};
}

CoreError CoreError::invalid_bin_override(std::string_view value) {
  return {CoreErrorKind::invalid_bin_override,
          fill("invalid --bin override `{value}`: expected the form ID=PATH", {{"value", value}})};
}

CoreError CoreError::invalid_env_option(std::string_view value) {
  return {CoreErrorKind::invalid_env_option,
          fill("invalid --env `{value}`: expected the form KEY=VALUE", {{"value", value}})};
}

CoreError CoreError::output_write(std::string_view path, const SystemError& error) {
  return {CoreErrorKind::output_write, fill("could not write output to `{path}`: {error}",
                                            {{"path", path}, {"error", error.text()}})};
}

CoreError CoreError::history_access(std::string_view path, const SystemError& error) {
  return {CoreErrorKind::history_access, fill("could not access history under `{path}`: {error}",
                                              {{"path", path}, {"error", error.text()}})};
}

CoreError CoreError::no_history_dir() {
  return {CoreErrorKind::no_history_dir,
          "no history directory: pass --history-dir, set `history_dir` in config, or "
          "TALLYFORGE_HISTORY_DIR (a default under the platform state dir could not be resolved)"};
}

// The needed format is what telemetry requires, the selected one what the run would use. The
// advice also covers a native schema, whereas control_format_conflict, which has the same
// parameters, names only --output-format.
CoreError CoreError::history_format_conflict(std::string_view harness, std::string_view needed,
                                             std::string_view selected) {
  return {
      CoreErrorKind::history_format_conflict,
      fill("harness `{harness}` needs output format `{needed}` for history telemetry, but "
           "`{selected}` was selected; remove the explicit format or incompatible native schema",
           {{"harness", harness}, {"needed", needed}, {"selected", selected}})};
}

// The record may exist all the same, since the failed lookup covers only the index segment for its
// date. The text therefore offers a wider search or a rebuilt index rather than calling the id
// unknown.
CoreError CoreError::history_record_not_indexed(std::string_view history_id) {
  return {CoreErrorKind::history_record_not_indexed,
          fill("history record `{history_id}` was not found in the index segment for its date; a "
               "run the dated index does not hold (recorded by an older tallyforge, or copied in "
               "from another store) is found with `--all-time`, or indexed for good by `tallyforge "
               "history reindex`",
               {{"history_id", history_id}})};
}

CoreError CoreError::invalid_history_label(std::string_view reason) {
  return {CoreErrorKind::invalid_history_label,
          fill("invalid history label: {reason}", {{"reason", reason}})};
}

CoreError CoreError::invalid_history_cursor(std::string_view value) {
  return {CoreErrorKind::invalid_history_cursor,
          fill("invalid history cursor `{value}`: expected a UUID", {{"value", value}})};
}

// The session name is the address: control_socket_path builds the socket's path from it, so
// without one a second process could not work out where to connect.
CoreError CoreError::control_needs_session() {
  return {CoreErrorKind::control_needs_session,
          "--control requires --session <NAME>: a run with no caller-owned handle has no address a "
          "`tallyforge interrupt` process could resolve"};
}

CoreError CoreError::control_unsupported(std::string_view harness, std::string_view capable) {
  return {CoreErrorKind::control_unsupported,
          fill("harness `{harness}` has no out-of-band turn control, so --control cannot be "
               "honored (control-capable: {capable})",
               {{"harness", harness}, {"capable", capable}})};
}

CoreError CoreError::control_needs_single_harness(std::string_view selected) {
  return {CoreErrorKind::control_needs_single_harness,
          fill("--control needs exactly one harness in the parallel run mode (control drives one "
               "live turn), but these were selected: {selected}. Use --run-mode fallback to bind "
               "control to a priority chain",
               {{"selected", selected}})};
}

CoreError CoreError::control_with_batch() {
  return {CoreErrorKind::control_with_batch,
          "--control drives one live turn, so it cannot be combined with a batch run (more than "
          "one prompt)"};
}

CoreError CoreError::control_needs_unix_socket() {
  return {CoreErrorKind::control_needs_unix_socket,
          "--control needs a unix domain socket, which this platform does not provide"};
}

CoreError CoreError::stream_under_server_control(std::string_view harness) {
  return {CoreErrorKind::stream_under_server_control,
          fill("harness `{harness}` submits its controlled turn to a server rather than running "
               "its CLI, so there is no line-by-line output to stream; drop --stream (the report "
               "still carries the turn's transcript)",
               {{"harness", harness}})};
}

CoreError CoreError::control_with_schema() {
  return {CoreErrorKind::control_with_schema,
          "--control cannot be combined with --schema: the structured-output retry loop "
          "re-prompts, which would need a second turn on the control channel's open stdin"};
}

CoreError CoreError::control_mode_in_environment(std::string_view harness, std::string_view mode) {
  return {CoreErrorKind::control_mode_in_environment,
          fill("harness `{harness}` carries `--mode {mode}` in its own configuration environment, "
               "and a controlled turn does not hand that environment to the server it is submitted "
               "to — so the turn would run under the server's own policy rather than the one asked "
               "for. Use --mode default (deny and continue) or --mode bypass, or drop --control",
               {{"harness", harness}, {"mode", mode}})};
}

CoreError CoreError::control_format_conflict(std::string_view harness, std::string_view needed,
                                             std::string_view selected) {
  return {CoreErrorKind::control_format_conflict,
          fill("harness `{harness}` needs output format `{needed}` for --control, but `{selected}` "
               "was selected; drop the explicit --output-format",
               {{"harness", harness}, {"needed", needed}, {"selected", selected}})};
}

// The last argument is a noun phrase for whatever supplied the model, set without quotes in "so
// {given} would not reach it"; "--model x" reads well there, a full sentence would not.
CoreError CoreError::control_model_unreachable(std::string_view harness, std::string_view mechanism,
                                               std::string_view given) {
  return {CoreErrorKind::control_model_unreachable,
          fill("harness `{harness}` takes no model in a controlled turn: its control mechanism "
               "`{mechanism}` has no way to hand one over, so {given} would not reach it and the "
               "turn would run on the harness's own default. Set the model in the harness's own "
               "configuration instead, or drop --control",
               {{"harness", harness}, {"mechanism", mechanism}, {"given", given}})};
}

// The length is taken from the full path, before fill may cut it for display, and 1 is added for
// the NUL because the limit counts it too. A 107-byte path needs exactly 108 bytes and fits; a
// 120-byte path is reported as 121. This is the error for a control_socket_path result with fits
// false, whose file name is already the bare hash.
CoreError CoreError::control_socket_path_too_long(std::string_view path) {
  return {
      CoreErrorKind::control_socket_path_too_long,
      fill("the control socket address `{path}` is {length_with_nul} bytes, past this platform's "
           "{limit}-byte unix-socket address limit (`sun_path`, terminating NUL included), and the "
           "session name is already as short as it can be made. Point the session store somewhere "
           "shorter (--session-dir): the socket lives in its `control/` directory",
           {{"path", path},
            {"length_with_nul", std::to_string(path.size() + 1)},
            {"limit", std::to_string(k_unix_socket_path_limit)}})};
}

CoreError CoreError::control_socket_open(std::string_view path, const SystemError& error) {
  return {CoreErrorKind::control_socket_open,
          fill("could not open the control socket `{path}`: {error}",
               {{"path", path}, {"error", error.text()}})};
}

CoreError CoreError::no_session_dir() {
  return {CoreErrorKind::no_session_dir,
          "no session store directory: pass --session-dir (a default under the platform state dir "
          "could not be resolved)"};
}

// The messages of validate_interrupt_input can serve as the reason: they are clauses without a
// final full stop, and this prefix ties them to the option.
CoreError CoreError::invalid_input(std::string_view reason) {
  return {CoreErrorKind::invalid_input,
          fill("--input is not a usable redirection: {reason}", {{"reason", reason}})};
}

// The path is refused rather than converted, because replacing its bad bytes would name another
// directory than the one given.
CoreError CoreError::session_dir_not_utf8(std::string_view path) {
  return {CoreErrorKind::session_dir_not_utf8,
          fill("--session-dir `{path}` is not valid UTF-8, so it cannot address a session store",
               {{"path", path}})};
}

// Takes plain text, since a JSON failure need not have an errno; a failed write to standard output
// has stdout_write, which takes a SystemError.
CoreError CoreError::json_output(std::string_view error) {
  return {CoreErrorKind::json_output,
          fill("failed to write JSON output: {error}", {{"error", error}})};
}

CoreError CoreError::stdout_write(const SystemError& error) {
  return {CoreErrorKind::stdout_write,
          fill("could not write to stdout: {error}", {{"error", error.text()}})};
}

// The source is a bare phrase such as an option's name. Program arguments are NUL-terminated
// strings, so a prompt passed as one would lose everything behind the NUL.
CoreError CoreError::prompt_with_nul(std::string_view source) {
  return {CoreErrorKind::prompt_with_nul,
          fill("the prompt from {source} holds a NUL character (U+0000), which a harness "
               "cannot receive intact; remove it",
               {{"source", source}})};
}

CoreError CoreError::working_dir_unusable(std::string_view path, const SystemError& error) {
  return {CoreErrorKind::working_dir_unusable,
          fill("could not use `{path}` as the working directory (--cwd): {error}",
               {{"path", path}, {"error", error.text()}})};
}

CoreError CoreError::output_dir_unusable(std::string_view path, const SystemError& error) {
  return {CoreErrorKind::output_dir_unusable,
          fill("could not use `{path}` as the output directory (--output-dir): {error}",
               {{"path", path}, {"error", error.text()}})};
}

CoreError CoreError::temp_file_write(std::string_view path, const SystemError& error) {
  return {CoreErrorKind::temp_file_write, fill("could not write temporary file `{path}`: {error}",
                                               {{"path", path}, {"error", error.text()}})};
}

// The first argument is a noun phrase printed as given, so it brings its own article, as in "the
// output reader"; the SystemError then says why the start failed.
CoreError CoreError::thread_start(std::string_view what, const SystemError& error) {
  return {CoreErrorKind::thread_start,
          fill("could not start {what}: {error}", {{"what", what}, {"error", error.text()}})};
}

}  // namespace tallyforge::domain
