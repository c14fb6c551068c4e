// Controlled turns of `run --control --session NAME`: the framing around one
// candidate's turn that the control socket can interrupt.
//
// prepare_protocol_turn begins the run's LiveTurn for the candidate's
// mechanism: stream-JSON frames on standard input for Claude Code, a
// JSON-RPC dialogue for the Codex app-server and ACP agents (resuming the
// named session's Codex thread when the session is bound to this
// candidate). After the turn, collect_dialogue_outcome folds what the
// dialogue learned (session or thread id, reported model, answer, a model
// refused as a mismatch, a prompt the harness never answered, with the last
// lines of its standard error) into the attempt's result, which no reading
// of the harness's output could give, and fails one whose redirection never
// became a turn, as the pooled turns do through the same
// settle_lost_redirection.
//
// run_controlled_attempt runs one such turn and reports it: as a child
// process of the run (observed_turn.hpp); for a Codex turn that
// prepare_protocol_turn sends there, on the shared Codex app-server
// (app_server_turn.hpp); for OpenCode and Crush, on their pooled control
// server (pooled_turn.hpp). build_attempt_reports turns the one outcome of a
// controlled turn into the results of every candidate, and
// run_protocol_turns is the run's loop of controlled turns for a run that
// is not a chain, with its overload retries.
//
// Never fails: every failure is a result. Runs on the run engine's thread;
// the LiveTurn is shared with the control socket's accept thread and does
// its own locking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/domain/config/setting_enums.hpp"
#include "core/domain/harness/harness_registry.hpp"
#include "core/domain/report/run_report.hpp"
#include "core/domain/servers/thread_env.hpp"
#include "core/io/control/live_turn.hpp"
#include "core/io/run/run_dispatch.hpp"

namespace tallyforge::io {

// The identity environment a candidate's pooled control server runs under:
// set in order, then unset. Not the run's `--env` values nor the permission
// mode's pairs: one server serves every run and mode of that identity.
struct ServerIdentity {
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> unset;
};

// What every controlled turn of a run shares; built by the run engine once
// the control socket listens.
struct ControlledContext {
  control::LiveTurn* live = nullptr;  // never null
  // One per candidate position: the prompt as sent (none: an empty turn),
  // and the candidate's selector text.
  std::vector<std::optional<std::string>> turn_prompts;
  std::vector<std::string> selectors;
  // The run's working directory, absolute; the dialogue's cwd.
  std::string working_dir;
  // The selector the named session binds, and its resume handle when the
  // run continues a stored conversation.
  std::string session_harness;
  std::optional<std::string> session_token;
  domain::PermissionMode mode = domain::PermissionMode::default_;
  // One per candidate position: set when the candidate's Codex turn may go
  // to the shared app-server, holding its plugins setting.
  std::vector<std::optional<bool>> shared_app_server;
  // One per candidate position; filled for the pooled HTTP candidates.
  std::vector<ServerIdentity> server_identities;
};

// Where a controlled turn runs.
enum class ControlledRoute : std::uint8_t {
  child_process,  // stdin frames or a dialogue with a process of its own
  pooled_http,    // a pooled OpenCode or Crush control server
};
ControlledRoute controlled_route(domain::ControlMechanism mechanism);

// Begins `context.live` for the candidate's turn at `position`. `selector`
// is the candidate's selector text, compared with the session's binding.
// Returns the launch on the shared app-server when the Codex turn goes
// there (the dialogue then carries the thread's environment); none: the
// turn runs as `job`'s own process.
std::optional<domain::servers::SharedLaunch> prepare_protocol_turn(
    const ControlledContext& context, domain::ControlMechanism mechanism,
    const domain::HarnessSpec& spec, std::string_view selector,
    const std::optional<std::string>& model, std::string prompt, std::size_t position,
    const ProcessJob& job);

// Folds the live turn's dialogue into `result`; for a stdin turn only
// settles one a bare interrupt stopped as ok. Either way a redirection that
// never became a turn fails it (settle_lost_redirection). Call before
// end_turn.
void collect_dialogue_outcome(domain::HarnessResult& result, control::LiveTurn& live);

// Every mechanism's verdict on a redirection an interrupt took that never
// became a turn the harness took: `lost` when the turn saw it go, or one the
// live turn still holds unsent or unanswered. Its interrupt record then
// says so, the attempt fails (an ok one with that as its error) and its
// text, which could only be the interrupted prompt's, is dropped. Call
// before end_turn.
void settle_lost_redirection(domain::HarnessResult& result, control::LiveTurn& live,
                             bool lost = false);

// One controlled attempt of the candidate at `position`, observed by
// `observer` line by line; the live turn is ended before it returns.
domain::HarnessResult run_controlled_attempt(const RunnableEntry& entry, const ProcessJob& job,
                                             std::size_t position, const ControlledContext& context,
                                             const AttemptControls& controls,
                                             LineObserver& observer);

// One result per entry, in order: settled entries as they are, runnable
// ones built from the turn's one outcome and completed from the live turn.
std::vector<domain::HarnessResult> build_attempt_reports(const std::vector<ChainEntry>& entries,
                                                         const std::vector<ProcessJob>& jobs,
                                                         const domain::ProcessOutcome& outcome,
                                                         const domain::CompiledSchema* schema,
                                                         std::uint32_t attempts,
                                                         control::LiveTurn& live);

// The controlled turn of a run that is not a chain (one candidate): run,
// reported, and run again after a back-off while it comes back overloaded
// without having done any work, at most `settings.max_overload_retries`
// times. Every entry's history run must have been begun.
std::vector<domain::HarnessResult> run_protocol_turns(const std::vector<ChainEntry>& entries,
                                                      const std::vector<ProcessJob>& jobs,
                                                      const ControlledContext& context,
                                                      const DispatchSettings& settings);

}  // namespace tallyforge::io
