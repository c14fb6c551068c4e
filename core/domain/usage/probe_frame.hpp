// What every usage probe shares that needs no process: the probe request,
// how an identity's environment is read, the identity selector, the
// effective timeout, the texts of a probe that got no answer, the retry
// note, and each probe kind's fixed request lines, argument lists and
// checks (the Claude Code control request, the Codex app-server lines, the
// Copilot curl configuration and its status marker, the Cursor `about`).
//
// Running the probes is core/io/usage/usage_probes.hpp. Nothing fails; pure
// and thread-safe (the process-environment lookup is passed in).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/harness/harness_registry.hpp"
#include "core/domain/harness/identity.hpp"
#include "core/domain/usage/usage_report.hpp"

namespace tallyforge::domain {

// The probes' ceiling: a longer timeout counts as exactly this.
inline constexpr std::uint64_t k_usage_max_timeout_secs = 3600;
inline constexpr std::uint64_t k_usage_default_timeout_secs = 60;
inline constexpr std::size_t k_max_parallel_probes = 4;

struct ProbeRequest {
  std::string executable{};
  std::vector<EnvVar> environment{};  // later pairs win
  std::vector<std::string> unset{};
  std::optional<std::string> working_dir{};
  std::chrono::nanoseconds timeout{std::chrono::seconds(k_usage_default_timeout_secs)};
  std::uint64_t catalog_refresh_seconds = 0;
  UsageProbeKind kind = UsageProbeKind::no_quota_reader;
};

// What one probe process left behind.
struct ProbeAttempt {
  std::string stdout_text{};
  std::string stderr_text{};
  std::optional<std::string> spawn_error{};
  bool timed_out = false;
};

// The process's own value of a variable: none when unset.
using ProcessEnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The variable as the identity sees it: unset names are absent; the last
// identity pair of that name decides (empty = absent); else the process
// value when set, valid UTF-8 and non-empty.
std::optional<std::string> identity_env_var(const std::vector<EnvVar>& environment,
                                            const std::vector<std::string>& unset,
                                            std::string_view name, const ProcessEnvLookup& process);

IdentitySelector probe_identity_selector(UsageProbeKind kind,
                                         const std::vector<EnvVar>& environment,
                                         const std::vector<std::string>& unset,
                                         const ProcessEnvLookup& process);

// The timeout capped at the ceiling, as whole seconds for messages.
std::chrono::nanoseconds effective_timeout(std::chrono::nanoseconds timeout);
std::uint64_t effective_timeout_seconds(std::chrono::nanoseconds timeout);

// "failed to spawn `{program}`: {system error}"
std::string spawn_error_text(std::string_view program, std::string_view system_error);

ProbeOutcome no_answer_failure(const ProbeAttempt& attempt, std::string_view label,
                               std::uint64_t seconds);

// The first line that is not blank once its control characters are
// blanks, trimmed; past 300 characters cut to 300 and "…".
std::optional<std::string> first_output_line(std::string_view text);

enum class RetryReason : std::uint8_t { none, no_room, no_answer };
ProbeOutcome retry_note(ProbeOutcome outcome, unsigned count, RetryReason reason);

// Non-empty, and no control character, white space, double quote or
// backslash.
bool is_forwardable_text(std::string_view text);

// --- Claude Code
inline constexpr std::string_view k_claude_usage_label =
    "claude-code's `get_usage` control request";
inline constexpr std::string_view k_claude_usage_request_id = "tallyforge-usage-1";
std::vector<std::string> claude_usage_argv(std::string_view executable);
// The request line with its "\n".
std::string claude_usage_request_line();
// The usage body of a line that answers the request, none for any other.
std::optional<nlohmann::json> claude_usage_answer(std::string_view line);
// Whether the identity's environment hands Claude Code an API key or an
// auth token (ANTHROPIC_API_KEY, ANTHROPIC_AUTH_TOKEN). Claude Code answers
// `get_usage` the same way with such a key and with no credential at all.
bool claude_key_in_environment(const std::vector<EnvVar>& environment,
                               const std::vector<std::string>& unset,
                               const ProcessEnvLookup& process);
// `claude auth status`, asked only when neither the usage answer nor the
// environment shows a credential: a key Claude Code keeps itself (a Console
// login, an apiKeyHelper) shows only there.
std::vector<std::string> claude_auth_status_argv(std::string_view executable);
// Its "loggedIn" flag; none when the output is no such JSON document.
std::optional<bool> claude_logged_in(std::string_view output);

// --- Codex
inline constexpr std::string_view k_codex_usage_label = "codex's `account/rateLimits/read`";
std::vector<std::string> codex_usage_argv(std::string_view executable,
                                          const std::optional<std::string>& catalog_path);
// The three request lines, each with its "\n".
std::vector<std::string> codex_usage_request_lines();
// The parsed message of a line whose "id" is the integer 2.
std::optional<nlohmann::json> codex_usage_answer(std::string_view line);

// --- Copilot
inline constexpr std::string_view k_copilot_usage_label = "the Copilot quota request via `curl`";
inline constexpr std::string_view k_copilot_api_base_var = "TALLYFORGE_COPILOT_API_BASE";
inline constexpr std::string_view k_copilot_default_api_base = "https://api.github.com";
inline constexpr std::string_view k_copilot_status_marker = "tallyforge-http-status:";

bool is_loopback_host(std::string_view host);
// Whether the base (its trailing "/" removed) may receive the token.
bool is_acceptable_copilot_base(std::string_view base);
// The curl configuration, then one more "\n".
std::string copilot_curl_config(std::string_view base, std::string_view token);

struct CopilotAnswer {
  std::uint16_t status = 0;
  std::string body{};
};
// The status marker's line and the body before it, from curl's stdout.
std::optional<CopilotAnswer> split_copilot_output(std::string_view stdout_text);

// Everything the Copilot probe decides before it starts `curl`: either the
// outcome (no token, a refused base or token) or the configuration to send.
struct CopilotPlan {
  IdentitySelector selector{};
  std::optional<ProbeOutcome> refusal{};
  std::string config{};
};
CopilotPlan plan_copilot_probe(const std::vector<EnvVar>& environment,
                               const std::vector<std::string>& unset,
                               const ProcessEnvLookup& process);

// --- Cursor
inline constexpr std::string_view k_cursor_usage_label = "cursor's `about --format json`";
inline constexpr std::string_view k_cursor_removed_var = "CURSOR_API_KEY";
std::vector<std::string> cursor_usage_argv(std::string_view executable);
// The outcome of the captured stdout, none when it is not one JSON object.
std::optional<ProbeOutcome> read_cursor_output(std::string_view stdout_text);

}  // namespace tallyforge::domain
