// The eight rows of the registry.
//
// The table is `constexpr`: every record, list and template below is laid
// out by the compiler in read-only data, so the program pays nothing at
// start-up and no code path can change a record. Lists are spans over arrays
// declared just above the row that uses them; a row's fields follow the
// order of HarnessSpec.
#include "core/domain/harness/harness_registry.hpp"

#include <algorithm>

#include "core/domain/harness/command_lines.hpp"

namespace tallyforge::domain {
namespace {

using enum PermissionMode;

// Builds a mode row that does not hang and refuses approvals. refuses_approvals() returns this
// field unchanged, so choosing between this helper and granting() decides its answer for the mode.
// `env` remains a view of the caller's array, which therefore needs static storage. A row that
// needs a prompt prefix or a true `hangs`, such as codex's plan or cursor's default_, is written
// out in full.
constexpr ModeSpec refusing(PermissionMode mode, std::span<const EnvPair> env = {}) {
  return ModeSpec{.prompt_prefix = std::nullopt,
                  .env = env,
                  .mode = mode,
                  .hangs = false,
                  .refuses_approvals = true};
}

// The same row with refuses_approvals false. Every auto_ and bypass row in the table uses it, in
// agreement with the fallback in refuses_approvals(). crush's default_ uses it too, so the mode
// name alone does not tell which helper applies.
constexpr ModeSpec granting(PermissionMode mode, std::span<const EnvPair> env = {}) {
  return ModeSpec{.prompt_prefix = std::nullopt,
                  .env = env,
                  .mode = mode,
                  .hangs = false,
                  .refuses_approvals = false};
}

// A key path lists object keys from the outermost inwards. This one is the hook_layout path of
// every row except opencode, whose plugin is a script and has no key path.
constexpr std::string_view k_hooks_key[] = {"hooks"};
// The event for nested() and for crush's flat shape. copilot's event differs from it in the case
// of the first letter, so the two lists cannot be shared.
constexpr std::string_view k_pre_tool_use[] = {"PreToolUse"};
// Two steps, meaning the "allow" key inside the "permissions" object. Its presence is what makes
// supports_allowed_tools() true for claude-code, qwen and cursor.
constexpr std::string_view k_permissions_allow[] = {"permissions", "allow"};
// The partner of the path above, used by the same three harnesses. supports_denied_tools() tests
// it separately, so removing one path from a sync record leaves the other capability reported.
constexpr std::string_view k_permissions_deny[] = {"permissions", "deny"};

// Shape of a nested hook entry on PreToolUse. The flag is the only difference between its users:
// claude-code and goose write a timeout, codex and qwen do not. The flat, bash_powershell and
// command_list shapes are spelled out in their own rows.
constexpr HookEntryShape nested(bool writes_timeout) {
  return HookEntryShape{.kind = HookEntryShapeKind::nested,
                        .writes_timeout = writes_timeout,
                        .events = k_pre_tool_use};
}

// Session formats of claude-code and codex, whose default output format is the first element. Any
// non-empty list in session_formats makes session_capable() true.
constexpr OutputFormat k_json_then_stream[] = {OutputFormat::json, OutputFormat::stream_json};
// qwen's order, the reverse of the list above. qwen prints text by default, which is not in this
// list, so its default format must not be taken for a session format.
constexpr OutputFormat k_stream_then_json[] = {OutputFormat::stream_json, OutputFormat::json};
// opencode's session format. The harness can still print stream_json, since can_print() reads
// printable_formats and not this list.
constexpr OutputFormat k_json_only[] = {OutputFormat::json};
// cursor's session format, which is also its default output format.
constexpr OutputFormat k_stream_only[] = {OutputFormat::stream_json};
// Given to printable_formats. can_print() only searches for membership, so the order has no effect
// on its answer.
constexpr OutputFormat k_every_format[] = {OutputFormat::text, OutputFormat::json,
                                           OutputFormat::stream_json};
// For goose, crush and copilot, which also leave session_formats empty. They can print neither
// JSON form and session_capable() is false for them.
constexpr OutputFormat k_text_only[] = {OutputFormat::text};

// ---- claude-code ----

constexpr ModeSpec k_claude_modes[] = {
    refusing(read_only), refusing(plan),  refusing(default_),
    refusing(edit),      granting(auto_), granting(bypass),
};

// The file is also the path of this harness's hook layout, so tool lists and hooks share one JSON
// document under separate keys. Replacing the whole document to change one part would lose the
// other. This is the only sync record that sets hooks_path.
constexpr SyncSpec k_claude_sync{.sync_file = ".claude/settings.json",
                                 .alternate_files = {},
                                 .allow_path = k_permissions_allow,
                                 .deny_path = k_permissions_deny,
                                 .hooks_path = k_hooks_key,
                                 .seed = std::nullopt};

// ---- codex ----

constexpr ModeSpec k_codex_modes[] = {
    refusing(read_only),
    ModeSpec{.prompt_prefix =
                 "PLAN MODE: research the task and produce an implementation plan only — do not "
                 "edit or create files and do not run mutating commands (reading and searching "
                 "files, configs, and docs is allowed); even if asked to execute, treat it as a "
                 "request to plan the execution. Reply with a short intent paragraph, explicit "
                 "in-scope vs out-of-scope, then a 6-10 item ordered checklist (discovery, "
                 "changes, tests, rollout). The task to plan:",
             .env = {},
             .mode = plan,
             .hangs = false,
             .refuses_approvals = true},
    refusing(default_),
    granting(auto_),
    granting(bypass),
};

// Three separate arguments, kept in this order: "features.hooks=true" is the value of the "-c"
// before it, so nothing may come between them. The codex row hands them over through mock_hook,
// and no other row has extra arguments there.
constexpr std::string_view k_codex_hook_args[] = {"-c", "features.hooks=true",
                                                  "--dangerously-bypass-hook-trust"};

// A rules file has no JSON keys to follow, so both paths are absent. The ".rules" ending takes
// their place: supports_allowed_tools() and supports_denied_tools() test for it and answer true.
// Renaming the file to another extension would turn both answers to false.
constexpr SyncSpec k_codex_sync{.sync_file = ".codex/rules/tallyforge.rules",
                                .alternate_files = {},
                                .allow_path = std::nullopt,
                                .deny_path = std::nullopt,
                                .hooks_path = std::nullopt,
                                .seed = std::nullopt};

// ---- opencode ----

constexpr EnvPair k_opencode_edit_env[] = {
    {"OPENCODE_CONFIG_CONTENT", R"({"permission":{"edit":"allow","bash":"deny"}})"}};

// Only edit needs an environment here: its JSON value allows edits and denies bash. There is no
// auto_ row, so find_mode() gives null for it and refuses_approvals() falls back to false.
constexpr ModeSpec k_opencode_modes[] = {
    refusing(read_only), refusing(plan), refusing(default_), refusing(edit, k_opencode_edit_env),
    granting(bypass),
};

// The script behind opencode's "tool.execute.before" hook: it hands the
// tool call to the hook command through the runtime's own spawner and acts
// on the verdict. A command that cannot run, or that answers nothing
// usable, lets the call go ahead. The hook name reaches the code only as a
// JSON string literal ({name_json}); the comment line takes it raw, which
// the name check keeps on that line.
constexpr std::string_view k_opencode_plugin_template =
    R"JS(// {name} OpenCode plugin — installed by tallyforge.
// OpenCode can block a tool call only from a plugin running in its own process,
// so this shim spawns an external command before any tool runs and pipes the
// tool name and arguments to it as JSON on standard input.
// When the command replies with a "decision" of "deny", the shim throws, which blocks the tool.
// A reply's "updated_input" is merged into the tool's mutable arguments
// (an input rewrite, for `tallyforge mock`).
// Re-running `tallyforge sync` regenerates this file.

export const {export} = async ({ directory }) => ({
  "tool.execute.before": async (input, output) => {
    const toolName = input?.tool || "";
    if (!toolName) return;
    const args = output?.args || {};
    const cwd = args.workdir || directory || ".";
    const event = JSON.stringify({
      tool_name: toolName,
      tool_input: args,
      cwd,
      session_id: input.sessionID ?? undefined,
    });
    let text;
    try {
      const proc = Bun.spawn({argv}, {
        cwd,
        stdin: new TextEncoder().encode(event),
        stdout: "pipe",
        stderr: "ignore",
      });
      text = await new Response(proc.stdout).text();
      await proc.exited;
    } catch {
      return;
    }
    text = text.trim();
    if (!text) return;
    let reply;
    try {
      reply = JSON.parse(text);
    } catch {
      return;
    }
    if (reply === null || typeof reply !== "object") return;
    if (reply.decision === "deny") {
      const reason = typeof reply.reason === "string" ? reply.reason : "";
      throw new Error(reason || "Blocked by " + {name_json});
    }
    const updated = reply.updated_input;
    if (updated && typeof updated === "object" && !Array.isArray(updated) && output?.args) {
      Object.assign(output.args, updated);
    }
  },
});
)JS";

// The fixed part of the server command. It holds no placeholder; the part that depends on the
// address is kept in the next list.
constexpr std::string_view k_opencode_server_args[] = {"serve"};
// The transport of this row is tcp_loopback and the placeholder follows "--port", so the text put
// there has to be a port number: 4096 gives the two arguments "--port" and "4096".
constexpr std::string_view k_opencode_address_args[] = {"--port", "{address}"};

// There is a file to sync, yet neither tool list is supported: both paths are absent and
// "opencode.json" does not end in ".rules", so both capability checks return false.
constexpr SyncSpec k_opencode_sync{.sync_file = "opencode.json",
                                   .alternate_files = {},
                                   .allow_path = std::nullopt,
                                   .deny_path = std::nullopt,
                                   .hooks_path = std::nullopt,
                                   .seed = std::nullopt};

// ---- goose ----

constexpr EnvPair k_goose_default_env[] = {{"GOOSE_MODE", "approve"}};
// The two vocabularies overlap without matching: the mode auto_ is "smart_approve" for goose,
// while goose's word "auto" belongs to bypass below. Matching them by name would give auto_ the
// wider permissions.
constexpr EnvPair k_goose_auto_env[] = {{"GOOSE_MODE", "smart_approve"}};
// Goose runs tools without asking under "auto", which is why the value stands for bypass.
constexpr EnvPair k_goose_bypass_env[] = {{"GOOSE_MODE", "auto"}};

// The three modes differ only in the GOOSE_MODE value they set. read_only, plan and edit have no
// row, so find_mode() returns null for them, although refuses_approvals() still answers true. A
// true answer there is no proof that the mode exists.
constexpr ModeSpec k_goose_modes[] = {
    refusing(default_, k_goose_default_env),
    granting(auto_, k_goose_auto_env),
    granting(bypass, k_goose_bypass_env),
};

// No quotes surround {name_json}, because the text put there is a JSON string literal that brings
// its own: the name guard gives "name": "guard". Quotes added here would make the manifest invalid
// JSON. The text ends at the brace, without a newline.
constexpr std::string_view k_goose_manifest_template =
    "{\n"
    "  \"name\": {name_json},\n"
    "  \"version\": \"0.1.0\",\n"
    "  \"description\": \"Pre-tool hook installed by tallyforge.\"\n"
    "}";

// ---- qwen ----

constexpr EnvPair k_qwen_env[] = {{"QWEN_CODE_SUPPRESS_YOLO_WARNING", "1"}};

// The same modes and helpers as claude-code. The variable in k_qwen_env is attached to the harness
// row and not to bypass here, so it does not depend on the mode.
constexpr ModeSpec k_qwen_modes[] = {
    refusing(read_only), refusing(plan),  refusing(default_),
    refusing(edit),      granting(auto_), granting(bypass),
};

// The file is also the hook layout's path, as for claude-code, but hooks_path is absent in this
// record. For qwen the key path of the hooks is found in hook_layout only.
constexpr SyncSpec k_qwen_sync{.sync_file = ".qwen/settings.json",
                               .alternate_files = {},
                               .allow_path = k_permissions_allow,
                               .deny_path = k_permissions_deny,
                               .hooks_path = std::nullopt,
                               .seed = std::nullopt};

// ---- crush ----

constexpr ModeSpec k_crush_modes[] = {granting(default_), granting(bypass)};

// Differs by one letter from opencode's "serve"; each word belongs to its own program.
constexpr std::string_view k_crush_server_args[] = {"server"};
constexpr std::string_view k_crush_address_args[] = {"-H", "unix://{address}"};
// A second file name for the same project configuration. crush is the only harness with
// alternates; the listing still reports sync_file alone.
constexpr std::string_view k_crush_alternates[] = {".crush.json"};
// Unlike the permissions pair shared by claude-code, qwen and cursor, crush keeps its two lists
// under different parents, this one under "permissions".
constexpr std::string_view k_crush_allow[] = {"permissions", "allowed_tools"};
// The denied tools sit under "options", so this path cannot be derived from the allow path and
// both have to be followed separately.
constexpr std::string_view k_crush_deny[] = {"options", "disabled_tools"};

// Hooks go into "crush.json" as well, through the row's hook layout, so this document also holds
// more than the tool lists. Both paths are set, which makes both tool capabilities true without
// the ".rules" test.
constexpr SyncSpec k_crush_sync{.sync_file = "crush.json",
                                .alternate_files = k_crush_alternates,
                                .allow_path = k_crush_allow,
                                .deny_path = k_crush_deny,
                                .hooks_path = std::nullopt,
                                .seed = std::nullopt};

// ---- copilot ----

constexpr ModeSpec k_copilot_modes[] = {
    refusing(read_only), refusing(plan), refusing(default_), refusing(edit), granting(bypass),
};

// Lower-case first letter, unlike k_pre_tool_use. It goes with the bash_powershell shape, which
// only copilot uses.
constexpr std::string_view k_copilot_events[] = {"preToolUse"};

// ---- cursor ----

constexpr ModeSpec k_cursor_modes[] = {
    refusing(read_only),
    refusing(plan),
    ModeSpec{.prompt_prefix = std::nullopt,
             .env = {},
             .mode = default_,
             .hangs = true,
             .refuses_approvals = true},
    granting(bypass),
};

// The only shape with more than one event: shell commands, file reads and MCP calls have names of
// their own beside the general "preToolUse". Code that reads a shape's events must therefore
// handle a list and not just its first element.
constexpr std::string_view k_cursor_events[] = {"beforeShellExecution", "beforeReadFile",
                                                "beforeMCPExecution", "preToolUse"};

// The only sync record with a seed. The seed holds an empty array at each of the two paths, so a
// document started from it has both keys even if just one list is filled later. If either path
// changes, the seed has to change with it.
constexpr SyncSpec k_cursor_sync{.sync_file = ".cursor/cli.json",
                                 .alternate_files = {},
                                 .allow_path = k_permissions_allow,
                                 .deny_path = k_permissions_deny,
                                 .hooks_path = std::nullopt,
                                 .seed = R"({"permissions":{"allow":[],"deny":[]}})"};

// Starting content for the hook files of copilot and cursor, the only layouts with a seed. It has
// no "hooks" key, so the object at k_hooks_key does not exist until entries are added.
constexpr std::string_view k_version_one_seed = R"({"version":1})";

// ---- the table ----

constexpr HarnessSpec k_registry[] = {
    {
        .id = "claude-code",
        .display = "Claude Code",
        .default_bin = "claude",
        .install_hint = "npm install -g @anthropic-ai/claude-code",
        .modes = k_claude_modes,
        .build_argv = build_claude_code_argv,
        .env = {},
        .session_formats = k_json_then_stream,
        .output_format = OutputFormat::json,
        .printable_formats = k_every_format,
        .provider_timing = std::nullopt,
        .events_format = OutputFormat::stream_json,
        .supports_resume = true,
        .supports_fork = true,
        .fork_reuses_cache = true,
        .supports_native_schema = true,
        .supports_prompt_stdin = true,
        .system_inline = false,
        .system_file_flag = "--append-system-prompt-file",
        .reasoning = {ReasoningDeliveryKind::flag, "--effort"},
        .mock_hook = {MockHookKind::settings_flag, "--settings", {}},
        .hook_layout = {.kind = HookLayoutKind::same_file,
                        .path = ".claude/settings.json",
                        .seed = std::nullopt,
                        .key_path = k_hooks_key,
                        .shape = nested(true),
                        .template_text = {}},
        .global_hook_path = ".claude/settings.json",
        .global_hook_base = GlobalHookBase::home,
        .decision = {HookDecisionKind::hook_specific_output, {}},
        .http_server = std::nullopt,
        .sync = k_claude_sync,
        .mock_rewrite = MockRewrite::claude_nested,
        .usage_probe = UsageProbeKind::claude,
        .control = ControlMechanism::claude_control_request,
        .control_takes_model = true,
    },
    {
        .id = "codex",
        .display = "OpenAI Codex CLI",
        .default_bin = "codex",
        .install_hint = "npm install -g @openai/codex",
        .modes = k_codex_modes,
        .build_argv = build_codex_argv,
        .env = {},
        .session_formats = k_json_then_stream,
        .output_format = OutputFormat::json,
        .printable_formats = k_every_format,
        .provider_timing = ProviderTiming{TimingDialect::codex, OutputFormat::json},
        .events_format = std::nullopt,
        .supports_resume = true,
        .supports_fork = false,
        .fork_reuses_cache = false,
        .supports_native_schema = false,
        .supports_prompt_stdin = true,
        .system_inline = true,
        .system_file_flag = std::nullopt,
        .reasoning = {ReasoningDeliveryKind::config_key, "model_reasoning_effort"},
        .mock_hook = {MockHookKind::project_hook_files, {}, k_codex_hook_args},
        .hook_layout = {.kind = HookLayoutKind::hooks_file,
                        .path = ".codex/hooks.json",
                        .seed = std::nullopt,
                        .key_path = k_hooks_key,
                        .shape = nested(false),
                        .template_text = {}},
        .global_hook_path = ".codex/hooks.json",
        .global_hook_base = GlobalHookBase::home,
        .decision = {HookDecisionKind::hook_specific_output, {}},
        .http_server = std::nullopt,
        .sync = k_codex_sync,
        .mock_rewrite = MockRewrite::claude_nested,
        .usage_probe = UsageProbeKind::codex,
        .control = ControlMechanism::codex_app_server,
        .control_takes_model = true,
    },
    {
        .id = "opencode",
        .display = "OpenCode",
        .default_bin = "opencode",
        .install_hint = "npm install -g opencode-ai",
        .modes = k_opencode_modes,
        .build_argv = build_opencode_argv,
        .env = {},
        .session_formats = k_json_only,
        .output_format = OutputFormat::json,
        .printable_formats = k_every_format,
        .provider_timing = ProviderTiming{TimingDialect::opencode, OutputFormat::json},
        .events_format = std::nullopt,
        .supports_resume = true,
        .supports_fork = true,
        .fork_reuses_cache = false,
        .supports_native_schema = false,
        .supports_prompt_stdin = true,
        // opencode 1.19's `run` wraps an argument holding a space in double
        // quotes before the model sees it.
        .prompt_always_stdin = true,
        .system_inline = true,
        .system_file_flag = std::nullopt,
        .reasoning = {ReasoningDeliveryKind::none, {}},
        .mock_hook = {MockHookKind::project_hook_files, {}, {}},
        .hook_layout = {.kind = HookLayoutKind::js_plugin,
                        .path = ".opencode/plugin",
                        .seed = std::nullopt,
                        .key_path = {},
                        .shape = {},
                        .template_text = k_opencode_plugin_template},
        .global_hook_path = "opencode/plugin/{name}.js",
        .global_hook_base = GlobalHookBase::user_config,
        .decision = {HookDecisionKind::word, "deny"},
        .http_server =
            HttpServerSpec{
                k_opencode_server_args, k_opencode_address_args, {}, ServerTransport::tcp_loopback},
        .sync = k_opencode_sync,
        .mock_rewrite = MockRewrite::opencode_shim,
        .usage_probe = UsageProbeKind::no_first_party_plan,
        .control = ControlMechanism::opencode_http,
        .control_takes_model = true,
    },
    {
        .id = "goose",
        .display = "Goose",
        .default_bin = "goose",
        .install_hint = "see https://block.github.io/goose/docs/getting-started/installation",
        .modes = k_goose_modes,
        .build_argv = build_goose_argv,
        .env = {},
        .session_formats = {},
        .output_format = OutputFormat::text,
        .printable_formats = k_text_only,
        .provider_timing = std::nullopt,
        .events_format = std::nullopt,
        .supports_resume = true,
        .supports_fork = false,
        .fork_reuses_cache = false,
        .supports_native_schema = false,
        .supports_prompt_stdin = true,
        .system_inline = false,
        .system_file_flag = std::nullopt,
        .reasoning = {ReasoningDeliveryKind::none, {}},
        .mock_hook = {MockHookKind::project_hook_files, {}, {}},
        .hook_layout = {.kind = HookLayoutKind::plugin_dir,
                        .path = ".agents/plugins",
                        .seed = std::nullopt,
                        .key_path = k_hooks_key,
                        .shape = nested(true),
                        .template_text = k_goose_manifest_template},
        .global_hook_path = ".agents/plugins/{name}",
        .global_hook_base = GlobalHookBase::home,
        .decision = {HookDecisionKind::word, "block"},
        .http_server = std::nullopt,
        .sync = std::nullopt,
        .mock_rewrite = std::nullopt,
        .usage_probe = UsageProbeKind::no_first_party_plan,
        .control = ControlMechanism::acp_cancel,
        .control_takes_model = false,
    },
    {
        .id = "qwen",
        .display = "Qwen Code",
        .default_bin = "qwen",
        .install_hint = "npm install -g @qwen-code/qwen-code",
        .modes = k_qwen_modes,
        .build_argv = build_qwen_argv,
        .env = k_qwen_env,
        .session_formats = k_stream_then_json,
        .output_format = OutputFormat::text,
        .printable_formats = k_every_format,
        .provider_timing = std::nullopt,
        .events_format = OutputFormat::stream_json,
        .supports_resume = true,
        .supports_fork = false,
        .fork_reuses_cache = false,
        .supports_native_schema = false,
        .supports_prompt_stdin = true,
        .system_inline = true,
        .system_file_flag = std::nullopt,
        .reasoning = {ReasoningDeliveryKind::none, {}},
        .mock_hook = {MockHookKind::refused, {}, {}},
        .hook_layout = {.kind = HookLayoutKind::same_file,
                        .path = ".qwen/settings.json",
                        .seed = std::nullopt,
                        .key_path = k_hooks_key,
                        .shape = nested(false),
                        .template_text = {}},
        .global_hook_path = ".qwen/settings.json",
        .global_hook_base = GlobalHookBase::home,
        .decision = {HookDecisionKind::hook_specific_output, {}},
        .http_server = std::nullopt,
        .sync = k_qwen_sync,
        .mock_rewrite = std::nullopt,
        .usage_probe = UsageProbeKind::no_quota_reader,
        .control = std::nullopt,
        .control_takes_model = false,
    },
    {
        .id = "crush",
        .display = "Crush",
        .default_bin = "crush",
        .install_hint = "npm install -g @charmland/crush",
        .modes = k_crush_modes,
        .build_argv = build_crush_argv,
        .env = {},
        .session_formats = {},
        .output_format = OutputFormat::text,
        .printable_formats = k_text_only,
        .provider_timing = std::nullopt,
        .events_format = std::nullopt,
        .supports_resume = true,
        .supports_fork = false,
        .fork_reuses_cache = false,
        .supports_native_schema = false,
        .supports_prompt_stdin = true,
        .system_inline = true,
        .system_file_flag = std::nullopt,
        .reasoning = {ReasoningDeliveryKind::none, {}},
        .mock_hook = {MockHookKind::project_hook_files, {}, {}},
        .hook_layout = {.kind = HookLayoutKind::same_file,
                        .path = "crush.json",
                        .seed = std::nullopt,
                        .key_path = k_hooks_key,
                        .shape = {.kind = HookEntryShapeKind::flat,
                                  .writes_timeout = false,
                                  .events = k_pre_tool_use},
                        .template_text = {}},
        .global_hook_path = "crush/crush.json",
        .global_hook_base = GlobalHookBase::user_config,
        .decision = {HookDecisionKind::word, "deny"},
        .http_server =
            HttpServerSpec{
                k_crush_server_args, k_crush_address_args, {}, ServerTransport::unix_socket},
        .sync = k_crush_sync,
        .mock_rewrite = MockRewrite::crush_flat,
        .usage_probe = UsageProbeKind::no_quota_reader,
        .control = ControlMechanism::crush_http,
        .control_takes_model = false,
    },
    {
        .id = "copilot",
        .display = "GitHub Copilot CLI",
        .default_bin = "copilot",
        .install_hint = "npm install -g @github/copilot",
        .modes = k_copilot_modes,
        .build_argv = build_copilot_argv,
        .env = {},
        .session_formats = {},
        .output_format = OutputFormat::text,
        .printable_formats = k_text_only,
        .provider_timing = std::nullopt,
        .events_format = std::nullopt,
        .supports_resume = true,
        .supports_fork = false,
        .fork_reuses_cache = false,
        .supports_native_schema = false,
        .supports_prompt_stdin = true,
        .system_inline = true,
        .system_file_flag = std::nullopt,
        .reasoning = {ReasoningDeliveryKind::flag, "--reasoning-effort"},
        .mock_hook = {MockHookKind::refused, {}, {}},
        .hook_layout = {.kind = HookLayoutKind::hooks_file,
                        .path = ".github/hooks/{name}.json",
                        .seed = k_version_one_seed,
                        .key_path = k_hooks_key,
                        .shape = {.kind = HookEntryShapeKind::bash_powershell,
                                  .writes_timeout = false,
                                  .events = k_copilot_events},
                        .template_text = {}},
        .global_hook_path = ".copilot/hooks/{name}.json",
        .global_hook_base = GlobalHookBase::home,
        .decision = {HookDecisionKind::copilot, {}},
        .http_server = std::nullopt,
        .sync = std::nullopt,
        .mock_rewrite = std::nullopt,
        .usage_probe = UsageProbeKind::copilot,
        .control = ControlMechanism::acp_cancel,
        .control_takes_model = true,
        .agent_notices = AgentNotices{.note_prefix = "Info: ", .error_prefix = "Error: "},
    },
    {
        .id = "cursor",
        .display = "Cursor CLI",
        .default_bin = "cursor-agent",
        .install_hint = "see https://cursor.com/docs/cli/overview",
        .modes = k_cursor_modes,
        .build_argv = build_cursor_argv,
        .env = {},
        .session_formats = k_stream_only,
        .output_format = OutputFormat::stream_json,
        .printable_formats = k_every_format,
        .provider_timing = std::nullopt,
        .events_format = std::nullopt,
        .supports_resume = true,
        .supports_fork = false,
        .fork_reuses_cache = false,
        .supports_native_schema = false,
        .supports_prompt_stdin = true,
        .system_inline = true,
        .system_file_flag = std::nullopt,
        .reasoning = {ReasoningDeliveryKind::model_suffix, {}},
        .mock_hook = {MockHookKind::project_hook_files, {}, {}},
        .hook_layout = {.kind = HookLayoutKind::hooks_file,
                        .path = ".cursor/hooks.json",
                        .seed = k_version_one_seed,
                        .key_path = k_hooks_key,
                        .shape = {.kind = HookEntryShapeKind::command_list,
                                  .writes_timeout = false,
                                  .events = k_cursor_events},
                        .template_text = {}},
        .global_hook_path = ".cursor/hooks.json",
        .global_hook_base = GlobalHookBase::home,
        .decision = {HookDecisionKind::cursor, {}},
        .http_server = std::nullopt,
        .sync = k_cursor_sync,
        .mock_rewrite = MockRewrite::cursor_permission,
        .usage_probe = UsageProbeKind::cursor,
        .control = std::nullopt,
        .control_takes_model = false,
    },
};

}  // namespace

