// One connection to a shared Codex app-server, and what the turn on it and
// the pool's clean-up after dead dispatches need besides the turn's own
// dialogue: one request and its answer (rpc_call), an initialized
// connection to the server of a pool record, interrupting a thread's turn,
// releasing a thread, closing, and the byte sink that turns the dialogue's
// outgoing lines into WebSocket messages.
//
// A connection numbers its own requests from 2^40, far above the ids a
// dialogue uses from 1, so answers to the two never meet. While rpc_call
// waits for its answer it keeps the notifications and server requests that
// arrive meanwhile in a bounded backlog (at most 1024: a chatty server
// cannot grow it without limit); every call starts with an empty backlog.
//
// Failure: rpc_call and send_json return WebSocketError values (a closed
// connection while waiting is kind unexpected_eof, "the shared codex
// app-server closed the connection"); rpc_call's time limit passing is no
// error but an empty answer. initialize_connection yields none on any
// failure, silently. release_thread reports only through one warning on
// standard error.
//
// Thread-safety: a connection is read by one thread at a time. Every frame
// sent (send_json, the reader's pongs, the line sink, close_connection) goes
// through the shared WebSocketWriter, one whole frame under its mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/domain/servers/pool_record.hpp"
#include "core/io/servers/websocket_client.hpp"

namespace tallyforge::io::servers {

inline constexpr std::chrono::milliseconds k_rpc_read_slice{100};
inline constexpr std::size_t k_rpc_backlog_limit = 1024;
inline constexpr std::uint64_t k_first_connection_request_id = std::uint64_t{1} << 40;
inline constexpr std::chrono::seconds k_unsubscribe_limit{5};
inline constexpr std::chrono::milliseconds k_thread_close_limit{5000};

inline constexpr std::string_view k_connection_closed_text =
    "the shared codex app-server closed the connection";

struct AppServerConnection {
  explicit AppServerConnection(WebSocketConnection connection)
      : reader(std::move(connection.reader)), writer(std::move(connection.writer)) {}

  WebSocketReader reader;
  // Notifications and server requests ("method" present) that arrived
  // during the latest rpc_call, oldest first.
  std::deque<nlohmann::json> backlog;
  std::shared_ptr<WebSocketWriter> writer;
  std::uint64_t next_id = k_first_connection_request_id;
};

// The answer object, or none when the limit passed without one.
using RpcOutcome = std::expected<std::optional<nlohmann::json>, WebSocketError>;

// Compact JSON (keys sorted) as one text frame.
std::expected<void, WebSocketError> send_json(WebSocketWriter& writer, const nlohmann::json& value);

// Sends {"id","jsonrpc":"2.0","method","params"} and waits at most `limit`
// for the object without "method" whose "id" is the request's, reading in
// slices of at most k_rpc_read_slice.
RpcOutcome rpc_call(AppServerConnection& connection, std::string_view method, nlohmann::json params,
                    std::chrono::nanoseconds limit);

void close_connection(AppServerConnection& connection);

// A connected, initialized connection to the record's server: only a unix
// socket server whose pid still has the record's identity is connected to.
// `limit` bounds the "initialize" request.
std::optional<AppServerConnection> initialize_connection(
    const domain::servers::ServerRecord& record, std::chrono::seconds limit);

// True when the server confirmed the interrupt or no longer knows the
// thread or turn.
bool interrupt_thread_turn(AppServerConnection& connection, std::string_view thread_id,
                           std::string_view turn_id, std::chrono::nanoseconds limit);

// "thread/unsubscribe" with a limit of k_unsubscribe_limit; anything but
// the status "unsubscribed" or "notLoaded" becomes the warning "the shared
// codex app-server did not release thread {thread}: {reason}". After
// "unsubscribed" it waits up to `close_limit` for the server's
// "thread/closed" of the thread (a loaded thread cannot be resumed by
// another Codex process), and warns when none comes.
void release_thread(AppServerConnection& connection, std::string_view thread_id,
                    std::chrono::milliseconds close_limit = k_thread_close_limit);

// Collects written bytes and sends them, on flush, as one text message with
// trailing white space removed: a JSON line written and flushed becomes one
// message without its line end.
class WebSocketLineSink {
 public:
  explicit WebSocketLineSink(std::shared_ptr<WebSocketWriter> writer)
      : m_writer(std::move(writer)) {}

  // Takes every byte; never fails.
  std::size_t write(std::string_view bytes);
  // Nothing to do for an empty buffer; otherwise the buffer (invalid UTF-8
  // replaced) goes out as one frame and is emptied.
  std::expected<void, WebSocketError> flush();

 private:
  std::string m_buffer;
  std::shared_ptr<WebSocketWriter> m_writer;
};

}  // namespace tallyforge::io::servers
