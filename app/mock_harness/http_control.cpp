// The mock control server serves one turn per process. Its whole state is
// three flags shared by every connection (a prompt was admitted, an
// interrupt was accepted, how many prompts came); each event stream follows
// those flags on its own by polling, so any number of streams see the same
// turn. Answers and events are fixed byte strings: the texts a client test
// compares are written as they stand, never re-serialized.
//
// Connections get a thread each. The threads are kept in a list that is
// never joined: the process only ever ends through end_process (flush, then
// _exit), from the main thread, a fault, or a timed exit, so no destructor
// runs under a live connection thread.
#include "app/mock_harness/http_control.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "app/mock_harness/http_faults.hpp"
#include "app/mock_harness/mock_io.hpp"
#include "app/mock_harness/probes.hpp"
#include "core/support/text/trim.hpp"

namespace tallyforge::app::mock_harness {

namespace {

using Fault = HttpFault;

constexpr std::size_t k_line_cap = 16384;
constexpr std::uint64_t k_body_cap = 1048576;
constexpr std::size_t k_read_buffer = 8192;

constexpr std::uint64_t k_exit_soon_ms = 1500;
constexpr std::uint64_t k_exit_later_ms = 3000;
// A server left broken waits to be stopped, but never past this.
constexpr std::uint64_t k_exit_broken_ms = 20000;
// slow-setup: how long the set-up takes; an interrupt or a deadline that
// comes as soon as the prompt shows falls well within it.
constexpr std::uint64_t k_setup_ms = 5000;
// slow-start: how long the server listens before it answers anything; a
// run's deadline of a few seconds strikes well within it.
constexpr std::uint64_t k_start_ms = 30000;
constexpr std::uint64_t k_flag_poll_ms = 25;
constexpr std::uint64_t k_stream_poll_ms = 50;

constexpr std::string_view k_bad_request =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view k_stream_head =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: keep-alive\r\n\r\n";
constexpr std::string_view k_malformed_stream_head =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 7\r\nContent-Length: "
    "9\r\n\r\ndata: {}\n";

constexpr std::string_view k_ok = "200 OK";
constexpr std::string_view k_no_content = "204 No Content";
constexpr std::string_view k_conflict = "409 Conflict";
constexpr std::string_view k_unavailable = "503 Service Unavailable";

constexpr std::string_view k_empty_object = "{}";
constexpr std::string_view k_no_provider_body = R"({"error":"no provider configured"})";
constexpr std::string_view k_model_unavailable_body = R"({"error":"model unavailable"})";
constexpr std::string_view k_aborted_body = R"({"error":"the turn was aborted"})";
constexpr std::string_view k_events_unavailable_body = R"({"error":"events unavailable"})";

// The server speaks two route sets over its one turn. The /api routes are
// the control protocol the mock was first written for: bodies wrapped in
// "data", a prompt answered with the sequence number it was admitted under
// (the first prompt of a redirected turn held until the interrupt aborts
// it), an interrupt answered 204. The /session routes are the ones
// `opencode run` shares, which the program's own client now drives: bodies
// as OpenCode writes them, a prompt taken at once (prompt_async), the
// interrupt (abort) answered `true`, the stopped turn going idle before a
// redirection. Tests of either client keep a server to talk to. A request
// is answered in its route's dialect, and an event stream speaks the
// dialect of the route that opened it.
struct Dialect {
  std::string_view session_body;
  std::string_view kind_only_body;
  std::string_view redirect;
  std::string_view interrupt_status;
  std::string_view interrupt_body;
  std::string_view idle_event;
  std::string_view admitted_event;
  std::string_view permission_event;
  std::string_view foreign_permission_event;
  std::string_view stopped_event;
  std::string_view slow_answer_event;
  std::string_view redirected_event;
  // The events below are OpenCode's alone; a dialect without one leaves it
  // empty and it is not sent. The first answer message opens, naming the
  // prompt it answers; a redirected turn's first answer is cut short; the
  // redirection is taken and its answer opens; a prompt the server could
  // not run (an interrupt broke its set-up) is reported right after idle.
  std::string_view answer_opened_event;
  std::string_view first_answer_event;
  std::string_view redirect_admitted_event;
  std::string_view redirect_opened_event;
  std::string_view setup_error_event;
  // A prompt is answered with its admitted sequence number; otherwise it is
  // taken with 204 and the answer says nothing about the turn.
  bool admits_prompts;
  // An interrupted turn that waits for a redirection first goes idle.
  bool idle_before_redirect;
};

constexpr Dialect k_api_dialect{
    .session_body = R"({"data":{"id":"ses_mock"}})",
    .kind_only_body = R"({"data":{"kind":"session"}})",
    .redirect =
        "HTTP/1.1 302 Found\r\nLocation: /v2/session/ses_mock/interrupt\r\nContent-Length: "
        "0\r\nConnection: close\r\n\r\n",
    .interrupt_status = k_no_content,
    .interrupt_body = "",
    .idle_event = R"({"type":"session.idle","data":{}})",
    .admitted_event = R"({"type":"session.next.prompt.admitted","data":{}})",
    .permission_event =
        R"({"type":"permission.requested","data":{"id":"per_1","sessionID":"ses_mock"}})",
    .foreign_permission_event =
        R"({"type":"permission.requested","data":{"id":"per_1","sessionID":"ses_intruder"}})",
    .stopped_event = R"({"type":"session.next.text.ended","data":{"text":"stopped"}})",
    .slow_answer_event =
        R"({"type":"session.next.text.ended","data":{"text":"slow controlled answer"}})",
    .redirected_event = R"({"type":"session.next.text.ended","data":{"text":"redirected"}})",
    .answer_opened_event = "",
    .first_answer_event = "",
    .redirect_admitted_event = R"({"type":"session.next.prompt.admitted","data":{}})",
    .redirect_opened_event = "",
    .setup_error_event = "",
    .admits_prompts = true,
    .idle_before_redirect = false,
};

constexpr Dialect k_session_dialect{
    .session_body = R"({"id":"ses_mock"})",
    .kind_only_body = R"({"kind":"session"})",
    .redirect =
        "HTTP/1.1 302 Found\r\nLocation: /v2/session/ses_mock/abort\r\nContent-Length: "
        "0\r\nConnection: close\r\n\r\n",
    .interrupt_status = k_ok,
    .interrupt_body = "true",
    .idle_event = R"({"type":"session.idle","properties":{}})",
    .admitted_event =
        R"({"type":"message.part.updated","properties":{"part":{"messageID":"msg_prompt_1","text":"prompt","type":"text"}}})",
    .permission_event =
        R"({"type":"permission.asked","properties":{"id":"per_1","sessionID":"ses_mock"}})",
    .foreign_permission_event =
        R"({"type":"permission.asked","properties":{"id":"per_1","sessionID":"ses_intruder"}})",
    .stopped_event =
        R"({"type":"message.part.updated","properties":{"part":{"messageID":"msg_answer_1","text":"stopped","time":{"end":2,"start":1},"type":"text"}}})",
    .slow_answer_event =
        R"({"type":"message.part.updated","properties":{"part":{"messageID":"msg_answer_1","text":"slow controlled answer","time":{"end":2,"start":1},"type":"text"}}})",
    .redirected_event =
        R"({"type":"message.part.updated","properties":{"part":{"messageID":"msg_answer_2","text":"redirected","time":{"end":2,"start":1},"type":"text"}}})",
    .answer_opened_event =
        R"({"type":"message.updated","properties":{"info":{"id":"msg_answer_1","parentID":"msg_prompt_1","role":"assistant"}}})",
    .first_answer_event =
        R"({"type":"message.part.updated","properties":{"part":{"messageID":"msg_answer_1","text":"first answer","time":{"end":2,"start":1},"type":"text"}}})",
    .redirect_admitted_event =
        R"({"type":"message.part.updated","properties":{"part":{"messageID":"msg_prompt_2","text":"prompt","type":"text"}}})",
    .redirect_opened_event =
        R"({"type":"message.updated","properties":{"info":{"id":"msg_answer_2","parentID":"msg_prompt_2","role":"assistant"}}})",
    .setup_error_event =
        R"({"type":"session.error","properties":{"error":{"data":{"message":"All fibers interrupted without error"},"name":"UnknownError"},"sessionID":"ses_mock"}})",
    .admits_prompts = false,
    .idle_before_redirect = true,
};

struct ControlState {
  int log_fd = -1;
  std::mutex log_mutex;
  std::atomic<bool> prompted{false};
  std::atomic<bool> interrupted{false};
  std::atomic<std::uint64_t> prompt_count{0};
  // slow-setup: the answer has opened; an interrupt before that breaks the
  // server, as one during OpenCode's set-up does.
  std::atomic<bool> answer_opened{false};
  std::atomic<bool> broken{false};
  Fault fault = Fault::none;
};

// Threads that are never joined; see the note at the top.
std::mutex g_threads_mutex;
std::vector<std::thread> g_threads;

// Starts `body` on a kept thread; false when the system refuses a thread.
template <class Body>
bool spawn_kept(Body body, std::string& error) {
  try {
    std::lock_guard lock(g_threads_mutex);
    g_threads.emplace_back(std::move(body));
    return true;
  } catch (const std::system_error& failure) {
    error = failure.what();
    return false;
  }
}

// A timed exit: after `ms`, flush and end the process with status 0.
void exit_after(std::uint64_t ms) {
  std::string error;
  if (!spawn_kept(
          [ms] {
            sleep_ms(ms);
            end_process(k_status_ok);
          },
          error)) {
    write_stderr("mock harness: failed to spawn thread: " + error + "\n");
  }
}
void exit_soon() { exit_after(k_exit_soon_ms); }
void exit_later() { exit_after(k_exit_later_ms); }
void exit_when_forgotten() { exit_after(k_exit_broken_ms); }

Fault read_fault() {
  const auto value = env_raw("MOCK_HTTP_CONTROL_FAULT");
  if (!value || value->empty() || !is_valid_utf8(*value)) {
    return Fault::none;
  }
  for (const HttpFaultName& entry : k_http_faults) {
    if (entry.name == *value) {
      return entry.fault;
    }
  }
  mock_fatal("MOCK_HTTP_CONTROL_FAULT names no fault: `" + *value + "`");
}

void append_launch_marker(const std::string& log_path, std::string_view text) {
  (void)append_file(log_path, "LAUNCHED " + std::string(text) + "\n");
}

std::size_t count_marker_lines(const std::string& log, std::string_view marker) {
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    const std::size_t next = end == std::string::npos ? log.size() : end + 1;
    if (end == std::string::npos) end = log.size();
    std::string_view line = std::string_view(log).substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == marker) ++count;
    at = next;
  }
  return count;
}

