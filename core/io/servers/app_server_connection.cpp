// Waiting for an answer reads in slices of at most 100 ms: the receive
// timeout is set to the smaller of the time left and the slice before every
// read, so the deadline is checked at least that often even while the
// server streams notifications without pause. A message that arrives while
// waiting is either the answer (no "method", "id" the request's own as a
// non-negative integer), something the caller may still want (a "method":
// notifications and server requests, kept in the bounded backlog), or
// noise that is dropped: answers to other ids, string or negative ids, text
// that is no JSON object. Nothing malformed is reported: the server is
// someone else's program and the caller can only wait for its answer.
#include "core/io/servers/app_server_connection.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <variant>

#include "core/domain/core_version.hpp"
#include "core/domain/servers/dialogue.hpp"
#include "core/io/printer.hpp"
#include "core/io/servers/pooled_process.hpp"
#include "core/io/servers/socket_path.hpp"
#include "core/support/json/json_read.hpp"
#include "core/support/json/json_write.hpp"
#include "core/support/saturating.hpp"
#include "core/support/text/trim.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::io::servers {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view k_client_name = "tallyforge";
constexpr std::string_view k_unsubscribe_method = "thread/unsubscribe";
constexpr std::string_view k_thread_closed_method = "thread/closed";

WebSocketError socket_error(int code) {
  return WebSocketError{WebSocketError::Kind::system, code,
                        support::error_text(code) + " (os error " + std::to_string(code) + ")"};
}

// A zero timeval would mean "wait for ever", so the shortest slice is one
// microsecond. A socket type that refuses the option (EINVAL) is read
// without it rather than failed.
std::expected<void, WebSocketError> set_read_slice(int fd, std::chrono::nanoseconds slice) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(slice);
  timeval value{};
  value.tv_sec = static_cast<time_t>(seconds.count());
  value.tv_usec = static_cast<suseconds_t>((slice - seconds).count() / 1000);
  if (value.tv_sec == 0 && value.tv_usec == 0) value.tv_usec = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0 && errno != EINVAL) {
    return std::unexpected(socket_error(errno));
  }
  return {};
}

// The "id" of an answer as the non-negative integer it must be: a JSON
// number without fraction or exponent. nlohmann reads "1.0" and "1e0" as
// floats, so integer types alone qualify.
std::optional<std::uint64_t> answer_id(const nlohmann::json& message) {
  const auto found = message.find("id");
  if (found == message.end()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<support::Fd> connect_unix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.data(), path.size());
  support::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::nullopt;
  int result = 0;
  do {
    result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return std::nullopt;
  return fd;
}

bool server_still_recorded(const domain::servers::ServerRecord& record) {
  reap_spawned_servers();
  const auto pid = static_cast<pid_t>(record.pid);
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  const auto identity = process_identity(pid);
  return identity && *identity == record.identity;
}

// The status a server gave when it released a thread ("unsubscribed" or
// "notLoaded"), or the text of why it did not release it.
std::expected<std::string, std::string> release_status(const RpcOutcome& outcome) {
  if (!outcome) return std::unexpected(outcome.error().message);
  if (!*outcome) {
    std::string reason = "no answer to ";
    reason.append(k_unsubscribe_method)
        .append(" within ")
        .append(std::to_string(k_unsubscribe_limit.count()))
        .append("s");
    return std::unexpected(std::move(reason));
  }
  auto result = domain::classify_answer(k_unsubscribe_method, **outcome);
  if (!result) return std::unexpected(std::move(result).error());
  const auto status = result->find("status");
  const nlohmann::json shown = status == result->end() ? nlohmann::json() : *status;
  if (shown == "unsubscribed" || shown == "notLoaded") return shown.get<std::string>();
  std::string reason = "it answered ";
  reason.append(k_unsubscribe_method)
      .append(" with status ")
      .append(support::to_json_text(shown))
      .append(", not unsubscribed");
  return std::unexpected(std::move(reason));
}

// Reads messages for at most `limit` until `wanted` takes one, which is
// returned; of the others, notifications and server requests ("method"
// present) go to the backlog and everything else is dropped.
template <typename Wanted>
RpcOutcome read_until(AppServerConnection& connection, std::chrono::nanoseconds limit,
                      const Wanted& wanted) {
  const Clock::time_point deadline =
      support::saturating_add(Clock::now(), std::chrono::duration_cast<Clock::duration>(
                                                std::max(limit, std::chrono::nanoseconds::zero())));
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return std::nullopt;
    const auto left = std::min<std::chrono::nanoseconds>(deadline - now, k_rpc_read_slice);
    if (auto set = set_read_slice(connection.reader.socket(), left); !set) {
      return std::unexpected(std::move(set).error());
    }
    auto outcome = ws_read_message(connection.reader);
    if (!outcome) return std::unexpected(std::move(outcome).error());
    switch (outcome->kind) {
      case ReadOutcome::Kind::closed:
        return std::unexpected(WebSocketError{WebSocketError::Kind::unexpected_eof, 0,
                                              std::string(k_connection_closed_text)});
      case ReadOutcome::Kind::no_message:
        continue;
      case ReadOutcome::Kind::text:
        break;
    }
    auto message = support::parse_json_line(outcome->text);
    if (!message || !message->is_object()) continue;
    if (wanted(*message)) return std::move(*message);
    if (!message->contains("method")) continue;
    if (connection.backlog.size() < k_rpc_backlog_limit) {
      connection.backlog.push_back(std::move(*message));
    }
  }
}

