// A controlled Codex turn on the shared app-server, in place of a harness
// process of the run's own.
//
// run_app_server_turn leases the pooled `codex app-server` (starting it when
// none runs), opens a WebSocket on its unix socket and drives the live
// turn's JSON-RPC dialogue over it, one text message per line. The live
// turn's writer is the connection while the turn runs, so an `interrupt`
// from another process writes through the same connection; the answers to
// its requests come back through the live turn's answer map, which this
// loop fills. Messages of other threads never reach the dialogue; those that
// arrive before the thread id is known wait (at most 4096) and are replayed
// once it is (app_server_reader.hpp decides each message's way). The lease
// file notes which thread and turn the dispatch runs, so that a dead
// dispatch can be cleaned up after.
//
// At the end, whatever the cause: a turn still running is interrupted (for
// a stop, a deadline or a cancel), the live turn is detached, the commands
// the server ran for this dispatch are stopped by their marker, the thread
// is released (unless the server went away), the connection closed and the
// lease released. The shared server itself stays up for other runs.
//
// Never fails: every failure is inside the returned outcome, shaped like a
// harness process's (no exit code; stdout the kept message lines).
// Runs on the calling thread; the live turn is shared with the control
// socket's accept thread and does its own locking.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/run/attempt_outcome.hpp"
#include "core/domain/servers/thread_env.hpp"
#include "core/io/control/live_turn.hpp"
#include "core/io/run/harness_attempt.hpp"
#include "core/io/run/observed_turn.hpp"

namespace tallyforge::io {

// `live` already holds the turn's dialogue; `observer` sees every message
// line that reaches the dialogue and may stop the turn.
domain::ProcessOutcome run_app_server_turn(const ProcessJob& job, control::LiveTurn& live,
                                           std::string_view prompt,
                                           const domain::servers::SharedLaunch& request,
                                           const std::atomic<bool>& cancel, LineObserver& observer);

}  // namespace tallyforge::io
