// Stdio app-server: the mock as `codex app-server` over standard streams
// (JSON-RPC 2.0, one message per line). It answers initialize, thread/start,
// thread/resume, turn/start and turn/interrupt, plays a fixed turn script
// after every turn/start (an agent message, optional captured tool frames,
// an optional completion, or an overload when the attempt counter says so),
// and appends every line it reads to its log, so a test can check what the
// peer sent. Every frame is compact with its keys in ascending byte order.
//
// No state survives from one request to the next; the overload decision is
// taken once at start-up from MOCK_ATTEMPT_FILE and
// MOCK_CODEX_OVERLOAD_ATTEMPTS. Ends the process: status 0 at the end of its
// input or after a dying interrupt, 101 when a start-up check fails. One
// thread; nothing but standard streams and the log file.
#pragma once

#include <string>

namespace tallyforge::app::mock_harness {

[[noreturn]] void mock_app_server_stdio(const std::string& log_path);

}  // namespace tallyforge::app::mock_harness
