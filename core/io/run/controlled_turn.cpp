// A controlled turn is framed in three steps around the turn itself:
// prepare (the live turn learns which protocol it speaks and, for a
// dialogue, gets the whole conversation's setup), run (the child's standard
// input becomes the live turn's writer, so the control socket's accept
// thread can write to it as well), collect (what only the dialogue saw
// becomes part of the result) and end (a redirection that never reached the
// harness is reported lost). The live turn is shared with the accept thread;
// ending it is the hand-over point after which an interrupt is refused with
// no_active_turn instead of written to a harness that is gone.
#include "core/io/run/controlled_turn.hpp"

#include "core/domain/interpret/failure_classification.hpp"
#include "core/domain/report/attempt_report.hpp"
#include "core/domain/report/run_summary.hpp"
#include "core/domain/servers/dialogue.hpp"
#include "core/io/process/signals.hpp"
#include "core/io/run/app_server_turn.hpp"
#include "core/io/run/job_runner.hpp"
#include "core/io/run/pooled_turn.hpp"
#include "core/io/servers/thread_launch.hpp"
#include "core/support/assert.hpp"

namespace tallyforge::io {
namespace {

using domain::ControlMechanism;

// Approval requests are refused in the modes whose table entry says so;
// for a mode the harness has no entry for, unless the mode lets everything
// through anyway.
bool denies_approvals(const domain::HarnessSpec& spec, domain::PermissionMode mode) {
  if (const domain::ModeSpec* entry = domain::find_mode(spec, mode)) {
    return entry->refuses_approvals;
  }
  return mode != domain::PermissionMode::auto_ && mode != domain::PermissionMode::bypass;
}

std::string mismatch_text(std::string_view harness, const control::ModelMismatch& mismatch) {
  std::string text = "harness `";
  text.append(harness).append("` reported it would run this turn under \"");
  text.append(mismatch.reported).append("\", not the requested \"");
  text.append(mismatch.requested).append("\", so the turn was refused before it started");
  return text;
}

std::string refusal_text(std::string_view harness, const domain::DialogueRefusal& refusal) {
  std::string text = "harness `";
  text.append(harness).append("` refused ").append(refusal.method).append(": ");
  text.append(refusal.message);
  return text;
}

std::string never_ran_text(std::string_view harness) {
  std::string text = "harness `";
  text.append(harness).append(
      "` ended before the redirected turn ran: the interrupt took the redirection, but it never "
      "became the next turn");
  return text;
}

std::string agent_error_text(std::string_view harness, std::string_view said) {
  std::string text = "harness `";
  text.append(harness).append("` reported an error instead of an answer: ").append(said);
  return text;
}

// A harness that stops before it answers often says why on standard error
// (Copilot: a custom provider needs an explicit model), so its last lines
// follow, as they do in a headless failure's summary.
std::string unanswered_text(std::string_view harness, std::string_view reason,
                            std::string_view stderr_text) {
  std::string text = "harness `";
  text.append(harness).append("` ended before it answered the prompt: ").append(reason);
  if (std::optional<std::string> said = domain::truncate_with_ellipsis(stderr_text, "")) {
    text.append("; on stderr it said: ").append(*said);
  }
  return text;
}

// A turn that the dialogue knows did not go as asked: no exit code speaks
// for it, and whether it did any work decides as for any failed attempt.
void fail_turn(domain::HarnessResult& result) {
  result.status = domain::Status::nonzero;
  result.exit_code.reset();
  result.work.reset();
  if (!result.failure_kind) {
    result.work = domain::has_no_work(result) ? domain::RunWork::none : domain::RunWork::done;
  }
}

// The dialogue's verdict on an attempt the process outcome would call ok;
// a failed attempt only gains the text when it has none of its own.
void fail_with(domain::HarnessResult& result, std::string text) {
  if (result.status == domain::Status::ok) {
    fail_turn(result);
    result.error = std::move(text);
  } else if (!result.error) {
    result.error = std::move(text);
  }
}

// A bare interrupt stops a Claude Code turn as the user asked; Claude Code
// then reports the abort as a failed result and exits 1. The same act ends
// a Codex, ACP or OpenCode turn ok, and so it ends this one: a failure the
// harness names (a refused login, say) stays a failure.
void settle_stopped_turn(domain::HarnessResult& result, control::LiveTurn& live) {
  if (result.status != domain::Status::nonzero || result.failure_kind ||
      !live.stdin_turn_stopped()) {
    return;
  }
  result.status = domain::Status::ok;
  result.exit_code.reset();
  result.work.reset();
}

domain::AttemptFacts facts_of(const RunnableEntry& entry, const ProcessJob& job) {
  return {entry.spec, entry.bin, job.argv, entry.format, entry.prompt, entry.model};
}

// A dialogue's harness prints nothing but JSON-RPC frames: its answer is
// what the dialogue gathered (collect_dialogue_outcome), never that output.
// Claude Code's stream-JSON output is its own report and is read as usual.
domain::HarnessResult report_of(const RunnableEntry& entry, const ProcessJob& job,
                                domain::ProcessOutcome outcome,
                                const domain::CompiledSchema* schema, std::uint32_t attempts) {
  const std::optional<ControlMechanism> mechanism = entry.spec->control;
  if (mechanism == ControlMechanism::codex_app_server ||
      mechanism == ControlMechanism::acp_cancel) {
    return domain::build_protocol_attempt_report(facts_of(entry, job), std::move(outcome), schema,
                                                 attempts);
  }
  return domain::build_attempt_report(facts_of(entry, job), std::move(outcome), schema, attempts);
}

bool overloaded_without_work(const domain::HarnessResult& result) {
  return result.failure_kind == domain::FailureKind::server_overloaded &&
         domain::has_no_work(result);
}

std::string turn_prompt(const ControlledContext& context, std::size_t position) {
  if (position >= context.turn_prompts.size() || !context.turn_prompts[position]) return {};
  return *context.turn_prompts[position];
}

// The would-be `codex app-server` launch of the job, moved to the shared
// server when the candidate may use it and the launch allows it.
std::optional<domain::servers::SharedLaunch> shared_launch_of(const ControlledContext& context,
                                                              std::size_t position,
                                                              const ProcessJob& job) {
  if (position >= context.shared_app_server.size() || !context.shared_app_server[position]) {
    return std::nullopt;
  }
  domain::servers::ThreadLaunchRequest request;
  request.argv = job.argv;
  request.env_set = job.env;
  request.env_unset = job.unset_env;
  request.cwd = context.working_dir;
  request.plugins = *context.shared_app_server[position];
  return collect_thread_env(request);
}

// The turn itself: on the shared app-server when prepared for it, else as
// the job's own process.
domain::ProcessOutcome run_prepared_turn(
    const ProcessJob& job, const AttemptControls& controls, LineObserver& observer,
    const ControlledTurn& turn, const std::optional<domain::servers::SharedLaunch>& shared) {
  if (shared) {
    return run_app_server_turn(job, *turn.live, turn.prompt, *shared, *controls.cancel, observer);
  }
  return run_observed_turn(job, controls, observer, &turn);
}

}  // namespace

ControlledRoute controlled_route(ControlMechanism mechanism) {
  switch (mechanism) {
    case ControlMechanism::opencode_http:
    case ControlMechanism::crush_http:
      return ControlledRoute::pooled_http;
    case ControlMechanism::claude_control_request:
    case ControlMechanism::codex_app_server:
    case ControlMechanism::acp_cancel:
      break;
  }
  return ControlledRoute::child_process;
}

std::optional<domain::servers::SharedLaunch> prepare_protocol_turn(
    const ControlledContext& context, ControlMechanism mechanism, const domain::HarnessSpec& spec,
    std::string_view selector, const std::optional<std::string>& model, std::string prompt,
    std::size_t position, const ProcessJob& job) {
  control::LiveTurn& live = *context.live;
  switch (mechanism) {
    case ControlMechanism::claude_control_request:
      live.begin_stdin_turn();
      return std::nullopt;
    case ControlMechanism::opencode_http:
    case ControlMechanism::crush_http:
      live.begin_http_turn(mechanism == ControlMechanism::crush_http);
      return std::nullopt;
    case ControlMechanism::codex_app_server:
    case ControlMechanism::acp_cancel:
      break;
  }
  domain::DialogueSetup setup;
  setup.prompt = std::move(prompt);
  setup.cwd = context.working_dir;
  setup.model = model;
  // Only Codex resumes a thread: an ACP session always starts new.
  if (mechanism == ControlMechanism::codex_app_server && selector == context.session_harness) {
    setup.resume_thread = context.session_token;
  }
  setup.deny_approvals = denies_approvals(spec, context.mode);
  setup.permission_mode = context.mode;
  setup.notices = spec.agent_notices;
  std::optional<domain::servers::SharedLaunch> shared;
  if (mechanism == ControlMechanism::codex_app_server) {
    shared = shared_launch_of(context, position, job);
    if (shared) {
      setup.config = domain::ThreadEnvironment{shared->thread_env.set, shared->thread_env.exclude};
    }
  }
  std::optional<domain::Dialogue> dialogue = domain::new_dialogue(mechanism, std::move(setup));
  TALLYFORGE_ASSERT(dialogue.has_value(), "a JSON-RPC control mechanism has a dialogue");
  live.begin_dialogue_turn(std::move(*dialogue));
  return shared;
}

namespace {

// The ways a dialogue's turn fails before its answer counts: the app-server
// lost, another model, a refused request, the agent's own error, or no
// answer at all. Each keeps its own error.
void fail_dialogue_turn(domain::HarnessResult& result, control::LiveTurn& live) {
  if (live.answers_lost()) {
    result.status = domain::Status::nonzero;
    result.exit_code.reset();
    result.failure_kind = domain::FailureKind::app_server_lost;
    result.failure_kind_source = "pool:codex-app-server";
    result.work.reset();
    return;
  }
  if (std::optional<control::ModelMismatch> mismatch = live.dialogue_model_mismatch()) {
    result.status = domain::Status::nonzero;
    result.exit_code.reset();
    result.failure_kind = domain::FailureKind::model_mismatch;
    result.failure_kind_source = mismatch->source;
    result.work.reset();
    result.error = mismatch_text(result.harness, *mismatch);
    return;
  }
  if (std::optional<control::TurnRefusal> refused = live.dialogue_refusal()) {
    result.failure_kind = refused->refusal.failure_kind;
    result.failure_kind_source.reset();
    if (result.failure_kind) result.failure_kind_source = refused->source;
    fail_turn(result);
    result.error = refusal_text(result.harness, refused->refusal);
    return;
  }
  // The agent's own error in place of an answer fails the turn as it fails
  // the same prompt run headless, where the agent exits nonzero saying it.
  if (std::optional<control::AnswerText> said = live.dialogue_agent_error()) {
    result.text.reset();
    result.text_source.reset();
    if (std::optional<domain::ClassifiedFailure> failure = domain::classify_failure(
            domain::failure_dialect_for(result.harness), {}, said->text, true)) {
      result.failure_kind = failure->kind;
      result.failure_kind_source = std::move(said->source);
    }
    fail_turn(result);
    result.error = agent_error_text(result.harness, said->text);
    return;
  }
  // A harness that exits 0 without answering did not run the turn; one
  // that failed otherwise keeps its own error, if it has one.
  if (std::optional<std::string> reason = live.dialogue_unanswered()) {
    fail_with(result, unanswered_text(result.harness, *reason, result.stderr_text));
  }
}

}  // namespace

void collect_dialogue_outcome(domain::HarnessResult& result, control::LiveTurn& live) {
  if (!live.is_dialogue_turn()) {
    settle_stopped_turn(result, live);
    settle_lost_redirection(result, live);
    return;
  }
  result.session_id = live.dialogue_session_id();
  result.observed_model = live.dialogue_reported_model();
  if (std::optional<control::AnswerText> answer = live.dialogue_answer_text()) {
    result.text = std::move(answer->text);
    result.text_source = std::move(answer->source);
  }
  if (std::optional<std::vector<std::string>> command = live.attachment_list_snapshot()) {
    result.command = std::move(*command);
  }
  if (std::optional<domain::Usage> usage = live.dialogue_usage()) {
    result.usage = *usage;
    result.usage_source = std::string(domain::k_acp_usage_source);
  }
  fail_dialogue_turn(result, live);
  // Whatever else failed the turn, a redirection that never ran is marked
  // so in its record, and the text it would have replaced is not the answer.
  settle_lost_redirection(result, live);
}

void settle_lost_redirection(domain::HarnessResult& result, control::LiveTurn& live, bool lost) {
  if (!lost && !live.redirection_never_carried()) return;
  live.mark_redirection_lost();
  fail_with(result, never_ran_text(result.harness));
  result.text.reset();
  result.text_source.reset();
}

domain::HarnessResult run_controlled_attempt(const RunnableEntry& entry, const ProcessJob& job,
                                             std::size_t position, const ControlledContext& context,
                                             const AttemptControls& controls,
                                             LineObserver& observer) {
  TALLYFORGE_ASSERT(entry.spec->control.has_value(),
                    "validate_control refuses a controlled candidate with no mechanism");
  const ControlMechanism mechanism = *entry.spec->control;
  // An HTTP turn runs on a pooled control server, not on a child of ours.
  if (controlled_route(mechanism) == ControlledRoute::pooled_http) {
    return run_pooled_attempt(entry, job, position, context, controls.cancel);
  }
  const std::string selector =
      position < context.selectors.size() ? context.selectors[position] : std::string();
  std::string prompt = turn_prompt(context, position);
  const std::optional<domain::servers::SharedLaunch> shared = prepare_protocol_turn(
      context, mechanism, *entry.spec, selector, entry.model, prompt, position, job);
  const ControlledTurn turn{std::move(prompt), context.live};
  const domain::ProcessOutcome outcome = run_prepared_turn(job, controls, observer, turn, shared);
  domain::HarnessResult result = report_of(entry, job, outcome, nullptr, 1);
  collect_dialogue_outcome(result, *context.live);
  context.live->end_turn();
  return result;
}

std::vector<domain::HarnessResult> build_attempt_reports(const std::vector<ChainEntry>& entries,
                                                         const std::vector<ProcessJob>& jobs,
                                                         const domain::ProcessOutcome& outcome,
                                                         const domain::CompiledSchema* schema,
                                                         std::uint32_t attempts,
                                                         control::LiveTurn& live) {
  std::vector<domain::HarnessResult> results;
  results.reserve(entries.size());
  for (const ChainEntry& entry : entries) {
    if (const auto* settled = std::get_if<domain::HarnessResult>(&entry)) {
      results.push_back(*settled);
      continue;
    }
    const RunnableEntry& runnable = std::get<RunnableEntry>(entry);
    TALLYFORGE_ASSERT(runnable.job < jobs.size(), "a controlled entry's job is in the job list");
    domain::HarnessResult result =
        report_of(runnable, jobs[runnable.job], outcome, schema, attempts);
    collect_dialogue_outcome(result, live);
    results.push_back(std::move(result));
  }
  return results;
}

std::vector<domain::HarnessResult> run_protocol_turns(const std::vector<ChainEntry>& entries,
                                                      const std::vector<ProcessJob>& jobs,
                                                      const ControlledContext& context,
                                                      const DispatchSettings& settings) {
  // One candidate (the run is not a chain) with a job: it is the runnable one.
  TALLYFORGE_ASSERT(!entries.empty() && !jobs.empty(), "a controlled turn has a job to run");
  const auto* first = std::get_if<RunnableEntry>(&entries.front());
  TALLYFORGE_ASSERT(first != nullptr, "a controlled turn loop runs its first candidate");
  const domain::HarnessSpec* spec = first->spec;
  TALLYFORGE_ASSERT(spec->control.has_value(),
                    "a selection always has at least one harness, and each declares control here");
  const std::optional<std::string>& model = first->model;
  const std::string selector = context.selectors.empty() ? std::string() : context.selectors[0];

  std::vector<domain::HarnessResult> results;
  for (std::uint32_t attempt = 1;; ++attempt) {
    std::string prompt = turn_prompt(context, 0);
    const std::optional<domain::servers::SharedLaunch> shared = prepare_protocol_turn(
        context, *spec->control, *spec, selector, model, prompt, 0, jobs.front());
    IgnoringObserver observer;
    const ControlledTurn turn{std::move(prompt), context.live};
    const domain::ProcessOutcome outcome =
        run_prepared_turn(jobs.front(), settings.controls, observer, turn, shared);
    results = build_attempt_reports(entries, jobs, outcome, nullptr, attempt, *context.live);
    context.live->end_turn();
    if (attempt > settings.max_overload_retries || results.empty()) break;
    bool retry = false;
    for (const domain::HarnessResult& result : results)
      retry = retry || overloaded_without_work(result);
    if (!retry || cancel_requested(*settings.controls.cancel)) break;
    backoff_sleep(attempt);
  }
  return results;
}

}  // namespace tallyforge::io
