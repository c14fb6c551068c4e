// Head parsing reads the head as a whole after each receive (the 64 KiB head
// limit bounds the cost) and matches header names case-insensitively by
// lower-casing the head once. Only two headers matter: Transfer-Encoding
// (is the last coding "chunked"?) and Content-Length (one value, no larger
// than a reader will hold). A head that declares both is refused rather than
// guessed at, since the two readings of such a body differ.
//
// The chunk decoder keeps undecoded bytes in `m_pending` and remembers where
// its search for the next CR LF stopped, so a body arriving one byte per
// receive is not rescanned from its start each time.
#include "core/domain/servers/http_wire.hpp"

#include <charconv>
#include <utility>

#include "core/support/text/trim.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::domain::servers {

namespace {

constexpr std::string_view k_crlf = "\r\n";

// Takes the six ASCII whitespace characters by value, so the answer does not depend on the locale
// as std::isspace would.
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Replaces one byte by one byte and touches only A to Z, so multi-byte characters pass through
// unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// Digits in `base` with one optional leading "+"; nothing on an empty text,
// a sign alone, any other character or an overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, int base) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  // from_chars reads no "+" and no "0x", and takes a minus sign only for signed types, so "-5" and
  // "+-5" both fail. Requiring the end pointer to reach the end of the text also rejects a valid
  // start such as "12a".
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

bool is_status_line(std::string_view line, std::uint16_t& status) {
  std::string_view words[2];
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < line.size() && count < 2) {
    while (at < line.size() && is_ascii_space(line[at])) {
      ++at;
    }
    const std::size_t start = at;
    while (at < line.size() && !is_ascii_space(line[at])) {
      ++at;
    }
    if (at > start) {
      words[count++] = line.substr(start, at - start);
    }
  }
  if (count < 2 || words[0].size() < 5 || !words[0].starts_with("HTTP/") || words[1].size() != 3) {
    return false;
  }
  unsigned value = 0;
  for (const char c : words[1]) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 100 || value > 599) {
    return false;
  }
  status = static_cast<std::uint16_t>(value);
  return true;
}

ResponseHeadError head_error(ResponseHeadError::Kind kind, std::string text) {
  return ResponseHeadError{kind, std::move(text)};
}

// Transfer-Encoding: is the last non-empty coding "chunked"?
bool last_coding_is_chunked(std::string_view value) {
  std::size_t end = value.size();
  for (;;) {
    const std::size_t comma = value.substr(0, end).rfind(',');
    const std::size_t start = comma == std::string_view::npos ? 0 : comma + 1;
    const std::string_view item = support::trim_white_space(value.substr(start, end - start));
    if (!item.empty()) {
      return item == "chunked";
    }
    if (comma == std::string_view::npos) {
      return false;
    }
    end = comma;
  }
}

}  // namespace

std::string host_header(const ControlAddress& address) {
  if (address.kind == ControlAddress::Kind::unix_socket) {
    return "localhost";
  }
  return "127.0.0.1:" + std::to_string(address.port);
}

std::string_view method_text(HttpMethod method) {
  return method == HttpMethod::get ? "GET" : "POST";
}

std::string fmt_http_status(std::uint16_t status) { return std::to_string(status); }

// An absent body is sent as an empty one, so a GET without a body still carries "Content-Length:
// 0". The path is copied in unchanged and must already have the form a request line needs.
std::string request_bytes(const HttpRequestSpec& request, const ControlAddress& address) {
  const std::string_view body = request.body ? std::string_view(*request.body) : "";
  std::string out;
  out.append(method_text(request.method)).append(" ").append(request.path).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(host_header(address)).append(k_crlf);
  out.append("Accept: text/event-stream, application/json\r\n");
  out.append("Content-Type: application/json\r\n");
  out.append("Content-Length: ").append(std::to_string(body.size())).append(k_crlf);
  out.append("Connection: close\r\n\r\n");
  out.append(body);
  return out;
}

