// What `tallyforge interrupt` does: find a session's control socket from
// the session name alone (the same computation as the run's), refuse
// locally when the session is bound to a harness without out-of-band turn
// control, else send one request and return the run's answer.
//
// Failure: CoreError for what the user must fix before anything is sent (an
// unusable --input, a --session-dir that is not UTF-8, no session store, a
// store directory that another user owns or that others may write to, a
// socket path that cannot fit); every other problem is a refused outcome.
// Runs on the caller's thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/domain/control/control_wire.hpp"
#include "core/domain/errors.hpp"

namespace tallyforge::io::control {

struct InterruptRequest {
  std::string session;
  std::optional<std::string> input;
  std::optional<std::filesystem::path> session_dir;
  std::optional<std::filesystem::path> cwd;
};

domain::Result<domain::ControlOutcome> interrupt_session(const InterruptRequest& request);

}  // namespace tallyforge::io::control