// The span views an array with static storage, so it stays valid for the whole run, and so do
// pointers to its rows. Iteration follows the order of the table, which is also the order of the
// listing.
std::span<const HarnessSpec> harness_registry() noexcept { return k_registry; }

// Compares the id byte for byte: neither "Codex" nor "codex:fast" matches. A selector has to be
// cut at its colon first, as parse_bin_overrides does. Null is the ordinary answer for an unknown
// id, so callers test it before use.
const HarnessSpec* find_harness(std::string_view id) noexcept {
  // The loop variable must be a reference; the address of a copy would be dangling after the
  // return. Ids are distinct in the table, so the first match is the only one.
  for (const HarnessSpec& spec : k_registry) {
    if (spec.id == id) return &spec;
  }
  return nullptr;
}

// Null means that the harness has no row for the mode, as for goose and plan. The pointer leads
// into the array behind spec.modes, not into `spec`, and that array is static for registry rows.
const ModeSpec* find_mode(const HarnessSpec& spec, PermissionMode mode) noexcept {
  for (const ModeSpec& entry : spec.modes) {
    // A mode occurs at most once per harness, so the order of the rows does not affect the result.
    if (entry.mode == mode) return &entry;
  }
  return nullptr;
}

// The harness's own row takes precedence over the general rule. For crush and default_ the row
// says false, where the rule at the end would have said true.
bool refuses_approvals(const HarnessSpec& spec, PermissionMode mode) noexcept {
  if (const ModeSpec* entry = find_mode(spec, mode)) return entry->refuses_approvals;
  // Reached only when the mode has no row: opencode with auto_ gives false, goose with plan gives
  // true.
  return mode != PermissionMode::auto_ && mode != PermissionMode::bypass;
}

