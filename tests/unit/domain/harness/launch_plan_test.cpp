#include "core/domain/harness/launch_plan.hpp"

#include <gtest/gtest.h>

#include "core/domain/harness/command_lines.hpp"
#include "core/domain/harness/harness_registry.hpp"
#include "core/domain/harness/prompt_delivery.hpp"

namespace tallyforge::domain {
namespace {

using enum PermissionMode;
using Args = std::vector<std::string>;

constexpr PromptDelivery k_arg = PromptDelivery::argument;
constexpr PromptDelivery k_stdin = PromptDelivery::standard_input;
constexpr PromptDelivery k_protocol = PromptDelivery::protocol;
constexpr OutputFormat k_text = OutputFormat::text;
constexpr OutputFormat k_json = OutputFormat::json;
constexpr OutputFormat k_stream = OutputFormat::stream_json;

const std::string k_schema = R"({"type":"object"})";
const std::string k_plan_prefix =
    "PLAN MODE: research the task and produce an implementation plan only — do not edit or "
    "create files and do not run mutating commands (reading and searching files, configs, and "
    "docs is allowed); even if asked to execute, treat it as a request to plan the execution. "
    "Reply with a short intent paragraph, explicit in-scope vs out-of-scope, then a 6-10 item "
    "ordered checklist (discovery, changes, tests, rollout). The task to plan:";
const Args k_codex_overrides = {"-c", "features.plugins=false", "-c", "features.apps=false",
                                "-c", "analytics.enabled=false"};

Args cat(std::initializer_list<Args> parts) {
  Args out;
  for (const Args& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// One invocation and the plan it must produce. Unset inputs keep the
// LaunchRequest defaults; `sent` defaults to the prompt unchanged.
struct PlanCase {
  std::string_view name{};
  std::string_view harness{};
  PermissionMode mode = default_;
  PromptDelivery delivery = k_arg;
  OutputFormat format = k_text;
  std::string prompt = "P";
  std::optional<std::string> model{};
  std::optional<std::string> system{};
  std::optional<std::string> resume_id{};
  std::optional<std::string> system_file{};
  std::optional<std::string> catalog_path{};
  bool fork = false;
  bool native_schema = false;
  bool switches_on = false;  // plugins, apps and analytics
  Args extra_args{};
  std::optional<std::string> schema{};
  std::optional<std::string> retry{};
  // Expected.
  Args argv{};
  std::optional<std::string> sent{};
  std::optional<std::string> stdin_text{};
};

LaunchRequest request_of(const PlanCase& row) {
  const HarnessSpec* spec = find_harness(row.harness);
  return LaunchRequest{.spec = spec,
                       .bin = std::string(spec->default_bin),
                       .prompt = row.prompt,
                       .extra_args = row.extra_args,
                       .model = row.model,
                       .system = row.system,
                       .resume_id = row.resume_id,
                       .system_file = row.system_file,
                       .catalog_path = row.catalog_path,
                       .fork = row.fork,
                       .native_schema = row.native_schema,
                       .plugins = row.switches_on,
                       .apps = row.switches_on,
                       .analytics = row.switches_on,
                       .output_format = row.format,
                       .delivery = row.delivery,
                       .mode = row.mode};
}

void expect_plan(const PlanCase& row) {
  SCOPED_TRACE(row.name);
  const LaunchPlan launch = build_launch_plan(request_of(row), row.schema, row.retry);
  EXPECT_EQ(launch.argv, row.argv);
  EXPECT_EQ(launch.prompt, row.sent.value_or(row.prompt));
  EXPECT_EQ(launch.stdin_text, row.stdin_text);
}

const std::vector<PlanCase> k_claude_code = {
    {.name = "read-only",
     .harness = "claude-code",
     .mode = read_only,
     .format = k_json,
     .argv = {"claude", "-p", "P", "--permission-mode", "bypassPermissions", "--tools", "Read",
              "Grep", "Glob", "WebFetch", "WebSearch", "--output-format", "json"}},
    {.name = "plan",
     .harness = "claude-code",
     .mode = plan,
     .format = k_json,
     .argv = {"claude", "-p", "P", "--permission-mode", "plan", "--output-format", "json"}},
    {.name = "default",
     .harness = "claude-code",
     .mode = default_,
     .format = k_json,
     .argv = {"claude", "-p", "P", "--permission-mode", "dontAsk", "--output-format", "json"}},
    {.name = "edit",
     .harness = "claude-code",
     .mode = edit,
     .format = k_text,
     .argv = {"claude", "-p", "P", "--permission-mode", "acceptEdits", "--output-format", "text"}},
    {.name = "auto",
     .harness = "claude-code",
     .mode = auto_,
     .format = k_json,
     .argv = {"claude", "-p", "P", "--permission-mode", "auto", "--output-format", "json"}},
    {.name = "bypass, stream-json, resumed with fork, model and system text",
     .harness = "claude-code",
     .mode = bypass,
     .format = k_stream,
     .model = "opus",
     .system = "SYS",
     .resume_id = "sess-1",
     .fork = true,
     .argv = {"claude", "-p", "P", "--permission-mode", "bypassPermissions", "--model", "opus",
              "--append-system-prompt", "SYS", "--resume", "sess-1", "--fork-session",
              "--output-format", "stream-json", "--verbose"}},
    {.name = "resumed without fork",
     .harness = "claude-code",
     .format = k_json,
     .resume_id = "sess-1",
     .argv = {"claude", "-p", "P", "--permission-mode", "dontAsk", "--resume", "sess-1",
              "--output-format", "json"}},
    {.name = "system file wins over system text",
     .harness = "claude-code",
     .format = k_json,
     .system = "SYS",
     .system_file = "/tmp/tallyforge-input-claude-code-1-0.txt",
     .argv = {"claude", "-p", "P", "--permission-mode", "dontAsk", "--append-system-prompt-file",
              "/tmp/tallyforge-input-claude-code-1-0.txt", "--output-format", "json"}},
    {.name = "empty system text is no system text",
     .harness = "claude-code",
     .format = k_json,
     .system = "",
     .argv = {"claude", "-p", "P", "--permission-mode", "dontAsk", "--output-format", "json"}},
    {.name = "stdin keeps the system text on its flag",
     .harness = "claude-code",
     .delivery = k_stdin,
     .format = k_json,
     .system = "SYS",
     .argv = {"claude", "-p", "--input-format", "text", "--permission-mode", "dontAsk",
              "--append-system-prompt", "SYS", "--output-format", "json"},
     .stdin_text = "P"},
    {.name = "controlled turn",
     .harness = "claude-code",
     .mode = bypass,
     .delivery = k_protocol,
     .format = k_stream,
     .model = "opus",
     .system = "SYS",
     .argv = {"claude", "-p", "--input-format", "stream-json", "--permission-mode",
              "bypassPermissions", "--model", "opus", "--append-system-prompt", "SYS",
              "--output-format", "stream-json", "--verbose"}},
    {.name = "native schema",
     .harness = "claude-code",
     .format = k_json,
     .native_schema = true,
     .schema = k_schema,
     .argv = {"claude", "-p", "P", "--permission-mode", "dontAsk", "--output-format", "json",
              "--json-schema", k_schema}},
    {.name = "native schema retry still appends the retry text",
     .harness = "claude-code",
     .format = k_json,
     .native_schema = true,
     .schema = k_schema,
     .retry = "RETRY",
     .argv = {"claude", "-p", "P RETRY", "--permission-mode", "dontAsk", "--output-format", "json",
              "--json-schema", k_schema},
     .sent = "P RETRY"},
    {.name = "reasoning and user arguments come last",
     .harness = "claude-code",
     .format = k_json,
     .extra_args = {"--effort", "high", "--add-dir", "/src"},
     .argv = {"claude", "-p", "P", "--permission-mode", "dontAsk", "--output-format", "json",
              "--effort", "high", "--add-dir", "/src"}},
};

const std::vector<PlanCase> k_codex = {
    {.name = "default, text, no switches",
     .harness = "codex",
     .mode = default_,
     .format = k_text,
     .argv = cat({{"codex", "exec"}, k_codex_overrides, {"P"}})},
    {.name = "read-only",
     .harness = "codex",
     .mode = read_only,
     .format = k_json,
     .argv =
         cat({{"codex", "exec"}, k_codex_overrides, {"--sandbox", "read-only", "--json", "P"}})},
    {.name = "plan puts its prefix in front of the prompt",
     .harness = "codex",
     .mode = plan,
     .format = k_json,
     .argv = cat({{"codex", "exec"},
                  k_codex_overrides,
                  {"--sandbox", "read-only", "--json", k_plan_prefix + " P"}}),
     .sent = k_plan_prefix + " P"},
    {.name = "auto",
     .harness = "codex",
     .mode = auto_,
     .format = k_stream,
     .argv = cat(
         {{"codex", "exec"}, k_codex_overrides, {"--sandbox", "workspace-write", "--json", "P"}})},
    {.name = "bypass",
     .harness = "codex",
     .mode = bypass,
     .format = k_json,
     .argv = cat({{"codex", "exec"},
                  k_codex_overrides,
                  {"--dangerously-bypass-approvals-and-sandbox", "--json", "P"}})},
    {.name = "resumed plan on stdin",
     .harness = "codex",
     .mode = plan,
     .delivery = k_stdin,
     .format = k_json,
     .resume_id = "thread-1",
     .argv = cat({{"codex", "exec", "resume"},
                  k_codex_overrides,
                  {"-c", "sandbox_mode=read-only", "--json", "thread-1", "-"}}),
     .sent = k_plan_prefix + " P",
     .stdin_text = k_plan_prefix + " P"},
    {.name = "resumed auto",
     .harness = "codex",
     .mode = auto_,
     .format = k_json,
     .resume_id = "thread-1",
     .argv = cat({{"codex", "exec", "resume"},
                  k_codex_overrides,
                  {"-c", "sandbox_mode=workspace-write", "--json", "thread-1", "P"}})},
    {.name = "resumed bypass with a sandbox override gets nothing appended",
     .harness = "codex",
     .mode = bypass,
     .format = k_json,
     .resume_id = "thread-1",
     .extra_args = {"-c", "sandbox_mode=read-only"},
     .argv = cat({{"codex", "exec", "resume"},
                  k_codex_overrides,
                  {"--dangerously-bypass-approvals-and-sandbox", "--json", "thread-1", "P", "-c",
                   "sandbox_mode=read-only"}})},
    {.name = "resumed auto re-asserts its sandbox after the user's override",
     .harness = "codex",
     .mode = auto_,
     .format = k_json,
     .resume_id = "thread-1",
     .extra_args = {"-c", "sandbox_mode=danger-full-access"},
     .argv = cat({{"codex", "exec", "resume"},
                  k_codex_overrides,
                  {"-c", "sandbox_mode=workspace-write", "--json", "thread-1", "P", "-c",
                   "sandbox_mode=danger-full-access", "-c", "sandbox_mode=workspace-write"}})},
    {.name = "the sandbox override without a resume is left alone",
     .harness = "codex",
     .mode = auto_,
     .format = k_json,
     .extra_args = {"-c", "sandbox_mode=danger-full-access"},
     .argv = cat({{"codex", "exec"},
                  k_codex_overrides,
                  {"--sandbox", "workspace-write", "--json", "P", "-c",
                   "sandbox_mode=danger-full-access"}})},
    {.name = "switches on, no catalog: no overrides",
     .harness = "codex",
     .format = k_json,
     .switches_on = true,
     .argv = {"codex", "exec", "--json", "P"}},
    {.name = "catalog path and model",
     .harness = "codex",
     .format = k_json,
     .model = "gpt-5",
     .catalog_path = "/state/codex-model-catalog/0f3a.json",
     .switches_on = true,
     .argv = {"codex", "exec", "-c", R"(model_catalog_json="/state/codex-model-catalog/0f3a.json")",
              "--model", "gpt-5", "--json", "P"}},
    {.name = "system text folds into the prompt argument",
     .harness = "codex",
     .format = k_json,
     .system = "SYS",
     .argv = cat({{"codex", "exec"}, k_codex_overrides, {"--json", "SYS\n\nP"}})},
    {.name = "system text folds into standard input",
     .harness = "codex",
     .delivery = k_stdin,
     .format = k_json,
     .system = "SYS",
     .argv = cat({{"codex", "exec"}, k_codex_overrides, {"--json", "-"}}),
     .stdin_text = "SYS\n\nP"},
    {.name = "controlled turn: app-server only",
     .harness = "codex",
     .mode = bypass,
     .delivery = k_protocol,
     .format = k_json,
     .model = "gpt-5",
     .system = "SYS",
     .resume_id = "thread-1",
     .argv = cat({{"codex", "app-server"}, k_codex_overrides}),
     .sent = "SYS\n\nP"},
    {.name = "schema described in the prompt",
     .harness = "codex",
     .format = k_json,
     .schema = k_schema,
     .argv = cat({{"codex", "exec"},
                  k_codex_overrides,
                  {"--json", "P " + std::string(k_schema_instruction) + k_schema}}),
     .sent = "P " + std::string(k_schema_instruction) + k_schema},
    {.name = "schema retry",
     .harness = "codex",
     .format = k_json,
     .schema = k_schema,
     .retry = "RETRY",
     .argv = cat({{"codex", "exec"},
                  k_codex_overrides,
                  {"--json", "P " + std::string(k_schema_instruction) + k_schema + " RETRY"}}),
     .sent = "P " + std::string(k_schema_instruction) + k_schema + " RETRY"},
    {.name = "retry text without a schema is ignored",
     .harness = "codex",
     .format = k_text,
     .retry = "RETRY",
     .argv = cat({{"codex", "exec"}, k_codex_overrides, {"P"}})},
    {.name = "reasoning override follows the builder's list",
     .harness = "codex",
     .format = k_json,
     .extra_args = {"-c", "model_reasoning_effort=high"},
     .argv = cat({{"codex", "exec"},
                  k_codex_overrides,
                  {"--json", "P", "-c", "model_reasoning_effort=high"}})},
};

const std::vector<PlanCase> k_opencode = {
    {.name = "read-only",
     .harness = "opencode",
     .mode = read_only,
     .format = k_json,
     .argv = {"opencode", "run", "--agent", "plan", "--format", "json", "P"}},
    {.name = "plan",
     .harness = "opencode",
     .mode = plan,
     .format = k_json,
     .argv = {"opencode", "run", "--agent", "plan", "--format", "json", "P"}},
    {.name = "default",
     .harness = "opencode",
     .mode = default_,
     .format = k_json,
     .argv = {"opencode", "run", "--format", "json", "P"}},
    {.name = "edit",
     .harness = "opencode",
     .mode = edit,
     .format = k_text,
     .argv = {"opencode", "run", "--format", "text", "P"}},
    {.name = "bypass",
     .harness = "opencode",
     .mode = bypass,
     .format = k_json,
     .argv = {"opencode", "run", "--dangerously-skip-permissions", "--format", "json", "P"}},
    {.name = "model, resumed with fork",
     .harness = "opencode",
     .format = k_json,
     .model = "anthropic/sonnet",
     .resume_id = "ses_1",
     .fork = true,
     .argv = {"opencode", "run", "--format", "json", "-m", "anthropic/sonnet", "--session", "ses_1",
              "--fork", "P"}},
    {.name = "system text folds into the prompt argument",
     .harness = "opencode",
     .format = k_json,
     .system = "SYS",
     .argv = {"opencode", "run", "--format", "json", "SYS\n\nP"}},
    {.name = "stdin",
     .harness = "opencode",
     .delivery = k_stdin,
     .format = k_json,
     .system = "SYS",
     .argv = {"opencode", "run", "--format", "json"},
     .stdin_text = "SYS\n\nP"},
};

const std::vector<PlanCase> k_goose = {
    {.name = "default",
     .harness = "goose",
     .mode = default_,
     .argv = {"goose", "run", "--with-builtin", "developer", "-t", "P"}},
    {.name = "auto",
     .harness = "goose",
     .mode = auto_,
     .argv = {"goose", "run", "--with-builtin", "developer", "-t", "P"}},
    {.name = "bypass with system text and a model it has no flag for",
     .harness = "goose",
     .mode = bypass,
     .model = "gpt-4o",
     .system = "SYS",
     .argv = {"goose", "run", "--with-builtin", "developer", "--system", "SYS", "-t", "P"}},
    {.name = "stdin keeps the system text on its flag",
     .harness = "goose",
     .mode = bypass,
     .delivery = k_stdin,
     .system = "SYS",
     .argv = {"goose", "run", "--with-builtin", "developer", "--system", "SYS", "-i", "-"},
     .stdin_text = "P"},
    {.name = "resumed",
     .harness = "goose",
     .resume_id = "named-1",
     .argv = {"goose", "run", "--with-builtin", "developer", "--resume", "--name", "named-1", "-t",
              "P"}},
    {.name = "controlled turn",
     .harness = "goose",
     .delivery = k_protocol,
     .system = "SYS",
     .resume_id = "named-1",
     .argv = {"goose", "acp"}},
};

const std::vector<PlanCase> k_qwen = {
    {.name = "read-only",
     .harness = "qwen",
     .mode = read_only,
     .argv = {"qwen", "--approval-mode", "plan", "-p", "P"}},
    {.name = "plan",
     .harness = "qwen",
     .mode = plan,
     .argv = {"qwen", "--approval-mode", "plan", "-p", "P"}},
    {.name = "default",
     .harness = "qwen",
     .mode = default_,
     .argv = {"qwen", "--approval-mode", "default", "-p", "P"}},
    {.name = "edit",
     .harness = "qwen",
     .mode = edit,
     .argv = {"qwen", "--approval-mode", "auto-edit", "-p", "P"}},
    {.name = "auto",
     .harness = "qwen",
     .mode = auto_,
     .argv = {"qwen", "--approval-mode", "auto", "-p", "P"}},
    {.name = "bypass", .harness = "qwen", .mode = bypass, .argv = {"qwen", "--yolo", "-p", "P"}},
    {.name = "json, model, resumed",
     .harness = "qwen",
     .format = k_json,
     .model = "qwen3-coder",
     .resume_id = "s1",
     .argv = {"qwen", "--approval-mode", "default", "-m", "qwen3-coder", "--output-format", "json",
              "--resume", "s1", "-p", "P"}},
    {.name = "stream-json with system text",
     .harness = "qwen",
     .format = k_stream,
     .system = "SYS",
     .argv = {"qwen", "--approval-mode", "default", "--output-format", "stream-json", "-p",
              "SYS\n\nP"}},
    {.name = "stdin",
     .harness = "qwen",
     .delivery = k_stdin,
     .system = "SYS",
     .argv = {"qwen", "--approval-mode", "default"},
     .stdin_text = "SYS\n\nP"},
};

const std::vector<PlanCase> k_crush = {
    {.name = "default", .harness = "crush", .mode = default_, .argv = {"crush", "run", "-q", "P"}},
    {.name = "bypass, json: neither reaches the command line",
     .harness = "crush",
     .mode = bypass,
     .format = k_json,
     .argv = {"crush", "run", "-q", "P"}},
    {.name = "resumed with a model and system text",
     .harness = "crush",
     .model = "m1",
     .system = "SYS",
     .resume_id = "s1",
     .argv = {"crush", "run", "-q", "--session", "s1", "-m", "m1", "SYS\n\nP"}},
    {.name = "stdin",
     .harness = "crush",
     .delivery = k_stdin,
     .argv = {"crush", "run", "-q"},
     .stdin_text = "P"},
};

const std::vector<PlanCase> k_copilot = {
    {.name = "read-only",
     .harness = "copilot",
     .mode = read_only,
     .argv = {"copilot", "-p", "P", "--allow-all-tools", "--allow-all-paths", "--deny-tool",
              "shell", "--deny-tool", "write", "--no-ask-user"}},
    {.name = "plan",
     .harness = "copilot",
     .mode = plan,
     .argv = {"copilot", "-p", "P", "--mode", "plan"}},
    {.name = "default", .harness = "copilot", .mode = default_, .argv = {"copilot", "-p", "P"}},
    {.name = "edit",
     .harness = "copilot",
     .mode = edit,
     .argv = {"copilot", "-p", "P", "--allow-tool", "write", "--allow-tool", "read",
              "--allow-all-paths", "--no-ask-user"}},
    {.name = "bypass, model, resumed, system text",
     .harness = "copilot",
     .mode = bypass,
     .model = "gpt-5",
     .system = "SYS",
     .resume_id = "s1",
     .argv = {"copilot", "-p", "SYS\n\nP", "--allow-all-tools", "--allow-all-paths",
              "--no-ask-user", "--model", "gpt-5", "--resume", "s1"}},
    {.name = "stdin",
     .harness = "copilot",
     .mode = plan,
     .delivery = k_stdin,
     .model = "gpt-5",
     .argv = {"copilot", "--mode", "plan", "--model", "gpt-5"},
     .stdin_text = "P"},
    {.name = "controlled turn keeps the model and drops the resume",
     .harness = "copilot",
     .mode = bypass,
     .delivery = k_protocol,
     .model = "gpt-5",
     .system = "SYS",
     .resume_id = "s1",
     .argv = {"copilot", "--acp", "--allow-all-tools", "--allow-all-paths", "--no-ask-user",
              "--model", "gpt-5"},
     .sent = "SYS\n\nP"},
    {.name = "reasoning flag",
     .harness = "copilot",
     .mode = bypass,
     .extra_args = {"--reasoning-effort", "high"},
     .argv = {"copilot", "-p", "P", "--allow-all-tools", "--allow-all-paths", "--no-ask-user",
              "--reasoning-effort", "high"}},
};

const std::vector<PlanCase> k_cursor = {
    {.name = "read-only",
     .harness = "cursor",
     .mode = read_only,
     .format = k_stream,
     .argv = {"cursor-agent", "-p", "P", "--trust", "--mode", "ask", "--output-format",
              "stream-json"}},
    {.name = "plan",
     .harness = "cursor",
     .mode = plan,
     .format = k_stream,
     .argv = {"cursor-agent", "-p", "P", "--trust", "--mode", "plan", "--output-format",
              "stream-json"}},
    {.name = "default",
     .harness = "cursor",
     .mode = default_,
     .format = k_json,
     .argv = {"cursor-agent", "-p", "P", "--trust", "--output-format", "json"}},
    {.name = "bypass",
     .harness = "cursor",
     .mode = bypass,
     .format = k_stream,
     .argv = {"cursor-agent", "-p", "P", "--force", "--output-format", "stream-json"}},
    {.name = "suffixed model, resumed, system text",
     .harness = "cursor",
     .format = k_stream,
     .model = "gpt-5-high",
     .system = "SYS",
     .resume_id = "chat-1",
     .argv = {"cursor-agent", "-p", "SYS\n\nP", "--trust", "--model", "gpt-5-high", "--resume",
              "chat-1", "--output-format", "stream-json"}},
    {.name = "stdin",
     .harness = "cursor",
     .delivery = k_stdin,
     .format = k_stream,
     .argv = {"cursor-agent", "-p", "--trust", "--output-format", "stream-json"},
     .stdin_text = "P"},
};

TEST(LaunchPlan, ClaudeCode) {
  for (const PlanCase& row : k_claude_code) expect_plan(row);
}
TEST(LaunchPlan, Codex) {
  for (const PlanCase& row : k_codex) expect_plan(row);
}
TEST(LaunchPlan, Opencode) {
  for (const PlanCase& row : k_opencode) expect_plan(row);
}
TEST(LaunchPlan, Goose) {
  for (const PlanCase& row : k_goose) expect_plan(row);
}
TEST(LaunchPlan, Qwen) {
  for (const PlanCase& row : k_qwen) expect_plan(row);
}
TEST(LaunchPlan, Crush) {
  for (const PlanCase& row : k_crush) expect_plan(row);
}
TEST(LaunchPlan, Copilot) {
  for (const PlanCase& row : k_copilot) expect_plan(row);
}
TEST(LaunchPlan, Cursor) {
  for (const PlanCase& row : k_cursor) expect_plan(row);
}

// A prompt argument that begins with "-" must never reach a harness where
// its parser would take it for an option.
TEST(LaunchPlan, DashPromptIsNeverReadAsAnOption) {
  const std::vector<PlanCase> rows = {
      {.name = "claude-code: behind \"--\", after the user's arguments",
       .harness = "claude-code",
       .format = k_json,
       .prompt = "-x",
       .extra_args = {"--effort", "high"},
       .argv = {"claude", "-p", "--permission-mode", "dontAsk", "--output-format", "json",
                "--effort", "high", "--", "-x"}},
      {.name = "claude-code: a bare \"-\" goes to standard input",
       .harness = "claude-code",
       .format = k_json,
       .prompt = "-",
       .argv = {"claude", "-p", "--input-format", "text", "--permission-mode", "dontAsk",
                "--output-format", "json"},
       .stdin_text = "-"},
      {.name = "codex: after the resume id, the user's arguments and the sandbox",
       .harness = "codex",
       .mode = auto_,
       .format = k_json,
       .prompt = "--help",
       .resume_id = "thread-1",
       .extra_args = {"-c", "sandbox_mode=danger-full-access"},
       .argv = cat({{"codex", "exec", "resume"},
                    k_codex_overrides,
                    {"-c", "sandbox_mode=workspace-write", "--json", "thread-1", "-c",
                     "sandbox_mode=danger-full-access", "-c", "sandbox_mode=workspace-write", "--",
                     "--help"}})},
      {.name = "codex: a bare \"-\" would mean read standard input",
       .harness = "codex",
       .format = k_json,
       .prompt = "-",
       .argv = cat({{"codex", "exec"}, k_codex_overrides, {"--json", "-"}}),
       .stdin_text = "-"},
      {.name = "codex: a system text that begins with \"-\" leads the argument",
       .harness = "codex",
       .format = k_json,
       .system = "-s",
       .argv = cat({{"codex", "exec"}, k_codex_overrides, {"--json", "--", "-s\n\nP"}})},
      {.name = "codex: the plan prefix already shields it",
       .harness = "codex",
       .mode = plan,
       .format = k_json,
       .prompt = "-x",
       .argv = cat({{"codex", "exec"},
                    k_codex_overrides,
                    {"--sandbox", "read-only", "--json", k_plan_prefix + " -x"}}),
       .sent = k_plan_prefix + " -x"},
      {.name = "codex: schema text follows the dash prompt",
       .harness = "codex",
       .format = k_json,
       .prompt = "-x",
       .schema = k_schema,
       .argv = cat({{"codex", "exec"},
                    k_codex_overrides,
                    {"--json", "--", "-x " + std::string(k_schema_instruction) + k_schema}}),
       .sent = "-x " + std::string(k_schema_instruction) + k_schema},
      {.name = "opencode",
       .harness = "opencode",
       .format = k_json,
       .prompt = "-x",
       .argv = {"opencode", "run", "--format", "json", "--", "-x"}},
      {.name = "goose: \"-t\" takes a value, so standard input",
       .harness = "goose",
       .prompt = "-x",
       .system = "SYS",
       .argv = {"goose", "run", "--with-builtin", "developer", "--system", "SYS", "-i", "-"},
       .stdin_text = "-x"},
      {.name = "qwen: \"-p\" takes a value, so standard input",
       .harness = "qwen",
       .prompt = "-x",
       .argv = {"qwen", "--approval-mode", "default"},
       .stdin_text = "-x"},
      {.name = "qwen: a system text in front shields it",
       .harness = "qwen",
       .prompt = "-x",
       .system = "SYS",
       .argv = {"qwen", "--approval-mode", "default", "-p", "SYS\n\n-x"}},
      {.name = "crush",
       .harness = "crush",
       .prompt = "-x",
       .model = "m1",
       .argv = {"crush", "run", "-q", "-m", "m1", "--", "-x"}},
      {.name = "copilot: \"-p\" takes a value, so standard input",
       .harness = "copilot",
       .mode = bypass,
       .prompt = "--deny-tool",
       .system = "-s",
       .argv = {"copilot", "--allow-all-tools", "--allow-all-paths", "--no-ask-user"},
       .stdin_text = "-s\n\n--deny-tool"},
      {.name = "cursor",
       .harness = "cursor",
       .format = k_stream,
       .prompt = "--force",
       .argv = {"cursor-agent", "-p", "--trust", "--output-format", "stream-json", "--",
                "--force"}},
      {.name = "standard-input delivery is left alone",
       .harness = "crush",
       .delivery = k_stdin,
       .prompt = "-x",
       .argv = {"crush", "run", "-q"},
       .stdin_text = "-x"},
      {.name = "a controlled turn is left alone",
       .harness = "claude-code",
       .delivery = k_protocol,
       .format = k_stream,
       .prompt = "-x",
       .argv = {"claude", "-p", "--input-format", "stream-json", "--permission-mode", "dontAsk",
                "--output-format", "stream-json", "--verbose"}},
  };
  for (const PlanCase& row : rows) expect_plan(row);
}

TEST(LaunchPlan, ALongSchemaRetryGoesToStandardInput) {
  // The retry prompt shows the harness its whole previous answer; on the
  // command line a long one would pass the system's limit for one argument.
  const std::string long_retry(140 * 1024, 'r');
  for (const HarnessSpec& spec : harness_registry()) {
    SCOPED_TRACE(spec.id);
    ASSERT_TRUE(spec.supports_prompt_stdin);
    const LaunchRequest request{.spec = &spec,
                                .bin = std::string(spec.default_bin),
                                .prompt = "P",
                                .output_format = k_text};
    const LaunchPlan retry = build_launch_plan(request, k_schema, long_retry);
    ASSERT_TRUE(retry.stdin_text.has_value());
    EXPECT_TRUE(retry.stdin_text->ends_with(long_retry));
    for (const std::string& arg : retry.argv) EXPECT_LE(arg.size(), k_long_text_bytes);
    // A short retry stays where the first prompt went.
    EXPECT_EQ(build_launch_plan(request, k_schema, "RETRY").stdin_text,
              build_launch_plan(request, k_schema).stdin_text);
  }
}

TEST(LaunchPlan, CodexSandboxOverrideSpellings) {
  struct Row {
    std::string_view name{};
    Args extra{};
    bool reasserted{};
  };
  const std::vector<Row> rows = {
      {"-c and a separate value", {"-c", "sandbox_mode=x"}, true},
      {"--config and a separate value", {"--config", "sandbox_mode=x"}, true},
      {"--config=", {"--config=sandbox_mode=x"}, true},
      {"-c joined to its value", {"-csandbox_mode=x"}, true},
      {"white space around the key", {"-c", " sandbox_mode\u3000=x"}, true},
      {"after another override", {"-c", "model=o3", "-c", "sandbox_mode=x"}, true},
      {"-c as the last argument", {"sandbox_mode=x", "-c"}, false},
      {"no \"=\"", {"-c", "sandbox_mode"}, false},
      {"another key", {"-c", "sandbox_modes=x"}, false},
      {"a bare key=value is not an override", {"sandbox_mode=x"}, false},
  };
  const HarnessSpec& codex = *find_harness("codex");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (PermissionMode mode : {read_only, plan, default_, auto_, bypass}) {
      SCOPED_TRACE(support::enum_name(mode));
      const LaunchPlan launch = build_launch_plan(LaunchRequest{.spec = &codex,
                                                                .bin = "codex",
                                                                .prompt = "P",
                                                                .extra_args = row.extra,
                                                                .resume_id = "t",
                                                                .mode = mode});
      Args expected_tail = row.extra;
      if (row.reasserted && (mode == read_only || mode == plan || mode == auto_)) {
        expected_tail.push_back("-c");
        expected_tail.push_back(mode == auto_ ? "sandbox_mode=workspace-write"
                                              : "sandbox_mode=read-only");
      }
      ASSERT_GE(launch.argv.size(), expected_tail.size());
      const Args tail(launch.argv.end() - static_cast<std::ptrdiff_t>(expected_tail.size()),
                      launch.argv.end());
      EXPECT_EQ(tail, expected_tail);
    }
  }
}

TEST(LaunchPlan, CatalogPathIsAValidTomlString) {
  struct Row {
    std::string_view name{};
    std::string path{};
    std::string override_text{};
  };
  const std::vector<Row> rows = {
      {"plain", "/a/b.json", R"(model_catalog_json="/a/b.json")"},
      {"quote and backslash", R"(/a"b\c)", R"(model_catalog_json="/a\"b\\c")"},
      {"control characters", "/a\tb\nc\x01\x7f", R"(model_catalog_json="/a\tb\nc\u0001\u007f")"},
      {"invalid UTF-8 becomes U+FFFD", "/a\xff.json", "model_catalog_json=\"/a\xEF\xBF\xBD.json\""},
      {"valid UTF-8 stays", "/caf\xC3\xA9", "model_catalog_json=\"/caf\xC3\xA9\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(toml_quoted_override("model_catalog_json", row.path), row.override_text);
  }
}

TEST(LaunchPlan, ReasoningDeliveries) {
  const auto& spec = [](std::string_view id) -> const HarnessSpec& { return *find_harness(id); };
  EXPECT_EQ(build_reasoning_args(spec("claude-code").reasoning, "high"),
            (Args{"--effort", "high"}));
  EXPECT_EQ(build_reasoning_args(spec("codex").reasoning, "low"),
            (Args{"-c", "model_reasoning_effort=low"}));
  EXPECT_EQ(build_reasoning_args(spec("copilot").reasoning, "medium"),
            (Args{"--reasoning-effort", "medium"}));
  EXPECT_EQ(build_reasoning_args(spec("cursor").reasoning, "high"), Args{});
  EXPECT_EQ(build_reasoning_args(spec("goose").reasoning, "high"), Args{});

  EXPECT_EQ(reasoning_model_suffix(spec("cursor").reasoning, "high"), "-high");
  for (const HarnessSpec& harness : harness_registry()) {
    if (harness.id == "cursor") continue;
    SCOPED_TRACE(harness.id);
    EXPECT_EQ(reasoning_model_suffix(harness.reasoning, "high"), std::nullopt);
  }
}

// The `list` document's example command comes from the builder alone.
TEST(LaunchPlan, BuilderAloneGivesTheExampleCommand) {
  const HarnessSpec& codex = *find_harness("codex");
  const HarnessArgv built = codex.build_argv(ArgvRequest{.bin = codex.default_bin,
                                                         .prompt = "<PROMPT>",
                                                         .mode = bypass,
                                                         .output_format = codex.output_format});
  EXPECT_EQ(built.args,
            cat({{"codex", "exec"},
                 k_codex_overrides,
                 {"--dangerously-bypass-approvals-and-sandbox", "--json", "<PROMPT>"}}));
  EXPECT_EQ(built.prompt_index, built.args.size() - 1);
}

}  // namespace
}  // namespace tallyforge::domain
