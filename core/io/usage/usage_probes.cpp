// The usage probes and the life of one probe process.
//
// Each probe process follows one shape: started with the identity's
// environment in its own process group, its request written to standard
// input (closed at once, except for the Codex app-server, which must keep
// reading while it answers), standard output read line by line until the
// kind has its answer, the output ends or the deadline passes. The kinds
// differ only in which line is the answer: Claude Code and Codex examine each
// line; Copilot and Cursor only collect their output and read it whole at
// the end, since curl's body and Cursor's object may span several lines and
// a hung process may still have printed a complete answer.
#include "core/io/usage/usage_probes.hpp"

#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/domain/errors.hpp"
#include "core/domain/usage/claude_usage.hpp"
#include "core/domain/usage/codex_rate_limits.hpp"
#include "core/domain/usage/copilot_cursor_usage.hpp"
#include "core/io/harness/model_catalog.hpp"
#include "core/io/printer.hpp"
#include "core/io/process/child_process.hpp"
#include "core/support/function_ref.hpp"

namespace tallyforge::io {
namespace {

using domain::ProbeAttempt;
using domain::ProbeOutcome;
using domain::ProbeRequest;
using std::chrono::steady_clock;

constexpr std::chrono::milliseconds k_exit_grace{500};
constexpr std::chrono::seconds k_claude_retry_pause{1};
constexpr std::chrono::seconds k_claude_min_room{1};
constexpr unsigned k_claude_max_answers = 3;

// One probe process: its argument list, what it is told and how its lines
// are examined (`examine` returns true once it has the answer).
struct ProbeProcess {
  std::vector<std::string> argv;
  std::string stdin_text;
  bool keep_stdin_open = false;
  std::vector<std::string> extra_unset;
  std::function<bool(std::string_view line)> examine;
};

Command probe_command(const ProbeRequest& request, const ProbeProcess& process) {
  Command command;
  command.program = process.argv.front();
  command.args.assign(process.argv.begin() + 1, process.argv.end());
  command.environment = Environment::inherit();
  for (const domain::EnvVar& pair : request.environment) {
    command.environment.set(pair.name, pair.value);
  }
  for (const std::string& name : request.unset) command.environment.unset(name);
  for (const std::string& name : process.extra_unset) command.environment.unset(name);
  command.working_dir = request.working_dir;
  command.stdin_mode = StdinMode::pipe;
  return command;
}

ProbeAttempt run_probe_process(const ProbeRequest& request, const ProbeProcess& process,
                               Instant deadline) {
  ProbeAttempt attempt;
  auto child = spawn_piped(probe_command(request, process), nullptr);
  if (!child) {
    attempt.spawn_error = domain::spawn_error_text(
        process.argv.front(), domain::SystemError::from_os_error(child.error()).text());
    return attempt;
  }
  std::optional<support::Fd> stdin_pipe = child->take_stdin();
  if (stdin_pipe) {
    // A failed write is ignored: what the process printed still decides.
    (void)support::write_all(stdin_pipe->get(), process.stdin_text);
    if (!process.keep_stdin_open) stdin_pipe.reset();
  }

  bool answered = false;
  while (!answered) {
    const NextLine next = next_stdout_line(*child, deadline);
    if (next.kind == NextLine::Kind::timed_out) {
      attempt.timed_out = true;
      break;
    }
    if (next.kind == NextLine::Kind::ended) break;
    if (process.examine) answered = process.examine(next.bytes);
  }
  stdin_pipe.reset();
  bool kill_now = attempt.timed_out;
  if (!kill_now) {
    const WaitOutcome wait = wait_child_until(*child, steady_clock::now() + k_exit_grace);
    kill_now = wait.kind != WaitOutcome::Kind::exited;
  }
  FinishedOutput output = finish_child(std::move(*child), kill_now);
  attempt.stdout_text = std::move(output.stdout_text);
  attempt.stderr_text = std::move(output.stderr_text);
  return attempt;
}

Instant probe_deadline(const ProbeRequest& request) {
  return steady_clock::now() + domain::effective_timeout(request.timeout);
}

std::uint64_t timeout_seconds(const ProbeRequest& request) {
  return domain::effective_timeout_seconds(request.timeout);
}

// Whether `claude auth status` says a credential is in place; false when it
// says none or cannot be read.
bool claude_logged_in(const ProbeRequest& request, Instant deadline) {
  ProbeProcess process;
  process.argv = domain::claude_auth_status_argv(request.executable);
  process.examine = [](std::string_view) { return false; };
  const ProbeAttempt attempt = run_probe_process(request, process, deadline);
  return domain::claude_logged_in(attempt.stdout_text).value_or(false);
}

ProbeOutcome probe_claude(const ProbeRequest& request) {
  const Instant deadline = probe_deadline(request);
  const bool key_in_environment =
      domain::claude_key_in_environment(request.environment, request.unset, process_env_var);
  std::optional<ProbeOutcome> held;
  unsigned held_count = 0;
  while (true) {
    std::optional<ProbeOutcome> answer;
    std::optional<nlohmann::json> answered;
    bool snapshot_less = false;
    ProbeProcess process;
    process.argv = domain::claude_usage_argv(request.executable);
    process.stdin_text = domain::claude_usage_request_line();
    process.examine = [&](std::string_view line) {
      answered = domain::claude_usage_answer(line);
      if (!answered) return false;
      snapshot_less = domain::is_snapshot_less(*answered);
      answer = domain::parse_claude_usage(*answered, key_in_environment);
      return true;
    };
    const ProbeAttempt attempt = run_probe_process(request, process, deadline);

    if (!answer) {
      if (held)
        return domain::retry_note(std::move(*held), held_count, domain::RetryReason::no_answer);
      return domain::no_answer_failure(attempt, domain::k_claude_usage_label,
                                       timeout_seconds(request));
    }
    if (!snapshot_less) {
      if (answer->availability.reason == domain::UnavailableReason::not_logged_in &&
          answer->availability.state == domain::Availability::State::unavailable &&
          claude_logged_in(request, deadline)) {
        return domain::parse_claude_usage(*answered, true);
      }
      return std::move(*answer);
    }
    const unsigned count = held ? held_count + 1 : 1;
    if (count == k_claude_max_answers) {
      return domain::retry_note(std::move(*answer), count, domain::RetryReason::none);
    }
    if (deadline - steady_clock::now() <= k_claude_min_room) {
      return domain::retry_note(std::move(*answer), count, domain::RetryReason::no_room);
    }
    held = std::move(answer);
    held_count = count;
    std::this_thread::sleep_for(k_claude_retry_pause);
  }
}

ProbeOutcome probe_codex(const ProbeRequest& request) {
  std::optional<std::string> catalog_path;
  if (request.catalog_refresh_seconds != 0) {
    CatalogRequest catalog;
    catalog.bin = request.executable;
    catalog.env = request.environment;
    catalog.unset = request.unset;
    catalog.refresh_seconds = request.catalog_refresh_seconds;
    catalog.cwd = request.working_dir;
    CatalogOutcome outcome = shared_codex_catalog(catalog);
    if (outcome.note) write_warning("codex usage probe: " + *outcome.note);
    catalog_path = std::move(outcome.path);
  }
  const Instant deadline = probe_deadline(request);
  std::optional<ProbeOutcome> answer;
  ProbeProcess process;
  process.argv = domain::codex_usage_argv(request.executable, catalog_path);
  for (const std::string& line : domain::codex_usage_request_lines()) process.stdin_text += line;
  process.keep_stdin_open = true;
  process.examine = [&](std::string_view line) {
    const std::optional<nlohmann::json> message = domain::codex_usage_answer(line);
    if (!message) return false;
    answer = domain::parse_codex_rate_limits(*message);
    return true;
  };
  const ProbeAttempt attempt = run_probe_process(request, process, deadline);
  if (answer) return std::move(*answer);
  return domain::no_answer_failure(attempt, domain::k_codex_usage_label, timeout_seconds(request));
}

ProbeOutcome probe_copilot(const ProbeRequest& request, const domain::CopilotPlan& plan) {
  if (plan.refusal) return *plan.refusal;
  const Instant deadline = probe_deadline(request);
  ProbeProcess process;
  process.argv = {"curl", "--config", "-"};
  process.stdin_text = plan.config;
  const ProbeAttempt attempt = run_probe_process(request, process, deadline);
  if (const auto answer = domain::split_copilot_output(attempt.stdout_text)) {
    return domain::read_copilot_response(answer->status, answer->body);
  }
  return domain::no_answer_failure(attempt, domain::k_copilot_usage_label,
                                   timeout_seconds(request));
}

ProbeOutcome probe_cursor(const ProbeRequest& request) {
  const Instant deadline = probe_deadline(request);
  ProbeProcess process;
  process.argv = domain::cursor_usage_argv(request.executable);
  process.extra_unset = {std::string(domain::k_cursor_removed_var)};
  const ProbeAttempt attempt = run_probe_process(request, process, deadline);
  if (std::optional<ProbeOutcome> outcome = domain::read_cursor_output(attempt.stdout_text)) {
    return std::move(*outcome);
  }
  return domain::no_answer_failure(attempt, domain::k_cursor_usage_label, timeout_seconds(request));
}

}  // namespace

std::optional<std::string> process_env_var(std::string_view name) {
  // Nothing in the program changes its environment, so reading it from
  // worker threads is safe.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::pair<ProbeOutcome, domain::IdentitySelector> probe_harness(ProbeRequest request) {
  const domain::IdentitySelector selector = domain::probe_identity_selector(
      request.kind, request.environment, request.unset, process_env_var);
  switch (request.kind) {
    case domain::UsageProbeKind::claude:
      return {probe_claude(request), selector};
    case domain::UsageProbeKind::codex:
      return {probe_codex(request), selector};
    case domain::UsageProbeKind::copilot: {
      const domain::CopilotPlan plan =
          domain::plan_copilot_probe(request.environment, request.unset, process_env_var);
      return {probe_copilot(request, plan), plan.selector};
    }
    case domain::UsageProbeKind::cursor:
      return {probe_cursor(request), selector};
    default:
      break;
  }
  // The driver reports the kinds without a reader itself.
  return {domain::probe_failure("no usage probe for this harness"), selector};
}

}  // namespace tallyforge::io