// Derived from the list, so no separate flag can disagree with it. True for claude-code, codex,
// opencode, qwen and cursor.
bool session_capable(const HarnessSpec& spec) noexcept { return !spec.session_formats.empty(); }

// Membership in printable_formats, whatever the default or session formats are: goose with json
// gives false, opencode with stream_json gives true. An empty list would give false for every
// format.
bool can_print(const HarnessSpec& spec, OutputFormat format) noexcept {
  return std::find(spec.printable_formats.begin(), spec.printable_formats.end(), format) !=
         spec.printable_formats.end();
}

// Any way of delivering the setting counts, including cursor's model_suffix, which carries no flag
// or key text. False for opencode, goose, qwen and crush.
bool supports_reasoning(const HarnessSpec& spec) noexcept {
  return spec.reasoning.kind != ReasoningDeliveryKind::none;
}

// Looks at the form of the decision alone. mock_rewrite plays no part, so goose, which has none,
// still gives true.
bool supports_mock_deny(const HarnessSpec& spec) noexcept {
  return spec.decision.kind != HookDecisionKind::none;
}

// True for claude-code alone. system_inline is a separate field and is not consulted: codex sets
// it and still gives false here.
bool supports_system_file(const HarnessSpec& spec) noexcept {
  return spec.system_file_flag.has_value();
}

// Every row in the table has a hook layout, so the answer is true for all eight; the test matters
// for a row added with the kind none.
bool supports_hooks(const HarnessSpec& spec) noexcept {
  return spec.hook_layout.kind != HookLayoutKind::none;
}

// A key path or a ".rules" file is enough. claude-code passes by its path, codex by its suffix,
// and opencode has neither. The first test asks only whether a path is present, not what it
// contains.
bool supports_allowed_tools(const SyncSpec& sync) noexcept {
  return sync.allow_path || sync.sync_file.ends_with(".rules");
}

// The same rule applied to the deny path. The ".rules" branch is repeated in both functions, so a
// change to how rules files are recognised has to be made in each.
bool supports_denied_tools(const SyncSpec& sync) noexcept {
  return sync.deny_path || sync.sync_file.ends_with(".rules");
}

}  // namespace tallyforge::domain
