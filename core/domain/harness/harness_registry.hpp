// The harness registry: one static, read-only record per harness, and the
// lookup by id.
//
// Everything tallyforge knows about a harness lives in its HarnessSpec: its
// names, the permission modes it supports, how its command line is built,
// where its hooks and settings go, how its turns are controlled and how its
// usage is probed. Other modules read a harness's behaviour from its record
// and carry no per-harness knowledge of their own. The eight records are
// compile-time constants held in registry order (claude-code, codex,
// opencode, goose, qwen, crush, copilot, cursor); every HarnessSpec reference
// in the program points into that table, so records are compared by address.
//
// Leaves out: the argument builders themselves (command_lines.hpp), the
// launch plan (launch_plan.hpp) and the selector grammar (selection.hpp).
// Nothing here fails or allocates; everything is safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/domain/config/setting_enums.hpp"

namespace tallyforge::domain {

struct ArgvRequest;
struct HarnessArgv;

// Turns one ArgvRequest into the harness's own argument list.
using ArgvBuilder = HarnessArgv (*)(const ArgvRequest& request);

// One environment variable added to a launch.
struct EnvPair {
  std::string_view name{};
  std::string_view value{};
};

// A place in a JSON document, as the list of object keys leading to it.
using KeyPath = std::span<const std::string_view>;

// One permission mode a harness supports. A mode without an entry is
// unsupported.
struct ModeSpec {
  // Put in front of the prompt, joined to it by one space.
  std::optional<std::string_view> prompt_prefix{};
  // Added to the launch after the harness's own pairs, so a mode pair wins
  // over a harness pair of the same name.
  std::span<const EnvPair> env{};
  PermissionMode mode = PermissionMode::default_;
  // A headless turn in this mode can wait for an approval that never comes.
  bool hangs = false;
  // Protocol turns refuse the harness's approval requests in this mode.
  bool refuses_approvals = false;
};

// How a reasoning-effort setting reaches the harness.
enum class ReasoningDeliveryKind : std::uint8_t {
  flag,          // `name` is a flag whose value is the effort
  config_key,    // "-c" and `name`=effort
  model_suffix,  // "-" and the effort appended to the model id
  none,
};
struct ReasoningDelivery {
  ReasoningDeliveryKind kind = ReasoningDeliveryKind::none;
  std::string_view name{};
};

// How a one-shot mock or spy hook reaches the harness during a run.
enum class MockHookKind : std::uint8_t {
  settings_flag,       // `settings_flag` takes a generated settings file
  project_hook_files,  // installed into the project's hook files; `extra_args` go on the command
                       // line
  refused,             // the harness cannot take a one-shot hook
};
struct MockHookDelivery {
  MockHookKind kind = MockHookKind::refused;
  std::string_view settings_flag{};
  std::span<const std::string_view> extra_args{};
};

// The JSON shape of one hook entry in a harness's hook file.
enum class HookEntryShapeKind : std::uint8_t {
  nested,           // {matcher?, hooks: [{type: "command", command, timeout?}]}
  flat,             // {matcher?, command, timeout?}
  command_list,     // {command} under each of several events
  bash_powershell,  // {type, bash, powershell}
};
struct HookEntryShape {
  HookEntryShapeKind kind = HookEntryShapeKind::nested;
  bool writes_timeout = false;  // nested only
  std::span<const std::string_view> events{};
};

// Where and in which shape a harness takes pre-tool hooks in a project.
enum class HookLayoutKind : std::uint8_t {
  same_file,   // the harness's own settings file at `path`
  hooks_file,  // a separate hooks file at `path`, new files start from `seed`
  plugin_dir,  // a plugin directory at `path` with a manifest from `template_text`
  js_plugin,   // a generated script plugin in `path` from `template_text`
  none,        // the harness takes no hooks
};
struct HookLayout {
  HookLayoutKind kind = HookLayoutKind::none;
  // Project-relative; "{name}" stands for the hook's name.
  std::string_view path{};
  std::optional<std::string_view> seed{};
  KeyPath key_path{};
  HookEntryShape shape{};
  // The plugin manifest (plugin_dir) or script (js_plugin); "{name}",
  // "{name_json}", "{export}" and "{argv}" are filled in by hook installation.
  std::string_view template_text{};
};

// The directory a user-wide hook path is relative to.
enum class GlobalHookBase : std::uint8_t {
  home,         // the home directory
  user_config,  // $XDG_CONFIG_HOME, else ~/.config
  none,         // the harness takes no user-wide hook
};

// How a hook answer denies a tool call.
enum class HookDecisionKind : std::uint8_t {
  hook_specific_output,
  copilot,
  cursor,
  word,  // a plain {decision, reason} verdict with the decision `word`
  none,  // no pre-tool gate
};
struct HookDecisionDialect {
  HookDecisionKind kind = HookDecisionKind::none;
  std::string_view word{};
};

// How a long-lived HTTP control server of the harness is reached.
enum class ServerTransport : std::uint8_t { tcp_loopback, unix_socket };

struct HttpServerSpec {
  std::span<const std::string_view> args{};
  // "{address}" stands for the port or the socket path.
  std::span<const std::string_view> address_args{};
  std::span<const EnvPair> env{};
  ServerTransport transport = ServerTransport::tcp_loopback;
};

// The project settings file that `sync` writes for a harness. A file name
// ending in ".rules" takes a generated rules file instead of key paths.
struct SyncSpec {
  std::string_view sync_file{};
  // Other names under which the harness reads the same file; an existing
  // alternate is written instead.
  std::span<const std::string_view> alternate_files{};
  std::optional<KeyPath> allow_path{};
  std::optional<KeyPath> deny_path{};
  std::optional<KeyPath> hooks_path{};
  std::optional<std::string_view> seed{};
};

// How a mock rule's input rewrite is expressed for a harness.
enum class MockRewrite : std::uint8_t {
  claude_nested,
  crush_flat,
  opencode_shim,
  cursor_permission
};

// Which usage probe a harness gets.
enum class UsageProbeKind : std::uint8_t {
  claude,
  codex,
  copilot,
  cursor,
  no_first_party_plan,
  no_quota_reader,
};

// How an in-flight turn of a harness is interrupted or redirected.
enum class ControlMechanism : std::uint8_t {
  claude_control_request,
  codex_app_server,
  opencode_http,
  acp_cancel,
  crush_http,
};

// The event dialect in which a harness reports provider-measured tool timing.
// What an ACP agent streams as answer chunks of its own rather than from
// the model: notes while it retries ("Info: … Retrying...") and the error
// that ends a turn the model never answered ("Error: No response was
// returned. …"). Each is one whole chunk that begins with its prefix.
struct AgentNotices {
  std::string_view note_prefix{};
  std::string_view error_prefix{};
};

enum class TimingDialect : std::uint8_t { codex, opencode };

struct ProviderTiming {
  TimingDialect dialect = TimingDialect::codex;
  // The format that carries those events.
  OutputFormat format = OutputFormat::json;
};

// The static record of one harness.
struct HarnessSpec {
  std::string_view id{};
  std::string_view display{};
  std::string_view default_bin{};
  std::string_view install_hint{};
  // In PermissionMode order, at most one entry per mode.
  std::span<const ModeSpec> modes{};
  ArgvBuilder build_argv = nullptr;
  // Added to every launch, before the mode's own pairs.
  std::span<const EnvPair> env{};
  // The formats that carry the session id, preferred first; empty when the
  // harness exposes none headlessly.
  std::span<const OutputFormat> session_formats{};
  OutputFormat output_format = OutputFormat::text;
  // The formats its command line can ask for; output_format is one of them.
  // A harness without a format flag prints text whatever was requested.
  std::span<const OutputFormat> printable_formats{};
  std::optional<ProviderTiming> provider_timing{};
  // The format that prints events line by line as they happen.
  std::optional<OutputFormat> events_format{};
  bool supports_resume = false;
  bool supports_fork = false;
  bool fork_reuses_cache = false;
  bool supports_native_schema = false;
  bool supports_prompt_stdin = false;
  // Its headless prompt goes on standard input however short: the harness
  // does not hand a prompt argument to the model as typed.
  bool prompt_always_stdin = false;
  // A prompt on standard input or in a protocol carries the system text in
  // front of it, and so does the prompt argument.
  bool system_inline = false;
  std::optional<std::string_view> system_file_flag{};
  ReasoningDelivery reasoning{};
  MockHookDelivery mock_hook{};
  HookLayout hook_layout{};
  // Relative to `global_hook_base`; "{name}" stands for the hook's name.
  std::string_view global_hook_path{};
  GlobalHookBase global_hook_base = GlobalHookBase::none;
  HookDecisionDialect decision{};
  std::optional<HttpServerSpec> http_server{};
  std::optional<SyncSpec> sync{};
  std::optional<MockRewrite> mock_rewrite{};
  UsageProbeKind usage_probe = UsageProbeKind::no_quota_reader;
  std::optional<ControlMechanism> control{};
  // A controlled turn hands the harness the run's model: on the command line
  // that starts its protocol, in the protocol itself, or on the session its
  // control server opens. Without it a model could not reach a controlled
  // turn, so one is refused before anything runs.
  bool control_takes_model = false;
  // The answer chunks its ACP agent sends about itself, when it has such.
  std::optional<AgentNotices> agent_notices{};
};

// The eight records in registry order.
std::span<const HarnessSpec> harness_registry() noexcept;

// The record whose id equals `id` byte for byte; nullptr for anything else
// (a selector with a variant part, another case, a prefix).
const HarnessSpec* find_harness(std::string_view id) noexcept;

// The harness's entry for `mode`; nullptr when it does not support the mode.
const ModeSpec* find_mode(const HarnessSpec& spec, PermissionMode mode) noexcept;

// Whether a protocol turn refuses approval requests in `mode`. A mode without
// an entry refuses unless it is auto or bypass.
bool refuses_approvals(const HarnessSpec& spec, PermissionMode mode) noexcept;

// Derived capabilities, read under these names by other modules.
bool session_capable(const HarnessSpec& spec) noexcept;

// Whether the harness's command line can ask for the format.
bool can_print(const HarnessSpec& spec, OutputFormat format) noexcept;
bool supports_reasoning(const HarnessSpec& spec) noexcept;
bool supports_mock_deny(const HarnessSpec& spec) noexcept;
bool supports_system_file(const HarnessSpec& spec) noexcept;
// Whether `sync` installs `[[hooks]]` entries for the harness: it has a hook
// layout (not whether its settings file takes a raw `hooks` table, which
// only a sync spec with a hooks key path does).
bool supports_hooks(const HarnessSpec& spec) noexcept;

// Whether `sync` can deliver allowed (denied) tool lists to this target: it
// has an allow (deny) key path, or its file is a ".rules" file.
bool supports_allowed_tools(const SyncSpec& sync) noexcept;
bool supports_denied_tools(const SyncSpec& sync) noexcept;

// Names of the registry's closed sets, for documents and messages.
inline constexpr std::array<std::string_view, 5> k_control_mechanism_names = {
    "claude-control-request", "codex-app-server", "opencode-http", "acp-cancel", "crush-http"};
inline constexpr std::array<std::string_view, 4> k_mock_rewrite_names = {
    "claude-nested", "crush-flat", "opencode-shim", "cursor-permission"};
inline constexpr std::array<std::string_view, 6> k_usage_probe_kind_names = {
    "claude", "codex", "copilot", "cursor", "no_first_party_plan", "no_quota_reader"};
inline constexpr std::array<std::string_view, 2> k_timing_dialect_names = {"codex", "opencode"};

constexpr std::span<const std::string_view> enum_names(ControlMechanism) {
  return k_control_mechanism_names;
}
constexpr std::span<const std::string_view> enum_names(MockRewrite) { return k_mock_rewrite_names; }
constexpr std::span<const std::string_view> enum_names(UsageProbeKind) {
  return k_usage_probe_kind_names;
}
constexpr std::span<const std::string_view> enum_names(TimingDialect) {
  return k_timing_dialect_names;
}

}  // namespace tallyforge::domain
