// The usage probes: asking one harness identity how much plan headroom it
// has left, without a model turn. Claude Code gets a `get_usage` control
// request (asked again, up to three processes, while it answers without a
// rate-limit snapshot), Codex a private stdio app-server and its
// `account/rateLimits/read`, Copilot one GET through the `curl` program (the
// URL and token travel on curl's standard input, never on its command
// line), Cursor its `about --format json`.
//
// Every probe computes one deadline before its first process and shares it
// across retries; a process that answers gets 500 ms to exit before its
// group is killed, one still running at the deadline is killed at once.
// Nothing outlives the call.
//
// Never fails: every failure is an outcome with an unknown availability and
// a readable message. Thread-safe: probes run on worker threads at once;
// they share only the (read-only) process environment and standard error.
#pragma once

#include <utility>

#include "core/domain/usage/probe_frame.hpp"

namespace tallyforge::io {

// The identity's outcome and selector for the four kinds with a reader.
std::pair<domain::ProbeOutcome, domain::IdentitySelector> probe_harness(
    domain::ProbeRequest request);

// The process environment as the probes read it.
std::optional<std::string> process_env_var(std::string_view name);

}  // namespace tallyforge::io
