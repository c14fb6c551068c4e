// The byte-level half of the loopback HTTP/1.1 client: request bytes,
// response-head parsing, the chunked-body decoder and the decoder of a
// server-sent event stream. Everything here works on bytes handed in by the
// caller; core/io/servers/http_client does the sockets.
//
// The control servers we talk to (OpenCode on a loopback port, Crush on a
// unix socket) are untrusted: every buffer has a fixed limit and every
// malformed answer becomes an error value with a fixed text. No keep-alive,
// no redirects, no compression: one request per connection.
//
// Pure and thread-compatible: the decoders are single-threaded objects,
// distinct objects are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tallyforge::domain::servers {

// Limits, in bytes.
inline constexpr std::size_t k_receive_buffer = 8192;
inline constexpr std::size_t k_head_limit = 65536;
inline constexpr std::size_t k_body_limit = 8388608;
inline constexpr std::size_t k_event_limit = 8388608;

// Where a control server listens: a TCP port on 127.0.0.1, or a unix socket.
struct ControlAddress {
  enum class Kind : std::uint8_t { tcp, unix_socket };
  Kind kind = Kind::tcp;
  std::uint16_t port = 0;
  std::string path;

  static ControlAddress tcp(std::uint16_t port) { return {Kind::tcp, port, {}}; }
  static ControlAddress unix_socket(std::string path) {
    return {Kind::unix_socket, 0, std::move(path)};
  }
};

// The Host header's value: "127.0.0.1:{port}" or "localhost".
std::string host_header(const ControlAddress& address);

enum class HttpMethod : std::uint8_t { get, post };
std::string_view method_text(HttpMethod method);

// One request: the target path (with any query), an optional compact JSON
// body, and the method.
struct HttpRequestSpec {
  std::string path;
  std::optional<std::string> body;
  HttpMethod method = HttpMethod::get;
};

// The request as sent: the six fixed head lines, the empty line, the body.
std::string request_bytes(const HttpRequestSpec& request, const ControlAddress& address);

// A status is shown as its decimal number.
std::string fmt_http_status(std::uint16_t status);

enum class BodyFraming : std::uint8_t { chunked, content_length, until_close };

struct ResponseHead {
  BodyFraming framing = BodyFraming::until_close;
  std::uint64_t content_length = 0;  // meaningful for content_length framing
  std::size_t head_length = 0;       // bytes up to and including the empty line
  std::uint16_t status = 0;
};

// Why a head cannot be used; `text` is the rendered reason.
struct ResponseHeadError {
  enum class Kind : std::uint8_t {
    no_status_line,
    unusable_content_length,
    conflicting_content_length,
    chunked_and_content_length,
    body_too_large,
    head_too_long,
  };
  Kind kind;
  std::string text;
};

struct HeadIncomplete {};
using HeadParse = std::variant<HeadIncomplete, ResponseHead, ResponseHeadError>;

// Parses the head from all bytes received so far.
HeadParse parse_response_head(std::string_view bytes);

// Decodes a chunked body across receives. Once broken, finished or
// overflowed it stays so and decodes nothing more.
class ChunkDecoder {
 public:
  // Feeds received body bytes; returns the data bytes they complete.
  std::string decode(std::string_view bytes);

  bool broken() const noexcept { return m_broken; }
  bool finished() const noexcept { return m_finished; }
  bool overflowed() const noexcept { return m_overflowed; }

 private:
  std::string m_pending;
  std::size_t m_scan_from = 0;
  bool m_broken = false;
  bool m_finished = false;
  bool m_overflowed = false;
};

struct EventStreamError {
  enum class Kind : std::uint8_t { head, broken_chunks, event_too_large };
  Kind kind;
  std::string text;
};

inline constexpr std::string_view k_broken_chunks_text =
    "it declared Transfer-Encoding: chunked and then sent something that is not chunk framing";

// The decoding half of an event-stream response: fed the bytes of each
// receive, it parses the head, undoes chunking and collects the payloads of
// "data:" lines. Lines are kept as raw bytes until their line feed arrives
// and only then decoded, so a character split across receives stays whole.
class EventStreamDecoder {
 public:
  struct NeedMore {};
  struct Refused {
    std::uint16_t status;
  };
  struct Failed {
    EventStreamError error;
  };
  // After feed: more bytes are needed (or payloads are ready), the response
  // status is not 2xx, or the stream cannot be read.
  using FeedResult = std::variant<NeedMore, Refused, Failed>;

  FeedResult feed(std::string_view bytes);

  bool has_payload() const noexcept { return !m_payloads.empty(); }
  // The oldest payload not yet taken; requires has_payload().
  std::string take_payload();

 private:
  FeedResult feed_body(std::string_view bytes);

  std::string m_head;
  bool m_head_done = false;
  BodyFraming m_framing = BodyFraming::until_close;
  ChunkDecoder m_chunks;
  std::string m_line_buffer;
  bool m_line_overflowed = false;
  std::deque<std::string> m_payloads;
};

}  // namespace tallyforge::domain::servers
