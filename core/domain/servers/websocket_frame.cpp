// WebSocket framing. The client decoder examines a frame in a fixed order
// (reserved bits, opcode, mask bit, control-frame shape, then the extended
// length) and only then waits for the payload, so a server that announces an
// absurd frame is refused as soon as its first bytes arrive rather than after
// we have buffered 64 MiB of it. Consumed bytes are dropped from the front of
// the buffer lazily, when they make up at least half of it, so a burst of
// small frames costs one move instead of one per frame.
#include "core/domain/servers/websocket_frame.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "core/support/base64.hpp"
#include "core/support/sha1.hpp"
#include "core/support/text/trim.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::domain::servers {

namespace {

// Fixed by the WebSocket standard, RFC 6455. Both ends must hash the same text, or the accept
// check fails.
constexpr std::string_view k_accept_guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The status line: up to the first LF, one CR before it removed.
std::string_view status_line(std::string_view head) {
  // Without an LF, find returns npos and substr takes the whole head as the line.
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The second whitespace-separated word of the status line, when a first
// one exists.
std::optional<std::string_view> status_code(std::string_view line) {
  // "HTTP/1.1 101 Switching Protocols" yields "101". A line with fewer than two words has no code,
  // which the upgrade check treats as a refusal.
  std::array<std::string_view, 2> words;
  std::size_t found = 0;
  std::size_t at = 0;
  while (found < words.size()) {
    while (at < line.size() && is_ascii_space(line[at])) ++at;
    if (at == line.size()) break;
    const std::size_t start = at;
    while (at < line.size() && !is_ascii_space(line[at])) ++at;
    words[found++] = line.substr(start, at - start);
  }
  if (found < 2) return std::nullopt;
  return words[1];
}

// The header may list several options. In "keep-alive, Upgrade" the first part fails, the prefix
// up to the comma is dropped, and the trimmed rest matches.
bool connection_has_upgrade(std::string_view value) {
  while (true) {
    const std::size_t comma = value.find(',');
    if (equals_ignoring_ascii_case(support::trim_white_space(value.substr(0, comma)), "upgrade")) {
      return true;
    }
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

std::uint64_t read_big_endian(std::string_view bytes) {
  std::uint64_t value = 0;
  // The cast to unsigned keeps a byte such as 0x80 from being sign-extended over the bits already
  // read. The bytes 0x01 0x00 give 256.
  for (const char byte : bytes) value = (value << 8) | static_cast<std::uint8_t>(byte);
  return value;
}

void append_big_endian(std::string& out, std::uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

// Where the payload starts and how long it is, for a frame at the start of
// `bytes`; nothing while the head is incomplete.
struct HeadSize {
  std::size_t head_length = 0;
  std::uint64_t payload_length = 0;
};

// The low seven bits of the second byte are the length itself up to 125; 126 and 127 announce a 2-
// or 8-byte length instead. A second byte of 0xFE means masked with code 126, so the head takes 2
// + 2 + 4 = 8 bytes. Masks are counted because ws_take_frame accepts masked frames.
std::optional<HeadSize> head_size(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const auto second = static_cast<std::uint8_t>(bytes[1]);
  const std::uint8_t code = second & 0x7F;
  const std::size_t extended = code == 126 ? 2 : code == 127 ? 8 : 0;
  const std::size_t mask = (second & 0x80) != 0 ? 4 : 0;
  if (bytes.size() < 2 + extended + mask) return std::nullopt;
  const std::uint64_t length = extended == 0 ? code : read_big_endian(bytes.substr(2, extended));
  return HeadSize{2 + extended + mask, length};
}

WsEvent error_event(std::string_view reason) {
  return WsEvent{WsEvent::Kind::error, std::string(reason)};
}

}  // namespace

// Joins bytes 8 to 15 of each UUID into the 16-byte nonce the handshake asks for, which base64
// turns into 24 characters.
std::string ws_handshake_key(const support::Uuid& first, const support::Uuid& second) {
  std::array<std::uint8_t, 16> bytes{};
  std::copy(first.bytes.begin() + 8, first.bytes.end(), bytes.begin());
  std::copy(second.bytes.begin() + 8, second.bytes.end(), bytes.begin() + 8);
  return support::base64_encode(std::span<const std::uint8_t>(bytes));
}

std::string ws_upgrade_request(std::string_view key) {
  std::string request =
      "GET / HTTP/1.1\r\n"
      "Host: localhost\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Key: ";
  request.append(key);
  request.append("\r\nSec-WebSocket-Version: 13\r\n\r\n");
  return request;
}

// Hashes the key as the base64 text that was sent, not the 16 bytes it encodes.
std::string ws_accept_key(std::string_view key) {
  support::Sha1 digest;
  digest.update(key);
  digest.update(k_accept_guid);
  const support::Sha1Digest sum = digest.finish();
  return support::base64_encode(std::span<const std::uint8_t>(sum));
}

// The blank line has to be the last thing in `head`; bytes that follow it make this false.
bool ws_answer_head_complete(std::string_view head) { return head.ends_with("\r\n\r\n"); }

// The search starts after the first LF, so the status line cannot match as a header. The first
// header of a name wins, and a present but empty value is returned as an empty string, not as
// nothing.
std::optional<std::string> ws_find_header(std::string_view head, std::string_view name) {
  std::size_t at = head.find('\n');
  while (at != std::string_view::npos && at + 1 < head.size()) {
    const std::size_t start = at + 1;
    // Advances `at` before the line is examined, so skipping a line without a colon still makes
    // progress.
    at = head.find('\n', start);
    const std::string_view line =
        head.substr(start, at == std::string_view::npos ? at : at - start);
    // Splits at the first colon only, so a value such as "localhost:80" stays whole.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (equals_ignoring_ascii_case(support::trim_white_space(line.substr(0, colon)), name)) {
      return std::string(support::trim_white_space(line.substr(colon + 1)));
    }
  }
  return std::nullopt;
}

std::optional<std::string> ws_check_upgrade_answer(std::string_view head_bytes,
                                                   std::string_view key) {
  // `line` and `code` are views into this string, so it has to outlive them. Lossy decoding also
  // keeps the quoted status line valid UTF-8.
  const std::string head = support::decode_lossy(head_bytes);
  const std::string_view line = status_line(head);
  const std::optional<std::string_view> code = status_code(line);
  const std::optional<std::string> upgrade = ws_find_header(head, "upgrade");
  const std::optional<std::string> connection = ws_find_header(head, "connection");
  const bool upgraded = code == "101" && upgrade &&
                        equals_ignoring_ascii_case(*upgrade, "websocket") && connection &&
                        connection_has_upgrade(*connection);
  if (!upgraded) {
    std::string reason = "the server refused the WebSocket upgrade: `";
    reason.append(line);
    reason.push_back('`');
    return reason;
  }
  // Looked at only after the upgrade conditions hold, so a plain HTTP error is reported with its
  // status line. The comparison is exact because case matters in base64.
  const std::optional<std::string> accept = ws_find_header(head, "sec-websocket-accept");
  if (!accept || *accept != ws_accept_key(key)) return std::string(k_ws_wrong_accept);
  return std::nullopt;
}

std::string ws_encode_frame(std::uint8_t opcode, std::string_view payload,
                            const std::optional<std::array<std::uint8_t, 4>>& mask, bool fin) {
  const std::uint8_t mask_bit = mask ? 0x80 : 0x00;
  std::string frame;
  // The largest head takes 14 bytes: 2 fixed, 8 of length and 4 of mask.
  frame.reserve(payload.size() + 14);
  frame.push_back(static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0F)));
  // Picks the shortest length form, the only one WsMessageDecoder accepts: 125 fits the second
  // byte, 126 needs two more bytes, 65536 needs eight.
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(mask_bit | payload.size()));
  } else if (payload.size() < 65536) {
    frame.push_back(static_cast<char>(mask_bit | 126));
    append_big_endian(frame, payload.size(), 2);
  } else {
    frame.push_back(static_cast<char>(mask_bit | 127));
    append_big_endian(frame, payload.size(), 8);
  }
  if (!mask) {
    frame.append(payload);
    return frame;
  }
  for (const std::uint8_t byte : *mask) frame.push_back(static_cast<char>(byte));
  const std::size_t start = frame.size();
  frame.append(payload);
  // The mask index starts at 0 with the first payload byte of each frame, so the head must not be
  // counted in.
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame[start + i] =
        static_cast<char>(static_cast<std::uint8_t>(frame[start + i]) ^ (*mask)[i % 4]);
  }
  return frame;
}