std::uint16_t read_port(const Args& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--port") continue;
    const std::string& value = args[i + 1];
    const auto port = parse_u32(value);
    if (!port || *port == 0 || *port > 65535) {
      mock_fatal("`--port " + value + "` is not a dialable port");
    }
    return static_cast<std::uint16_t>(*port);
  }
  mock_fatal("the control server was launched with no --port");
}

int bind_listener(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    mock_abort("the mock control server could not bind its port", error_text(errno));
  }
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 128) != 0) {
    mock_abort("the mock control server could not bind its port", error_text(errno));
  }
  return fd;
}

[[noreturn]] void serve_silently(int listener) {
  if (::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK) != 0) {
    mock_abort("the mock control server could not poll its listener", error_text(errno));
  }
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto last_activity = start;
  for (;;) {
    const auto now = Clock::now();
    if (std::chrono::duration_cast<std::chrono::seconds>(now - start).count() > 29) {
      end_process(k_status_ok);
    }
    if (now - last_activity >= std::chrono::milliseconds(k_exit_soon_ms)) {
      end_process(k_status_ok);
    }
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      last_activity = Clock::now();
    } else {
      sleep_ms(25);
    }
  }
}

// Reads lines of at most k_line_cap bytes through an 8 KiB buffer.
class CappedReader {
 public:
  explicit CappedReader(int fd) : m_fd(fd) {}

