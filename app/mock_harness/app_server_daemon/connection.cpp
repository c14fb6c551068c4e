/*
 * Serves one WebSocket client from handshake to close. websocket_connection reads the request
 * head, applies the upgrade faults, registers the connection and enters frame_loop, which joins
 * frames into messages and gives each to process_message; that may delay a request before
 * handle_daemon_request gets it. The state mutex is not held across the scripted sleeps, so a
 * delay here does not stop other connections. Where both locks are needed, the state mutex comes
 * before the writer's. On the way out deregister removes the connection or tells the caller to
 * stay parked.
 */
#include "app/mock_harness/app_server_daemon/connection.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <deque>

#include "app/mock_harness/app_server_daemon/dispatch.hpp"
#include "app/mock_harness/app_server_daemon/websocket_server.hpp"
#include "app/mock_harness/mock_common.hpp"
#include "app/mock_harness/mock_io.hpp"
#include "core/domain/servers/websocket_frame.hpp"
#include "core/support/json/json_access.hpp"
#include "core/support/json/json_read.hpp"
#include "core/support/text/trim.hpp"

namespace tallyforge::app::mock_harness::daemon {

namespace {

namespace ja = support::json_access;

constexpr std::size_t k_head_limit = 16384;
constexpr std::uint64_t k_message_limit = 67108864;
constexpr int k_send_timeout_seconds = 5;
constexpr std::uint64_t k_stall_nap_ms = 1000;
constexpr std::uint64_t k_parked_nap_ms = 3600ULL * 1000;
constexpr std::uint64_t k_hold_open_poll_ms = 20;
constexpr auto k_hold_open_limit = std::chrono::seconds(60);
constexpr std::string_view k_refused_upgrade =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Counts thread/start requests over all connections, atomically because it is raised without the
// state mutex.
std::atomic<std::uint64_t> g_thread_starts{0};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // ASCII letters only: 'K' is 75 and becomes 107, 'k'. Header names are compared this way since
    // HTTP ignores their case.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The Sec-WebSocket-Key of the head ("" without one), or nothing when the
// head does not end (or passes the size cap) before the input does.
std::optional<std::string> read_handshake(FrameReader& reader) {
  std::string key;
  for (;;) {
    const auto line = reader.read_line(k_head_limit);
    if (!line) {
      return std::nullopt;
    }
    // An empty line ends the head. Lines without a colon are passed over, and if the key header is
    // repeated the last one counts.
    if (*line == "\r\n") {
      return key;
    }
    const auto colon = line->find(':');
    if (colon == std::string::npos) continue;
    const std::string_view name =
        support::trim_white_space(std::string_view(*line).substr(0, colon));
    if (equals_ignoring_case(name, "sec-websocket-key")) {
      key = support::trim_white_space(std::string_view(*line).substr(colon + 1));
    }
  }
}

void wait_for_file(const std::string& path) {
  const auto started = std::chrono::steady_clock::now();
  struct stat info {};
  // After 60 seconds the wait gives up and the request goes on as if the file had appeared.
  while (::stat(path.c_str(), &info) != 0 &&
         std::chrono::steady_clock::now() - started < k_hold_open_limit) {
    sleep_ms(k_hold_open_poll_ms);
  }
}

void delay_thread_start(const json& value) {
  const std::uint64_t n = g_thread_starts.fetch_add(1);
  if (const auto delays = env_given("CODEX_MOCK_OPEN_DELAYS_MS")) {
    std::uint64_t position = 0;
    std::size_t start = 0;
    for (;;) {
      const auto comma = delays->find(',', start);
      // The list is indexed by the count of starts: with 0,200,50 the third start has n = 2 and
      // sleeps 50 ms, and the fourth finds no entry and does not sleep.
      if (position == n) {
        const std::string item =
            delays->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        sleep_ms(parse_whole_number("CODEX_MOCK_OPEN_DELAYS_MS", item));
        break;
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
      ++position;
    }
  }
  if (const std::string* hold =
          ja::as_string(ja::path(value, {"params", "config", "shell_environment_policy", "set",
                                         "MOCK_CODEX_HOLD_OPEN_UNTIL"}))) {
    wait_for_file(*hold);
  }
}

void delay_unsubscribe(const StatePtr& shared, const json& value) {
  const std::string* thread = ja::as_string(ja::path(value, {"params", "threadId"}));
  const std::string thread_id = thread != nullptr ? *thread : std::string();
  std::uint64_t delay = 0;
  {
    // The lock covers the lookup and the parsing, as text points into the shared state; the sleep
    // below runs without it.
    std::lock_guard lock(shared->mutex);
    const auto found = shared->state.loaded.find(thread_id);
    if (found != shared->state.loaded.end()) {
      if (const std::string* text =
              found->second.config.env_entry("MOCK_CODEX_UNSUBSCRIBE_DELAY_MS")) {
        delay = parse_whole_number("MOCK_CODEX_UNSUBSCRIBE_DELAY_MS", *text);
      }
    }
  }
  sleep_ms(delay);
}

void process_message(const StatePtr& shared, std::uint64_t conn_id, const std::string& bytes) {
  const std::string text = lossy_utf8(bytes);
  support::JsonReadOptions options;
  options.allow_duplicate_keys = true;
  const auto value = support::parse_json(text, options);
  // Text that does not parse is dropped without an answer.
  if (!value) {
    return;
  }
  const std::string* method = ja::string_member(*value, "method");
  if (method != nullptr && *method == "thread/start") {
    delay_thread_start(*value);
  } else if (method != nullptr && *method == "thread/unsubscribe") {
    delay_unsubscribe(shared, *value);
  }
  handle_daemon_request(shared, conn_id, text, *value);
}

bool write_handshake_answer(Writer& writer, std::string_view key) {
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\nSec-WebSocket-Accept: ";
  answer += domain::servers::ws_accept_key(key);
  answer += "\r\n\r\n";
  std::lock_guard lock(writer.mutex);
  return write_all(writer.fd.get(), answer);
}

// Answers the handshake and registers the connection in one step under the
// state mutex: a client that holds the 101 answer is already among the
// connections every broadcast reaches, and no frame can overtake the answer.
// None when the answer could not be written.
std::optional<std::uint64_t> register_connection(const StatePtr& shared,
                                                 const std::shared_ptr<Writer>& writer,
                                                 std::string_view key) {
  std::lock_guard lock(shared->mutex);
  if (!write_handshake_answer(*writer, key)) {
    return std::nullopt;
  }
  DaemonState& state = shared->state;
  // Taken only after the answer is written, so a failed handshake uses up no id.
  const std::uint64_t id = state.next_connection_id++;
  DaemonConnection connection;
  connection.writer = writer;
  // Process 4321 with connection 2 logs to conn-4321-2.jsonl, so daemons sharing a directory keep
  // separate logs.
  if (state.mock_dir) {
    connection.log = open_private_append(*state.mock_dir + "/conn-" + std::to_string(state.pid) +
                                         "-" + std::to_string(id) + ".jsonl");
  }
  state.connections.emplace(id, std::move(connection));
  write_daemon_state(state);
  return id;
}

// False when the connection must stay parked: its read side was shut on
// purpose and others still write to it.
bool deregister(const StatePtr& shared, std::uint64_t conn_id) {
  std::lock_guard lock(shared->mutex);
  DaemonState& state = shared->state;
  const auto found = state.connections.find(conn_id);
  if (found != state.connections.end() && found->second.read_shut) {
    return false;
  }
  state.connections.erase(conn_id);
  // Without this, loaded threads would keep the id of a connection that is gone.
  for (auto& [thread_id, thread] : state.loaded) {
    thread.subscribers.erase(conn_id);
  }
  write_daemon_state(state);
  return true;
}

void frame_loop(const StatePtr& shared, std::uint64_t conn_id, FrameReader& reader,
                bool waiting_for_pong) {
  std::string message;
  // Complete messages that arrived before the pong; empty unless the ping-pong fault is on.
  std::deque<std::string> held;
  for (;;) {
    FrameReader::End why{};
    // The limit is for the whole message: after 10 MiB of fragments the next frame may bring at
    // most 54 MiB.
    const auto frame = reader.read_frame(k_message_limit - message.size(), why);
    if (!frame || frame->opcode == 8) {
      return;
    }
    if (frame->opcode == 9) {
      continue;
    }
    if (frame->opcode == 10) {
      message.clear();
      waiting_for_pong = false;
      while (!held.empty()) {
        const std::string next = std::move(held.front());
        held.pop_front();
        process_message(shared, conn_id, next);
      }
      continue;
    }
    // Fragments join here: ab with fin unset, then c with fin set, make the one message abc.
    message += frame->payload;
    if (!frame->fin) {
      continue;
    }
    std::string complete = std::move(message);
    message.clear();
    if (waiting_for_pong) {
      held.push_back(std::move(complete));
    } else {
      process_message(shared, conn_id, complete);
    }
  }
}

}  // namespace

void websocket_connection(const StatePtr& shared, support::Fd socket) {
  auto writer = std::make_shared<Writer>();
  // A second descriptor for the same socket: writers hold it through the shared Writer, so it
  // stays valid for them after this function's own socket is closed.
  writer->fd = support::Fd(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0));
  if (!writer->fd.valid()) {
    return;
  }
  // A client that stops reading must not freeze every other connection.
  const timeval timeout{k_send_timeout_seconds, 0};
  (void)::setsockopt(writer->fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  FrameReader reader(socket.get());
  const auto key = read_handshake(reader);
  if (!key) {
    return;
  }
  bool stall = false;
  bool refuse = false;
  {
    // The faults are copied out under the lock and acted on after it, since stalling with the
    // mutex held would stop the whole daemon.
    std::lock_guard lock(shared->mutex);
    stall = shared->state.fault_is("stall-upgrade");
    refuse = shared->state.fault_is("refuse-upgrade");
  }
  // The head has been read by now, so the client waits for an answer that never comes.
  if (stall) {
    sleep_forever(k_stall_nap_ms);
  }
  if (refuse) {
    std::lock_guard lock(writer->mutex);
    (void)write_all(writer->fd.get(), k_refused_upgrade);
    return;
  }
  const std::optional<std::uint64_t> registered = register_connection(shared, writer, *key);
  if (!registered) {
    return;
  }
  const std::uint64_t conn_id = *registered;

  bool ping_pong = false;
  {
    std::lock_guard lock(shared->mutex);
    ping_pong = shared->state.fault_is("ping-pong");
  }
  // Sent after the 101 answer, with frame_loop told to hold messages until the pong.
  if (ping_pong) {
    std::lock_guard lock(writer->mutex);
    (void)write_all(writer->fd.get(), std::string_view("\x89\x01p", 3));
  }
  frame_loop(shared, conn_id, reader, ping_pong);
  // A parked connection never returns, which keeps socket open while its entry in connections
  // stays usable by the writers.
  if (!deregister(shared, conn_id)) {
    sleep_forever(k_parked_nap_ms);
  }
}

}  // namespace tallyforge::app::mock_harness::daemon
