// The mock harness as a long-lived Codex app-server: `app-server --listen
// unix://PATH` serves WebSocket connections carrying JSON-RPC on a unix
// socket, keeps conversation threads shared by every connection, plays
// scripted turns (ticks, holds, overloads, approvals, real `sh -c`
// commands) and records what it saw in files under CODEX_MOCK_DIR for tests
// to read back.
//
// Start-up runs in a fixed order (shim, listen address, exit-first marker,
// never-listen fault, bind, ballast, helper child, start-up fetch, state and
// server files, parent watchdog), then the main thread accepts connections
// forever, each served on its own kept thread. Only peers of the daemon's
// own user are served: the socket runs commands and writes files the peer
// names. Never returns: the daemon runs until killed or ends itself (1 for
// the exit-first marker and a socket already in use, 0 from the watchdog,
// 101 for a fatal stop).
#pragma once

#include "app/mock_harness/mock_common.hpp"

namespace tallyforge::app::mock_harness {

[[noreturn]] void mock_daemon_main(const Args& args);

}  // namespace tallyforge::app::mock_harness