// Whether `message` is the notification that the server unloaded `thread_id`.
bool closes_thread(const nlohmann::json& message, std::string_view thread_id) {
  const auto method = message.find("method");
  return method != message.end() && *method == k_thread_closed_method &&
         domain::thread_id_of(message) == thread_id;
}

}  // namespace

std::expected<void, WebSocketError> send_json(WebSocketWriter& writer,
                                              const nlohmann::json& value) {
  return writer.send_text(support::to_json_text(value));
}

RpcOutcome rpc_call(AppServerConnection& connection, std::string_view method, nlohmann::json params,
                    std::chrono::nanoseconds limit) {
  const std::uint64_t id = connection.next_id++;
  connection.backlog.clear();
  nlohmann::json request = {{"jsonrpc", "2.0"},
                            {"id", id},
                            {"method", std::string(method)},
                            {"params", std::move(params)}};
  if (auto sent = send_json(*connection.writer, request); !sent) {
    return std::unexpected(std::move(sent).error());
  }
  return read_until(connection, limit, [id](const nlohmann::json& message) {
    return !message.contains("method") && answer_id(message) == id;
  });
}

void close_connection(AppServerConnection& connection) { ws_close(*connection.writer); }

std::optional<AppServerConnection> initialize_connection(
    const domain::servers::ServerRecord& record, std::chrono::seconds limit) {
  const auto* address = std::get_if<domain::servers::UnixSocketAddress>(&record.address);
  if (address == nullptr) return std::nullopt;
  if (!server_still_recorded(record)) return std::nullopt;
  auto socket = connect_unix(resolve_symlink(address->path).string());
  if (!socket) return std::nullopt;
  auto upgraded = ws_handshake(std::move(*socket));
  if (!upgraded) return std::nullopt;
  AppServerConnection connection(std::move(*upgraded));

  const nlohmann::json client_info = {{"name", std::string(k_client_name)},
                                      {"title", std::string(k_client_name)},
                                      {"version", std::string(domain::k_core_version)}};
  const auto answer = rpc_call(connection, "initialize", {{"clientInfo", client_info}}, limit);
  if (!answer || !*answer || !domain::classify_answer("initialize", **answer)) return std::nullopt;
  const nlohmann::json initialized = {
      {"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", nlohmann::json::object()}};
  if (!send_json(*connection.writer, initialized)) return std::nullopt;
  return connection;
}

bool interrupt_thread_turn(AppServerConnection& connection, std::string_view thread_id,
                           std::string_view turn_id, std::chrono::nanoseconds limit) {
  const auto answer =
      rpc_call(connection, "turn/interrupt",
               {{"threadId", std::string(thread_id)}, {"turnId", std::string(turn_id)}}, limit);
  if (!answer || !*answer) return false;
  return domain::classify_interrupt_answer(**answer).kind != domain::InterruptAnswer::Kind::refused;
}

void release_thread(AppServerConnection& connection, std::string_view thread_id,
                    std::chrono::milliseconds close_limit) {
  const RpcOutcome outcome = rpc_call(connection, k_unsubscribe_method,
                                      {{"threadId", std::string(thread_id)}}, k_unsubscribe_limit);
  const auto status = release_status(outcome);
  if (!status) {
    std::string warning = "the shared codex app-server did not release thread ";
    warning.append(thread_id).append(": ").append(status.error());
    write_warning(warning);
    return;
  }
  // "unsubscribed" only says that this client let go; the thread stays
  // loaded, and so cannot be resumed elsewhere, until the server closes it.
  if (*status != "unsubscribed") return;
  const auto closes = [thread_id](const nlohmann::json& message) {
    return closes_thread(message, thread_id);
  };
  if (std::any_of(connection.backlog.begin(), connection.backlog.end(), closes)) return;
  const RpcOutcome closed = read_until(connection, close_limit, closes);
  if (closed && *closed) return;
  std::string warning = "the shared codex app-server keeps thread ";
  warning.append(thread_id)
      .append(" loaded after releasing it (no thread/closed within ")
      .append(std::to_string(close_limit.count()))
      .append(" ms), so another Codex process cannot resume it until the server unloads it");
  write_warning(warning);
}

std::size_t WebSocketLineSink::write(std::string_view bytes) {
  m_buffer.append(bytes);
  return bytes.size();
}

std::expected<void, WebSocketError> WebSocketLineSink::flush() {
  if (m_buffer.empty()) return {};
  const std::string text = support::decode_lossy(m_buffer);
  m_buffer.clear();
  return m_writer->send_text(support::trim_white_space_end(text));
}

}  // namespace tallyforge::io::servers