  enum class Status : std::uint8_t { line, end, error, too_long };

  Status read_line(std::string& line) {
    line.clear();
    while (line.size() < k_line_cap) {
      if (m_at == m_buffer.size()) {
        if (!fill()) {
          if (m_failed) return Status::error;
          break;
        }
      }
      const char c = m_buffer[m_at++];
      line.push_back(c);
      if (c == '\n') break;
    }
    if (line.empty()) return Status::end;
    if (!is_valid_utf8(line)) return Status::error;
    if (line.size() == k_line_cap && line.back() != '\n') return Status::too_long;
    return Status::line;
  }

  // Exactly `length` bytes; missing bytes stay zero.
  std::string read_exact(std::size_t length) {
    std::string out(length, '\0');
    std::size_t have = 0;
    while (have < length) {
      if (m_at == m_buffer.size() && !fill()) break;
      const std::size_t take = std::min(length - have, m_buffer.size() - m_at);
      std::memcpy(out.data() + have, m_buffer.data() + m_at, take);
      m_at += take;
      have += take;
    }
    return out;
  }

 private:
  bool fill() {
    m_buffer.resize(k_read_buffer);
    for (;;) {
      const ssize_t got = ::read(m_fd, m_buffer.data(), m_buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        m_failed = got < 0;
        m_buffer.clear();
        m_at = 0;
        return false;
      }
      m_buffer.resize(static_cast<std::size_t>(got));
      m_at = 0;
      return true;
    }
  }

