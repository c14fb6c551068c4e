// Controlled OpenCode and Crush turns on a pooled HTTP control server.
//
// run_turn_on_pooled_server checks the request against the control server
// the harness declares, leases that server from the server pool (starting
// it under the candidate's identity environment when none of that identity
// runs), waits until it answers, opens a control session (or, for
// OpenCode, goes on in the named session's stored one), runs the HTTP turn
// while the run's LiveTurn lets turn control interrupt it, and builds the
// candidate's attempt report. run_pooled_turns runs every runnable
// candidate of a controlled run that is not a chain this way, in order.
//
// The pool key names the harness and the identity: the declared
// environment names with their values, the identity's variables and the
// names it unsets. So one identity keeps reusing its server and two
// identities never share one (`opencode:work` does not run on the server
// that plain `opencode` started under other credentials).
//
// The candidate's timeout is one deadline for the whole attempt, from the
// wait for the server to the turn's end.
//
// Never fails: every refusal before the turn is a "spawn-error" attempt,
// except that the deadline striking before the turn (the server still not
// answering, the session not yet open) is a "timeout" one.
// Runs on the run engine's thread; the LiveTurn does its own locking.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/config/config.hpp"
#include "core/domain/errors.hpp"
#include "core/domain/report/run_report.hpp"
#include "core/domain/run/attempt_outcome.hpp"
#include "core/domain/servers/pool_key.hpp"
#include "core/io/control/live_turn.hpp"
#include "core/io/run/controlled_turn.hpp"
#include "core/io/servers/http_turn.hpp"

namespace tallyforge::io {

// The longest wait for a control server to answer; a shorter turn timeout
// shortens it.
inline constexpr std::chrono::seconds k_control_server_ready_wait{90};
// How long an unleased control server stays up for the next run.
inline constexpr std::chrono::seconds k_control_server_linger{60};

struct PooledCandidate {
  const domain::HarnessSpec* spec = nullptr;
  std::string executable;  // the resolved program the server runs as
  std::string bin;         // as the report names it
  domain::OutputFormat format = domain::OutputFormat::text;
  std::optional<std::string> prompt;  // a batch result's prompt
  std::optional<std::string> model;
  std::chrono::nanoseconds timeout{};  // zero: none
  ServerIdentity identity;
  // The stored OpenCode session the turn goes on in, when the run's named
  // session is bound to this candidate and continues; none: a new session.
  std::optional<std::string> continued;
};

struct PooledTurnRequest {
  std::string prompt;
  std::string working_dir;
  domain::PermissionMode mode = domain::PermissionMode::default_;
  const std::atomic<bool>* cancel = nullptr;  // the run's cancel flag
};

// The identity environment of `selector`: the top-level and harness `env`,
// a variant's `env_file`, `env` and `env_from`, then its `unset_env`.
domain::Result<ServerIdentity> server_identity(const domain::FileConfig& config,
                                               std::string_view selector,
                                               std::string_view working_dir);

// The pool key's pairs: each declared name with this process's value (none
// when unset or not UTF-8), then each identity variable with the value the
// server gets, and each unset name with none.
std::vector<domain::servers::FingerprintPair> server_fingerprint_pairs(
    const domain::HarnessSpec& spec, const ServerIdentity& identity);

// The wait for the server to answer: the timeout when it is above zero and
// under the longest wait, else the longest wait.
std::chrono::nanoseconds control_server_ready_wait(std::chrono::nanoseconds timeout);

// The attempt a finished HTTP turn amounts to.
domain::ProcessOutcome http_turn_attempt(const servers::HttpTurnResult& result);

domain::HarnessResult run_turn_on_pooled_server(bool crush, control::LiveTurn& live,
                                                const PooledCandidate& candidate,
                                                const PooledTurnRequest& request);

// One result per entry, in order: settled entries as they are, runnable
// ones each a turn on its pooled server.
std::vector<domain::HarnessResult> run_pooled_turns(const std::vector<ChainEntry>& entries,
                                                    const std::vector<ProcessJob>& jobs,
                                                    const ControlledContext& context,
                                                    const std::atomic<bool>* cancel);

// The pooled turn of the candidate at `position` of a controlled run.
domain::HarnessResult run_pooled_attempt(const RunnableEntry& entry, const ProcessJob& job,
                                         std::size_t position, const ControlledContext& context,
                                         const std::atomic<bool>* cancel);

}  // namespace tallyforge::io
