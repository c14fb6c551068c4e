/*
 * Prepares what a usage probe sends and interprets what comes back, without starting a process.
 * For Claude Code and Codex, an argument list and request lines go out, and each output line is
 * offered to the matching answer function, which returns nullopt for lines that are not the
 * awaited reply. Copilot goes another way: plan_copilot_probe yields a refusal or a curl
 * configuration, and split_copilot_output takes curl's output apart again. Environment lookups all
 * go through identity_env_var, so the selector, the key check and the Copilot plan agree on what
 * the identity sees.
 */
#include "core/domain/usage/probe_frame.hpp"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "core/domain/core_version.hpp"
#include "core/domain/harness/command_lines.hpp"
#include "core/domain/harness/model_catalog.hpp"
#include "core/domain/usage/claude_usage.hpp"
#include "core/domain/usage/copilot_cursor_usage.hpp"
#include "core/support/json/json_access.hpp"
#include "core/support/json/json_read.hpp"
#include "core/support/text/trim.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::domain {
namespace {

namespace ja = support::json_access;
using Json = nlohmann::json;

constexpr std::size_t k_output_line_chars = 300;
// The order is the precedence: the first name with a value supplies the token.
// probe_identity_selector and plan_copilot_probe both walk this list, so they name the same
// variable.
constexpr std::string_view k_token_vars[] = {"COPILOT_GITHUB_TOKEN", "GH_TOKEN", "GITHUB_TOKEN"};
constexpr std::string_view k_claude_key_vars[] = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"};

constexpr std::string_view k_no_token_message =
    "no GitHub token to read Copilot quota with: set one of COPILOT_GITHUB_TOKEN, GH_TOKEN, "
    "GITHUB_TOKEN. Copilot's own stored OAuth login lives in the OS keyring, which tallyforge "
    "cannot read";
constexpr std::string_view k_bad_token_message =
    "the GitHub token contains quotes, backslashes, whitespace, or control characters and cannot "
    "be forwarded safely";

// One output line as JSON, or nullopt when it does not parse, so that log lines mixed into the
// stream can be passed over.
std::optional<Json> parse_probe_line(std::string_view line) {
  const std::string decoded = support::decode_lossy(line);
  return support::parse_json_line(support::trim_white_space(decoded));
}

// Lines split at "\n", a "\r" before it dropped with it; a last line
// without "\n" counts.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only a "\r" that stood before a "\n" is removed; the unterminated last piece keeps its own.
    // Text ending in "\n" yields one more, empty line: "a\r\nb\n" becomes "a", "b" and "".
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Decimal digits with at most one leading "+", as "200" or "+200". The digit check refuses signs
// and trailing text before from_chars runs, and a value above 65535, such as 70000, fails there as
// out of range.
std::optional<std::uint16_t> parse_status(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint16_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> identity_env_var(const std::vector<EnvVar>& environment,
                                            const std::vector<std::string>& unset,
                                            std::string_view name,
                                            const ProcessEnvLookup& process) {
  if (std::find(unset.begin(), unset.end(), name) != unset.end()) return std::nullopt;
  // Walking backwards finds the last pair of that name first. If its value is empty the search
  // ends, so an empty pair hides both earlier pairs and the process value.
  for (auto it = environment.rbegin(); it != environment.rend(); ++it) {
    if (it->name != name) continue;
    if (it->value.empty()) return std::nullopt;
    return it->value;
  }
  std::optional<std::string> value = process(name);
  if (!value || value->empty() || !support::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// Names the credential source an identity uses, without storing a secret: for a path variable the
// selector holds name and value, for a Copilot token just the name. Kinds without a variable here,
// and identities where none is set, are ambient.
IdentitySelector probe_identity_selector(UsageProbeKind kind,
                                         const std::vector<EnvVar>& environment,
                                         const std::vector<std::string>& unset,
                                         const ProcessEnvLookup& process) {
  const auto path_selector = [&](std::string_view name) {
    if (auto value = identity_env_var(environment, unset, name, process)) {
      return IdentitySelector::env_path(std::string(name), std::move(*value));
    }
    return IdentitySelector::ambient();
  };
  switch (kind) {
    case UsageProbeKind::claude:
      return path_selector("CLAUDE_CONFIG_DIR");
    case UsageProbeKind::codex:
      return path_selector("CODEX_HOME");
    case UsageProbeKind::copilot:
      for (std::string_view name : k_token_vars) {
        if (identity_env_var(environment, unset, name, process)) {
          return IdentitySelector::env_secret(std::string(name));
        }
      }
      break;
    default:
      break;
  }
  return IdentitySelector::ambient();
}

std::chrono::nanoseconds effective_timeout(std::chrono::nanoseconds timeout) {
  return std::min<std::chrono::nanoseconds>(timeout,
                                            std::chrono::seconds(k_usage_max_timeout_secs));
}

// Rounds down, so 1.5 s is worded as 1. The cap is applied first, so two hours are reported as
// 3600.
std::uint64_t effective_timeout_seconds(std::chrono::nanoseconds timeout) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(effective_timeout(timeout)).count());
}

std::string spawn_error_text(std::string_view program, std::string_view system_error) {
  return "failed to spawn `" + std::string(program) + "`: " + std::string(system_error);
}

// Words the outcome of an attempt without a usable answer, most specific cause first. A spawn
// error goes before everything because the process never ran; a timeout goes before the output,
// which may be partial. `seconds` appears just in the timeout text, so the caller should pass the
// limit that was in force.
ProbeOutcome no_answer_failure(const ProbeAttempt& attempt, std::string_view label,
                               std::uint64_t seconds) {
  if (attempt.spawn_error) return probe_failure(*attempt.spawn_error);
  if (attempt.timed_out) {
    return probe_failure(std::string(label) + " did not answer within " + std::to_string(seconds) +
                         "s (raise --timeout if the harness is slow to start)");
  }
  // stderr is tried first, as the usual place for error text; stdout is quoted only when stderr
  // has no line that isn't blank.
  std::optional<std::string> detail = first_output_line(attempt.stderr_text);
  if (!detail) detail = first_output_line(attempt.stdout_text);
  return probe_failure(std::string(label) +
                       " exited without an answer: " + detail.value_or("no output"));
}

std::optional<std::string> first_output_line(std::string_view text) {
  for (std::string_view raw : split_lines(text)) {
    // `trimmed` is a view into this string, so the string has to live until the result is copied.
    const std::string line = usage_single_line(raw);
    const std::string_view trimmed = support::trim_white_space(line);
    if (trimmed.empty()) continue;
    // Length is counted in code points, not bytes, so the cut cannot split a UTF-8 sequence.
    if (support::count_code_points(trimmed) <= k_output_line_chars) return std::string(trimmed);
    return std::string(support::take_code_points(trimmed, k_output_line_chars)) + "…";
  }
  return std::nullopt;
}

// Adds to a probe failure how often the same answer came back; any other outcome passes through
// unchanged, since it has no message to extend. With count 3 and no_room the text gains "
// (answered so 3 times in a row; the timeout left no room to ask again)".
ProbeOutcome retry_note(ProbeOutcome outcome, unsigned count, RetryReason reason) {
  Availability& availability = outcome.availability;
  if (availability.state != Availability::State::unknown ||
      availability.note.kind != ProbeNote::Kind::probe_failed) {
    return outcome;
  }
  std::string& message = availability.note.text;
  message += " (answered so ";
  message += count == 1 ? std::string("once") : std::to_string(count) + " times in a row";
  if (reason == RetryReason::no_room) message += "; the timeout left no room to ask again";
  if (reason == RetryReason::no_answer) message += "; a further attempt produced no answer";
  message += ")";
  return outcome;
}

// Base and token are pasted between double quotes into curl's configuration. There a quote would
// end the value, a backslash would start an escape, and a line break would begin another option.
bool is_forwardable_text(std::string_view text) {
  if (text.empty()) return false;
  for (char32_t c : support::code_points(text)) {
    if (support::is_control(c) || support::is_white_space(c) || c == U'"' || c == U'\\')
      return false;
  }
  return true;
}

std::vector<std::string> claude_usage_argv(std::string_view executable) {
  return {std::string(executable),
          "-p",
          "--input-format",
          "stream-json",
          "--output-format",
          "stream-json",
          "--verbose",
          "--tools",
          "",
          "--setting-sources",
          "user"};
}

// The id is spelled out in the literal and must stay equal to k_claude_usage_request_id; if the
// two differ, claude_usage_answer matches no reply.
std::string claude_usage_request_line() {
  return R"({"request":{"subtype":"get_usage"},"request_id":"tallyforge-usage-1","type":"control_request"})"
         "\n";
}

std::optional<Json> claude_usage_answer(std::string_view line) {
  const std::optional<Json> frame = parse_probe_line(line);
  if (!frame) return std::nullopt;
  // Other frames on the stream carry no such id, or another one, and are skipped rather than
  // treated as errors.
  if (!ja::string_is(ja::path(*frame, {"response", "request_id"}), k_claude_usage_request_id)) {
    return std::nullopt;
  }
  return control_response_body(*frame);
}

bool claude_key_in_environment(const std::vector<EnvVar>& environment,
                               const std::vector<std::string>& unset,
                               const ProcessEnvLookup& process) {
  return std::ranges::any_of(k_claude_key_vars, [&](std::string_view name) {
    return identity_env_var(environment, unset, name, process).has_value();
  });
}

std::vector<std::string> claude_auth_status_argv(std::string_view executable) {
  return {std::string(executable), "auth", "status"};
}

// Three-valued on purpose: false is a clear "not logged in", nullopt means that the output did not
// say.
std::optional<bool> claude_logged_in(std::string_view output) {
  const auto document = support::parse_json(support::trim_white_space(output));
  if (!document) return std::nullopt;
  const Json* logged_in = ja::member(*document, "loggedIn");
  if (logged_in == nullptr || !logged_in->is_boolean()) return std::nullopt;
  return logged_in->get<bool>();
}

std::vector<std::string> codex_usage_argv(std::string_view executable,
                                          const std::optional<std::string>& catalog_path) {
  std::vector<std::string> argv = {
      std::string(executable),  "app-server", "--disable", "plugins", "--disable", "apps", "-c",
      "analytics.enabled=false"};
  // The override needs its own "-c" directly in front of it; without a path both are left out.
  if (catalog_path) {
    argv.emplace_back("-c");
    argv.push_back(toml_quoted_override("model_catalog_json", *catalog_path));
  }
  argv.emplace_back("--stdio");
  return argv;
}

// The order matters: the app-server expects the initialize request and the `initialized`
// notification before other requests. The notification has no id and gets no reply. The 2 in the
// last line is what codex_usage_answer looks for.
std::vector<std::string> codex_usage_request_lines() {
  return {std::string(probe_initialize_request()) + "\n",
          R"({"jsonrpc":"2.0","method":"initialized","params":{}})"
          "\n",
          R"({"id":2,"jsonrpc":"2.0","method":"account/rateLimits/read","params":null})"
          "\n"};
}

// Matches on the id alone, so a refusal with an "error" member is returned as well and left to the
// rate-limit reader. The string "2" and the number 2.0 do not match.
std::optional<Json> codex_usage_answer(std::string_view line) {
  std::optional<Json> message = parse_probe_line(line);
  if (!message || !message->is_object()) return std::nullopt;
  const Json* id = ja::member(*message, "id");
  if (id == nullptr || !id->is_number_integer()) return std::nullopt;
  const bool is_two =
      id->is_number_unsigned() ? id->get<std::uint64_t>() == 2 : id->get<std::int64_t>() == 2;
  if (!is_two) return std::nullopt;
  return message;
}

bool is_loopback_host(std::string_view host) {
  return host == "[::1]" || host == "127.0.0.1" || host == "localhost";
}

bool is_acceptable_copilot_base(std::string_view base) {
  if (!is_forwardable_text(base)) return false;
  if (base.starts_with("https://")) return true;
  if (!base.starts_with("http://")) return false;
  std::string_view host = base.substr(7);
  host = host.substr(0, host.find('/'));
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    // Digits are required because an IPv6 host has colons of its own: in "[::1]" the last colon is
    // followed by "1]", so the host stays whole, while "[::1]:80" loses its port.
    if (!port.empty() && std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
      host = host.substr(0, colon);
    }
  }
  return is_loopback_host(host);
}

// Pastes both values in unescaped, so the caller must have checked them with is_forwardable_text.
// The base must have no trailing "/", since the path begins with one.
std::string copilot_curl_config(std::string_view base, std::string_view token) {
  std::string config;
  config += "url = \"" + std::string(base) + "/copilot_internal/user\"\n";
  config += "header = \"Authorization: Bearer " + std::string(token) + "\"\n";
  config += "header = \"Accept: application/json\"\n";
  config += "header = \"User-Agent: tallyforge/" + std::string(k_core_version) + "\"\n";
  config += "silent\n";
  config += "show-error\n";
  // The "\n" before the marker puts the status on a line of its own even when the body does not
  // end in a line break. The doubled backslash leaves the escape for curl to expand.
  config += "write-out = \"\\n" + std::string(k_copilot_status_marker) + "%{http_code}\\n\"\n";
  config += "\n";
  return config;
}

// Undoes the write-out format: "{}\nmarker200\n", with "marker" for the status marker, splits into
// "{}", "marker200" and "", giving status 200 and body "{}". Without a marker line or a readable
// status there is no answer.
std::optional<CopilotAnswer> split_copilot_output(std::string_view stdout_text) {
  const std::vector<std::string_view> lines = split_lines(stdout_text);
  std::optional<std::size_t> status_index;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (support::trim_white_space_start(lines[i]).starts_with(k_copilot_status_marker)) {
      // The loop runs on to the last match, because the body itself might contain a line that
      // starts with the marker; such a line then stays part of the body.
      status_index = i;
    }
  }
  if (!status_index) return std::nullopt;
  std::string_view status = support::trim_white_space(lines[*status_index]);
  while (status.starts_with(k_copilot_status_marker)) {
    status.remove_prefix(k_copilot_status_marker.size());
  }
  const std::optional<std::uint16_t> code = parse_status(status);
  if (!code) return std::nullopt;
  CopilotAnswer answer;
  answer.status = *code;
  for (std::size_t i = 0; i < *status_index; ++i) {
    // Joining with "\n" between lines drops the line break that the write-out format added; "\r\n"
    // inside the body becomes "\n".
    if (i > 0) answer.body += "\n";
    answer.body += lines[i];
  }
  return answer;
}