  int m_fd;
  std::string m_buffer;
  std::size_t m_at = 0;
  bool m_failed = false;
};

std::optional<std::uint64_t> parse_body_length(std::string_view value) {
  const auto parsed = parse_u64(value);
  if (!parsed || *parsed > k_body_cap) return std::nullopt;
  return *parsed;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void write_json_response(int fd, std::string_view status, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out.append(status).append("\r\nContent-Type: application/json\r\nContent-Length: ");
  out.append(std::to_string(body.size())).append("\r\nConnection: close\r\n\r\n").append(body);
  (void)write_all(fd, out);
}

void write_sse_event(int fd, std::string_view event) {
  (void)write_all(fd, "data: " + std::string(event) + "\n\n");
}

void append_log(ControlState& state, std::string_view text) {
  std::lock_guard lock(state.log_mutex);
  (void)write_all(state.log_fd, text);
}

// A scripted refusal: 503 with `body`, and the process ends soon after.
void refuse(int fd, std::string_view body) {
  write_json_response(fd, k_unavailable, body);
  exit_soon();
}

void session_route(int fd, const ControlState& state, const Dialect& dialect) {
  if (state.fault == Fault::no_session_id) {
    write_json_response(fd, k_ok, dialect.kind_only_body);
    exit_soon();
  } else if (state.fault == Fault::refuse_session) {
    refuse(fd, k_no_provider_body);
  } else {
    write_json_response(fd, k_ok, dialect.session_body);
  }
}

// A stored session is always there: it answers with the id asked for.
void lookup_route(int fd, std::string_view line) {
  std::string_view id = line.substr(std::string_view("GET /session/").size());
  id = id.substr(0, std::min(id.find('?'), id.find(' ')));
  write_json_response(fd, k_ok, "{\"id\":\"" + std::string(id) + "\"}");
}

void wait_for(const std::atomic<bool>& flag) {
  while (!flag.load()) sleep_ms(k_flag_poll_ms);
}

// The turn a prompt starts shows on the event streams, whatever the answer.
void prompt_route(int fd, ControlState& state, const Dialect& dialect) {
  if (state.fault == Fault::refuse_prompt) {
    refuse(fd, k_model_unavailable_body);
    return;
  }
  if (state.fault == Fault::hang_prompt) {
    exit_later();
    sleep_ms(120000);
    return;
  }
  const bool first = state.prompt_count.fetch_add(1) == 0;
  if (!first && state.fault == Fault::refuse_redirect) {
    refuse(fd, k_model_unavailable_body);
    return;
  }
  state.prompted.exchange(true);
  if (!dialect.admits_prompts) {
    write_json_response(fd, k_no_content, "");
    return;
  }
  const bool redirecting =
      state.fault == Fault::redirected_turn || state.fault == Fault::refuse_redirect;
  if (first && redirecting) {
    wait_for(state.interrupted);
    write_json_response(fd, k_conflict, k_aborted_body);
    return;
  }
  write_json_response(
      fd, k_ok,
      !first && redirecting ? R"({"data":{"admittedSeq":2}})" : R"({"data":{"admittedSeq":1}})");
}

void interrupt_route(int fd, ControlState& state, const Dialect& dialect) {
  if (state.fault == Fault::redirect_interrupt) {
    (void)write_all(fd, dialect.redirect);
    exit_soon();
    return;
  }
  if (state.fault == Fault::slow_setup && !state.answer_opened.load()) state.broken.store(true);
  state.interrupted.exchange(true);
  write_json_response(fd, dialect.interrupt_status, dialect.interrupt_body);
  if (state.fault != Fault::redirected_turn && state.fault != Fault::refuse_redirect &&
      state.fault != Fault::slow_setup && state.fault != Fault::lost_redirect &&
      state.fault != Fault::close_after_interrupt) {
    exit_soon();
  }
}

void permission_route(int fd, ControlState& state) {
  std::lock_guard lock(state.log_mutex);
  (void)write_all(state.log_fd, "PERMISSION_ANSWERED\n");
  write_json_response(fd, k_ok, k_empty_object);
}

// One of the events only one dialect has: the other leaves it empty, and
// nothing is sent.
void write_dialect_event(int fd, std::string_view event) {
  if (!event.empty()) write_sse_event(fd, event);
}

void event_route(int fd, ControlState& state, const Dialect& dialect) {
  if (state.fault == Fault::refuse_events) {
    refuse(fd, k_events_unavailable_body);
    return;
  }
  if (state.fault == Fault::unreadable_events) {
    (void)write_all(fd, k_malformed_stream_head);
    exit_soon();
    return;
  }
  (void)write_all(fd, k_stream_head);
  write_sse_event(fd, dialect.idle_event);
  bool announced = false;
  for (;;) {
    if (state.prompted.load() && !announced) {
      write_sse_event(fd, dialect.admitted_event);
      if (state.fault == Fault::idle_without_answer) {
        write_sse_event(fd, dialect.idle_event);
        write_dialect_event(fd, dialect.setup_error_event);
        exit_when_forgotten();
        return;
      }
      if (state.fault == Fault::slow_setup) {
        // The set-up takes a while, or lasts until a test opens the gate; an
        // interrupt may come during it.
        if (env_is_set("MOCK_INTERRUPT_GATE")) {
          mock_wait_for_interrupt_gate();
        } else {
          for (std::uint64_t waited = 0; waited < k_setup_ms && !state.interrupted.load();
               waited += k_flag_poll_ms) {
            sleep_ms(k_flag_poll_ms);
          }
        }
        if (state.broken.load()) {
          write_sse_event(fd, dialect.idle_event);
          while (state.prompt_count.load() < 2) sleep_ms(k_flag_poll_ms);
          write_sse_event(fd, dialect.redirect_admitted_event);
          write_sse_event(fd, dialect.idle_event);
          write_dialect_event(fd, dialect.setup_error_event);
          exit_when_forgotten();
          return;
        }
        append_log(state, "ANSWER_OPENED\n");
        state.answer_opened.store(true);
      }
      write_dialect_event(fd, dialect.answer_opened_event);
      if (state.fault == Fault::foreign_permission) {
        write_sse_event(fd, dialect.foreign_permission_event);
        sleep_ms(400);
        write_sse_event(fd, dialect.idle_event);
        exit_soon();
        return;
      }
      if (state.fault == Fault::close_stream) {
        exit_soon();
        return;
      }
      write_sse_event(fd, dialect.permission_event);
      // The first answer arrives just as the interrupt does.
      if (state.fault == Fault::redirected_turn || state.fault == Fault::close_after_interrupt)
        write_dialect_event(fd, dialect.first_answer_event);
      announced = true;
      if (state.fault == Fault::slow_turn) {
        sleep_ms(k_exit_soon_ms);
        write_sse_event(fd, dialect.slow_answer_event);
        write_sse_event(fd, dialect.idle_event);
        exit_soon();
        return;
      }
    }
    if (state.interrupted.load()) {
      mock_wait_for_interrupt_gate();
      // The stream ends with the interrupt served, before the stopped turn
      // goes idle: a redirection it took is never asked for.
      if (state.fault == Fault::close_after_interrupt) {
        exit_when_forgotten();
        return;
      }
      const bool redirecting =
          state.fault == Fault::redirected_turn || state.fault == Fault::refuse_redirect ||
          state.fault == Fault::slow_setup || state.fault == Fault::lost_redirect;
      if (redirecting && dialect.idle_before_redirect) {
        write_sse_event(fd, dialect.idle_event);
      }
      if (state.fault == Fault::refuse_redirect) {
        sleep_ms(30000);
        return;
      }
      if (state.fault == Fault::redirected_turn || state.fault == Fault::slow_setup) {
        while (state.prompt_count.load() < 2) sleep_ms(k_flag_poll_ms);
        write_sse_event(fd, dialect.redirect_admitted_event);
        write_dialect_event(fd, dialect.redirect_opened_event);
        write_sse_event(fd, dialect.redirected_event);
        write_sse_event(fd, dialect.idle_event);
        exit_soon();
        return;
      }
      // The redirection is taken, then never runs.
      if (state.fault == Fault::lost_redirect) {
        while (state.prompt_count.load() < 2) sleep_ms(k_flag_poll_ms);
        write_sse_event(fd, dialect.redirect_admitted_event);
        write_sse_event(fd, dialect.idle_event);
        exit_when_forgotten();
        return;
      }
      write_sse_event(fd, dialect.stopped_event);
      write_sse_event(fd, dialect.idle_event);
      return;
    }
    sleep_ms(k_stream_poll_ms);
  }
}

// First match wins; any other request (a readiness probe, another method or
// path) gets "{}".
void route(int fd, std::string_view line, ControlState& state) {
  const auto has = [line](std::string_view word) {
    return line.find(word) != std::string_view::npos;
  };
  const bool api_session = line.starts_with("POST /api/session/");
  const bool session = line.starts_with("POST /session/");
  if (line.starts_with("GET /api/event")) {
    event_route(fd, state, k_api_dialect);
  } else if (api_session && has("/interrupt")) {
    interrupt_route(fd, state, k_api_dialect);
  } else if (api_session && has("/prompt")) {
    prompt_route(fd, state, k_api_dialect);
  } else if (api_session && has("/permission/")) {
    permission_route(fd, state);
  } else if (line.starts_with("POST /api/session")) {
    session_route(fd, state, k_api_dialect);
  } else if (line.starts_with("GET /event")) {
    event_route(fd, state, k_session_dialect);
  } else if (session && has("/abort")) {
    interrupt_route(fd, state, k_session_dialect);
  } else if (session && has("/prompt_async")) {
    prompt_route(fd, state, k_session_dialect);
  } else if (line.starts_with("POST /permission/")) {
    permission_route(fd, state);
  } else if (line.starts_with("GET /session/")) {
    lookup_route(fd, line);
  } else if (line.starts_with("POST /session")) {
    session_route(fd, state, k_session_dialect);
  } else {
    write_json_response(fd, k_ok, k_empty_object);
  }
}

void serve_connection(int connection, ControlState& state) {
  const int reader_fd = ::fcntl(connection, F_DUPFD_CLOEXEC, 0);
  if (reader_fd < 0) {
    write_stderr("mock harness: clone: " + error_text(errno) + "\n");
    ::close(connection);
    return;
  }
  CappedReader reader(reader_fd);
  const auto finish = [&] {
    ::close(reader_fd);
    ::close(connection);
  };

  std::string request_line;
  switch (reader.read_line(request_line)) {
    case CappedReader::Status::too_long:
      (void)write_all(connection, k_bad_request);
      return finish();
    case CappedReader::Status::end:
    case CappedReader::Status::error:
      return finish();
    case CappedReader::Status::line:
      break;
  }
  std::uint64_t body_length = 0;
  std::string header;
  for (;;) {
    const auto status = reader.read_line(header);
    if (status == CappedReader::Status::too_long) {
      (void)write_all(connection, k_bad_request);
      return finish();
    }
    if (status != CappedReader::Status::line || header == "\r\n") break;
    const std::string lower = ascii_lower(header);
    if (lower.starts_with("content-length:")) {
      const auto length =
          parse_body_length(support::trim_white_space(std::string_view(header).substr(15)));
      if (!length) {
        (void)write_all(connection, k_bad_request);
        return finish();
      }
      body_length = *length;
    }
  }
  const std::string body = reader.read_exact(static_cast<std::size_t>(body_length));
  const std::string_view line = support::trim_white_space(request_line);
  append_log(state, std::string(line) + " " + lossy_utf8(body) + "\n");
  route(connection, line, state);
  finish();
}

}  // namespace

