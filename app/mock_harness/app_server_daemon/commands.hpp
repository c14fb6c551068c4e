// Shell commands the daemon runs for a thread's turn: announced to the
// thread, refused under a read-only sandbox, otherwise started as `sh -c` in
// a process group of its own with the thread's environment, and reported by
// a worker thread once it ends (its standard output then its standard error,
// its exit code), after which the turn may be released.
//
// run_dispatched_command runs with the state mutex held and only starts the
// child and its worker; the worker drains the pipes without the mutex and
// takes it for the report. Commands outlive an interrupted turn by design:
// whoever started the daemon stops their process groups.
#pragma once

#include <optional>
#include <string>

#include "app/mock_harness/app_server_daemon/state.hpp"

namespace tallyforge::app::mock_harness::daemon {

void run_dispatched_command(DaemonState& state, const StatePtr& shared,
                            const std::string& thread_id, const std::string& turn_id,
                            const std::string& command, const std::string& cwd,
                            const std::optional<std::string>& sandbox);

}  // namespace tallyforge::app::mock_harness::daemon
