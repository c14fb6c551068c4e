// HTTP control server: the mock as an OpenCode-style control server on
// 127.0.0.1 (`serve --port N`). It serves one turn on two route sets: the
// /api routes of its first control protocol (POST /api/session,
// .../prompt, .../permission/..., .../interrupt, GET /api/event) and the
// session routes OpenCode's `opencode run` shares (/session, prompt_async,
// /permission/{id}/reply, abort, GET /event), each answered in its own
// dialect. It creates the session "ses_mock" (and finds any stored session
// asked for), takes a prompt, streams the turn's events (idle, the prompt
// taken, on the session routes the answer message opening, a permission
// request, the interrupted text), takes the permission answer and the
// interrupt, and exits about 1.5 s after the interrupt. Every request goes
// to the log, one line each. MOCK_HTTP_CONTROL_FAULT picks one of twenty
// scripted misbehaviours.
//
// The server acts on nothing but its fixed script and binds loopback only.
// Each connection is served on a thread of its own; every exit, from any
// thread, flushes and ends the process with _exit. Never returns.
#pragma once

#include <string>

#include "app/mock_harness/mock_common.hpp"

namespace tallyforge::app::mock_harness {

[[noreturn]] void mock_http_control_server(const std::string& log_path, const Args& args);

}  // namespace tallyforge::app::mock_harness