void mock_http_control_server(const std::string& log_path, const Args& args) {
  Fault fault = read_fault();
  if (fault == Fault::never_ready) {
    append_launch_marker(log_path, "never-ready");
    end_process(k_status_ok);
  }
  if (fault == Fault::first_candidate_dies) {
    const std::string log = read_file(log_path).value_or("");
    if (count_marker_lines(log, "LAUNCHED first-candidate-dies") < 2) {
      append_launch_marker(log_path, "first-candidate-dies");
      end_process(k_status_ok);
    }
    fault = Fault::none;
  }
  if (fault == Fault::lose_port) {
    const auto log = read_file(log_path);
    if (!log || log->find("LAUNCHED lose-port") == std::string::npos) {
      append_launch_marker(log_path, "lose-port");
      end_process(k_status_scripted_failure);
    }
    fault = Fault::none;
  }
  const std::uint16_t port = read_port(args);
  const int listener = bind_listener(port);
  if (fault == Fault::silent_server) {
    append_launch_marker(log_path, "silent-server");
    serve_silently(listener);
  }
  // Listening, so a connection is taken in by the system and waits for an
  // answer, as a server still starting up keeps it waiting.
  if (fault == Fault::slow_start) {
    append_launch_marker(log_path, "slow-start");
    sleep_ms(k_start_ms);
  }

  ControlState state;
  state.fault = fault;
  state.log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (state.log_fd < 0) {
    mock_abort("the mock control server could not open its log", error_text(errno));
  }
  for (;;) {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::string error;
    if (!spawn_kept([connection, &state] { serve_connection(connection, state); }, error)) {
      mock_abort("failed to spawn thread", error);
    }
  }
}

}  // namespace tallyforge::app::mock_harness