HeadParse parse_response_head(std::string_view bytes) {
  if (bytes.size() < 4) {
    return HeadIncomplete{};
  }
  const std::size_t blank = bytes.find("\r\n\r\n");
  if (blank == std::string_view::npos) {
    // 65536 bytes without an empty line still ask for more; the 65537th makes it an error.
    if (bytes.size() < k_head_limit + 1) {
      return HeadIncomplete{};
    }
    return head_error(
        ResponseHeadError::Kind::head_too_long,
        "no blank line ended its head within " + std::to_string(k_head_limit) + " bytes");
  }
  // Counted in received bytes, not in the decoded text, whose length may differ.
  // EventStreamDecoder::feed cuts its raw buffer at this position to find the body.
  const std::size_t head_length = blank + 4;
  const std::string head = support::decode_lossy(bytes.substr(0, head_length));

  // Taken from the head before lower-casing, because is_status_line compares with upper-case
  // "HTTP/".
  std::string_view first_line = std::string_view(head).substr(0, head.find('\n'));
  if (first_line.ends_with('\r')) {
    first_line.remove_suffix(1);
  }
  std::uint16_t status = 0;
  if (!is_status_line(first_line, status)) {
    return head_error(ResponseHeadError::Kind::no_status_line,
                      "its first line is not an HTTP status line");
  }

  const std::string lower = ascii_lower(head);
  bool chunked = false;
  std::optional<std::uint64_t> length;
  std::size_t at = 0;
  // Goes through every line, the status line and the closing empty line included; those match
  // neither header name and fall through.
  while (at < lower.size()) {
    std::size_t end = lower.find('\n', at);
    const std::size_t next = end == std::string::npos ? lower.size() : end + 1;
    if (end == std::string::npos) {
      end = lower.size();
    }
    std::string_view line = std::string_view(lower).substr(at, end - at);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    at = next;
    // Once one Transfer-Encoding line has ended in chunked, a later one cannot undo it. The
    // offsets 18 and 15 are the lengths of the two names with their colons.
    if (!chunked && line.starts_with("transfer-encoding:")) {
      chunked = last_coding_is_chunked(line.substr(18));
    } else if (line.starts_with("content-length:")) {
      const std::string_view value = support::trim_white_space(line.substr(15));
      const auto parsed = parse_unsigned(value, 10);
      if (!parsed) {
        return head_error(ResponseHeadError::Kind::unusable_content_length,
                          "it declared a Content-Length no reader can frame a body from (`" +
                              std::string(value) + "`)");
      }
      // Repeating the same value is accepted: 5 and 5 pass, 5 and 6 do not.
      if (length && *length != *parsed) {
        return head_error(ResponseHeadError::Kind::conflicting_content_length,
                          "it declared two different Content-Length values (" +
                              std::to_string(*length) + " and " + std::to_string(*parsed) + ")");
      }
      if (*parsed > k_body_limit) {
        return head_error(ResponseHeadError::Kind::body_too_large,
                          "it declared a " + std::to_string(*parsed) + "-byte body, past the " +
                              std::to_string(k_body_limit) + " bytes a reader will hold");
      }
      length = *parsed;
    }
  }
  // Has to wait until all lines are read, since the two headers may come in either order. An
  // unusable, conflicting or too large Content-Length has already returned its own error by now,
  // even in a chunked response.
  if (chunked && length) {
    return head_error(ResponseHeadError::Kind::chunked_and_content_length,
                      "it declared both Transfer-Encoding: chunked and Content-Length");
  }
  // With neither header the framing keeps its default, until_close.
  ResponseHead result;
  result.head_length = head_length;
  result.status = status;
  if (chunked) {
    result.framing = BodyFraming::chunked;
  } else if (length) {
    result.framing = BodyFraming::content_length;
    result.content_length = *length;
  }
  return result;
}

// Appends the new bytes, then takes out as many whole chunks as are there. A chunk's data is
// returned only once all of it has arrived; until then its size line and data stay in `m_pending`.
std::string ChunkDecoder::decode(std::string_view bytes) {
  std::string out;
  if (m_broken || m_overflowed || m_finished) {
    return out;
  }
  m_pending.append(bytes);
  // Measured before decoding, so it counts the undecoded rest plus everything this call added. The
  // buffer can be freed because the flag stops all later decoding.
  if (m_pending.size() >= k_body_limit + 1) {
    m_pending.clear();
    m_pending.shrink_to_fit();
    m_overflowed = true;
    return out;
  }
  for (;;) {
    // Drops any run of CR and LF characters before a size line, which includes the pair that
    // closes the previous chunk's data. Doing it on each pass also covers a pair that arrives in a
    // later receive.
    const std::size_t skip = m_pending.find_first_not_of(k_crlf);
    const std::size_t removed = skip == std::string::npos ? m_pending.size() : skip;
    m_pending.erase(0, removed);
    // The erase moved the text to the left, so the remembered position moves with it, down to 0 at
    // the least.
    m_scan_from = m_scan_from > removed ? m_scan_from - removed : 0;

    const std::size_t line_end = m_pending.find(k_crlf, m_scan_from);
    if (line_end == std::string::npos) {
      // Steps back one byte, since a CR may be last with its LF still to come: after "1a\r" the
      // search resumes at 2 and finds the pair once "\n" is appended.
      m_scan_from = m_pending.empty() ? 0 : m_pending.size() - 1;
      return out;
    }
    std::string line = support::decode_lossy(std::string_view(m_pending).substr(0, line_end));
    // Chunk extensions are ignored: "1a;name=x" is read as 1a, which is 26 bytes.
    if (const std::size_t semicolon = line.find(';'); semicolon != std::string::npos) {
      line.resize(semicolon);
    }
    const auto size = parse_unsigned(support::trim_white_space(line), 16);
    if (!size) {
      // Returns nothing, so chunks decoded earlier in this same call are dropped as well.
      m_broken = true;
      return {};
    }
    // The zero chunk ends the body; trailer lines after it are not read, and later calls return at
    // once.
    if (*size == 0) {
      m_finished = true;
      return out;
    }
    const std::size_t data_start = line_end + 2;
    // Compares with what is left rather than adding `data_start` to the size, a sum that could
    // wrap for a size near 2^64. The subtraction cannot wrap, as the CR LF found lies inside the
    // buffer. On return the size line stays and is parsed again next time.
    if (*size > m_pending.size() - data_start) {
      return out;
    }
    const auto data_size = static_cast<std::size_t>(*size);
    out.append(m_pending, data_start, data_size);
    // For "5\r\nhello\r\n" this removes 3 + 5 bytes and leaves the closing "\r\n" to the next
    // pass.
    m_pending.erase(0, data_start + data_size);
    m_scan_from = 0;
  }
}