// Checks run in the order token, base, token characters, and the first failure sets `refusal` and
// leaves `config` empty. The selector is set as soon as a token is found, so a later refusal still
// names its source. Callers must look at `refusal` before they use `config`.
CopilotPlan plan_copilot_probe(const std::vector<EnvVar>& environment,
                               const std::vector<std::string>& unset,
                               const ProcessEnvLookup& process) {
  CopilotPlan plan;
  std::optional<std::string> token;
  for (std::string_view name : k_token_vars) {
    // The assignment inside the condition is intended: the value found is still needed after the
    // loop.
    if ((token = identity_env_var(environment, unset, name, process))) {
      plan.selector = IdentitySelector::env_secret(std::string(name));
      break;
    }
  }
  if (!token) {
    plan.refusal = probe_failure(std::string(k_no_token_message));
    return plan;
  }
  std::string base = identity_env_var(environment, unset, k_copilot_api_base_var, process)
                         .value_or(std::string(k_copilot_default_api_base));
  while (base.ends_with('/')) base.pop_back();
  if (!is_acceptable_copilot_base(base)) {
    plan.refusal = probe_failure(
        "TALLYFORGE_COPILOT_API_BASE must be an HTTPS URL (plaintext http:// only for a loopback "
        "host) with no quotes, backslashes, whitespace, or control characters (got `" +
        base + "`)");
    return plan;
  }
  // This message does not quote the token, unlike the one for the base, which repeats its value.
  if (!is_forwardable_text(*token)) {
    plan.refusal = probe_failure(std::string(k_bad_token_message));
    return plan;
  }
  plan.config = copilot_curl_config(base, *token);
  return plan;
}

std::vector<std::string> cursor_usage_argv(std::string_view executable) {
  return {std::string(executable), "about", "--format", "json"};
}

// The whole stdout must be one JSON document; nullopt lets the caller treat anything else as no
// answer.
std::optional<ProbeOutcome> read_cursor_output(std::string_view stdout_text) {
  const auto document = support::parse_json(support::trim_white_space(stdout_text));
  if (!document || !document->is_object()) return std::nullopt;
  return parse_cursor_about(*document);
}

}  // namespace tallyforge::domain