std::array<std::uint8_t, 4> ws_mask_from_uuid(const support::Uuid& uuid) {
  return {uuid.bytes[8], uuid.bytes[9], uuid.bytes[10], uuid.bytes[11]};
}

// XOR undoes itself, so the same call masks a plain payload and unmasks a masked one.
void ws_apply_mask(std::string& payload, const std::array<std::uint8_t, 4>& mask) {
  for (std::size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ mask[i % 4]);
  }
}

// Leaves out 1004 to 1006 and 1015, which the standard reserves and which must not appear in a
// close frame; 1012 to 1014 and 2000 to 2999 are refused as well.
bool ws_close_status_allowed(std::uint16_t status) {
  return (status >= 1000 && status <= 1003) || (status >= 1007 && status <= 1011) ||
         (status >= 3000 && status <= 4999);
}

// Hands out one raw frame with its bits as they came, without the protocol checks of
// WsMessageDecoder. Nothing means that more bytes are needed, and the buffer is then unchanged.
std::optional<WsTakenFrame> ws_take_frame(std::string& buffer, std::uint64_t payload_limit) {
  const std::optional<HeadSize> size = head_size(buffer);
  if (!size) return std::nullopt;
  WsTakenFrame taken;
  const auto first = static_cast<std::uint8_t>(buffer[0]);
  taken.frame.fin = (first & 0x80) != 0;
  taken.frame.reserved_bits = first & 0x70;
  taken.frame.opcode = first & 0x0F;
  taken.frame.masked = (static_cast<std::uint8_t>(buffer[1]) & 0x80) != 0;
  // Decided from the head alone, before the payload arrives. The frame stays in the buffer, so
  // another call with the same limit reports it again.
  if (size->payload_length > payload_limit) {
    taken.too_large = true;
    return taken;
  }
  // Subtracts instead of adding, since head plus an announced 64-bit length could wrap. head_size
  // has already ensured that the buffer holds the head, so the difference cannot go below zero.
  if (buffer.size() - size->head_length < size->payload_length) return std::nullopt;
  const auto length = static_cast<std::size_t>(size->payload_length);
  taken.frame.payload = buffer.substr(size->head_length, length);
  if (taken.frame.masked) {
    std::array<std::uint8_t, 4> mask{};
    for (std::size_t i = 0; i < 4; ++i) {
      // The mask key is the last four bytes of the head, whichever length form precedes it.
      mask[i] = static_cast<std::uint8_t>(buffer[size->head_length - 4 + i]);
    }
    ws_apply_mask(taken.frame.payload, mask);
  }
  buffer.erase(0, size->head_length + length);
  return taken;
}