// Collects bytes until the head is complete, then hands whatever followed it, and each later
// receive, to feed_body.
EventStreamDecoder::FeedResult EventStreamDecoder::feed(std::string_view bytes) {
  if (m_head_done) {
    return feed_body(bytes);
  }
  m_head.append(bytes);
  HeadParse parsed = parse_response_head(m_head);
  if (std::holds_alternative<HeadIncomplete>(parsed)) {
    return NeedMore{};
  }
  if (auto* error = std::get_if<ResponseHeadError>(&parsed)) {
    return Failed{EventStreamError{EventStreamError::Kind::head, std::move(error->text)}};
  }
  const auto& head = std::get<ResponseHead>(parsed);
  // Anything outside 200 to 299 is refused, including 1xx answers and redirects, before any body
  // byte is looked at.
  if (head.status < 200 || head.status > 299) {
    return Refused{head.status};
  }
  m_head_done = true;
  m_framing = head.framing;
  // Copied out first because `m_head` is emptied before the body bytes are used.
  const std::string rest = m_head.substr(head.head_length);
  m_head.clear();
  m_head.shrink_to_fit();
  return feed_body(rest);
}

EventStreamDecoder::FeedResult EventStreamDecoder::feed_body(std::string_view bytes) {
  if (m_framing == BodyFraming::chunked) {
    m_line_buffer.append(m_chunks.decode(bytes));
  } else {
    m_line_buffer.append(bytes);
  }
  // Checked before whole lines are taken out, so the size includes an earlier unfinished line and
  // all the bytes just added.
  if (m_line_buffer.size() >= k_event_limit + 1) {
    m_line_buffer.clear();
    m_line_buffer.shrink_to_fit();
    m_line_overflowed = true;
  }
  if (!m_line_overflowed) {
    std::size_t start = 0;
    // Only moves `start` forward; the single erase after the loop spares shifting the buffer for
    // each line. An unfinished last line stays for the next call.
    for (std::size_t end = m_line_buffer.find('\n'); end != std::string::npos;
         end = m_line_buffer.find('\n', start)) {
      const std::string line =
          support::decode_lossy(std::string_view(m_line_buffer).substr(start, end - start));
      start = end + 1;
      const std::string_view trimmed = support::trim_white_space(line);
      // Each data line with content becomes a payload of its own, so "data: a" followed by "data:
      // b" gives two. Other fields, comments and empty lines are dropped.
      if (trimmed.size() >= 5 && trimmed.starts_with("data:")) {
        const std::string_view data = support::trim_white_space(trimmed.substr(5));
        if (!data.empty()) {
          m_payloads.emplace_back(data);
        }
      }
    }
    m_line_buffer.erase(0, start);
  }
  // A failure does not clear `m_payloads`, so payloads queued by earlier calls can still be taken.
  if (m_chunks.broken()) {
    return Failed{
        EventStreamError{EventStreamError::Kind::broken_chunks, std::string(k_broken_chunks_text)}};
  }
  if (m_chunks.overflowed() || m_line_overflowed) {
    return Failed{EventStreamError{EventStreamError::Kind::event_too_large,
                                   "one event passed the " + std::to_string(k_event_limit) +
                                       " bytes a reader will hold without ending"}};
  }
  return NeedMore{};
}

std::string EventStreamDecoder::take_payload() {
  // Moved out before pop_front destroys the element; calling front on an empty deque is undefined.
  std::string payload = std::move(m_payloads.front());
  m_payloads.pop_front();
  return payload;
}

}  // namespace tallyforge::domain::servers