// Returns at most one event per call, and a default WsEvent once the buffered bytes hold no
// further complete frame. m_start marks how far the buffer is consumed, and m_partial holds the
// fragments of an unfinished text message between calls.
WsEvent WsMessageDecoder::next() {
  for (;;) {
    const std::string_view bytes = std::string_view(m_buffer).substr(m_start);
    if (bytes.size() < 2) break;
    const auto first = static_cast<std::uint8_t>(bytes[0]);
    const auto second = static_cast<std::uint8_t>(bytes[1]);
    const bool fin = (first & 0x80) != 0;
    const std::uint8_t opcode = first & 0x0F;
    const std::uint8_t code = second & 0x7F;
    if ((first & 0x70) != 0) return error_event(k_ws_reserved_bits);
    if ((opcode > 2 && opcode < 8) || opcode > 10) return error_event(k_ws_reserved_opcode);
    if ((second & 0x80) != 0) return error_event(k_ws_masked_from_server);
    // Control frames may arrive between the fragments of a message, so each must be complete in
    // itself and carry at most 125 bytes.
    if (opcode >= 8 && (!fin || code >= 126)) return error_event(k_ws_bad_control_frame);
    const std::optional<HeadSize> size = head_size(bytes);
    if (!size) break;
    if (code == 126 && size->payload_length < 126) return error_event(k_ws_long_length_form);
    if (code == 127) {
      if (size->payload_length < 65536) return error_event(k_ws_long_length_form);
      // Only the 8-byte form needs this test, since the 2-byte form ends at 65535.
      if (size->payload_length > k_ws_frame_limit) return error_event(k_ws_frame_too_large);
    }
    // m_start has not moved yet, so the next call examines this frame again from its first byte.
    if (bytes.size() - size->head_length < size->payload_length) break;

    const auto length = static_cast<std::size_t>(size->payload_length);
    const std::string_view payload = bytes.substr(size->head_length, length);
    // Advances before the switch so that every way out of it leaves the frame consumed. `payload`
    // stays valid because the buffer is erased only after the loop.
    m_start += size->head_length + length;

    switch (opcode) {
      case ws_opcode::text:
      case ws_opcode::continuation: {
        // An empty m_partial means that no message is open: a text frame must start one and a
        // continuation must extend one.
        if (opcode == ws_opcode::text && m_partial) return error_event(k_ws_message_interleaved);
        if (opcode == ws_opcode::continuation && !m_partial) {
          return error_event(k_ws_stray_continuation);
        }
        std::string message = m_partial ? std::move(*m_partial) : std::string();
        // A moved-from optional still counts as engaged. Without the reset, the next text frame
        // would be refused as interleaved.
        m_partial.reset();
        // Checks the sum over all fragments, as many small frames could exceed the limit that no
        // single one reaches.
        if (message.size() + payload.size() > k_ws_message_limit) {
          return error_event(k_ws_message_too_large);
        }
        message.append(payload);
        if (!fin) {
          m_partial = std::move(message);
          continue;
        }
        // Checked on the whole message because a character may be split between fragments: 0xC3
        // ending one and 0xA9 starting the next are valid only together.
        if (!support::is_valid_utf8(message)) return error_event(k_ws_text_not_utf8);
        return WsEvent{WsEvent::Kind::text, std::move(message)};
      }
      case ws_opcode::binary:
        return error_event(k_ws_binary_message);
      case ws_opcode::close: {
        if (payload.empty()) return WsEvent{WsEvent::Kind::closed, {}};
        if (payload.size() == 1) return error_event(k_ws_close_one_byte);
        // The first two bytes are the status in network order, 0x03 0xE8 for 1000; whatever
        // follows is the reason text.
        const auto status = static_cast<std::uint16_t>(read_big_endian(payload.substr(0, 2)));
        if (!ws_close_status_allowed(status)) return error_event(k_ws_close_bad_status);
        if (!support::is_valid_utf8(payload.substr(2))) {
          return error_event(k_ws_close_reason_not_utf8);
        }
        return WsEvent{WsEvent::Kind::closed, {}};
      }
      case ws_opcode::ping:
        // Copies the payload out, since the standard wants it echoed in the pong. An open
        // m_partial is left untouched.
        return WsEvent{WsEvent::Kind::ping, std::string(payload)};
      default:  // pong: nothing to do
        continue;
    }
  }
  // Reached only when the loop runs out of complete frames. With 100 bytes buffered, a start of 50
  // triggers the erase and 40 does not, so a move never shifts more bytes than it drops.
  if (m_start > 0 && m_start * 2 >= m_buffer.size()) {
    m_buffer.erase(0, m_start);
    m_start = 0;
  }
  return WsEvent{};
}

}  // namespace tallyforge::domain::servers
