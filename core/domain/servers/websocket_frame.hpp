// The byte-level half of WebSocket (RFC 6455, version 13) as the shared
// app-server speaks it: the opening handshake's key, request and answer
// check, frame encoding (masked client frames, unmasked server frames),
// frame decoding, and the client's message decoder that turns received
// bytes into whole text messages. core/io/servers/websocket_client does the
// sockets; the mock app-server daemon uses the same pieces from the server
// side (ws_accept_key, ws_encode_frame without a mask, ws_take_frame).
//
// Only what a JSON-RPC text peer needs: no extensions, no subprotocols, no
// binary messages. Everything a server sends is untrusted: the answer head,
// each frame and each message have fixed limits, and every violation is a
// reason text from the list below, which callers prefix with
// k_ws_protocol_error_prefix.
//
// Pure and thread-compatible: a WsMessageDecoder is a single-threaded object,
// everything else is a function of its arguments.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/servers/peer_message.hpp"
#include "core/support/uuid.hpp"

namespace tallyforge::domain::servers {

// Limits, in bytes.
inline constexpr std::size_t k_ws_answer_head_limit = 16384;
inline constexpr std::uint64_t k_ws_frame_limit = 67108864;
inline constexpr std::uint64_t k_ws_message_limit = k_peer_message_limit;
inline constexpr std::size_t k_ws_receive_size = 16384;

inline constexpr std::string_view k_ws_protocol_error_prefix = "websocket protocol error: ";

// Reasons of protocol errors.
inline constexpr std::string_view k_ws_head_too_large = "a handshake response larger than 16 KiB";
inline constexpr std::string_view k_ws_wrong_accept =
    "the server's Sec-WebSocket-Accept does not answer this handshake's key";
inline constexpr std::string_view k_ws_reserved_bits =
    "reserved bits set with no extension negotiated";
inline constexpr std::string_view k_ws_reserved_opcode = "a reserved opcode";
inline constexpr std::string_view k_ws_masked_from_server = "a masked frame from the server";
inline constexpr std::string_view k_ws_bad_control_frame =
    "a fragmented or oversized control frame";
inline constexpr std::string_view k_ws_long_length_form = "a length not in its shortest encoding";
inline constexpr std::string_view k_ws_frame_too_large = "a frame larger than 64 MiB";
inline constexpr std::string_view k_ws_message_interleaved =
    "a new message before the fragmented one ended";
inline constexpr std::string_view k_ws_stray_continuation = "a continuation frame with no message";
inline constexpr std::string_view k_ws_message_too_large = "a message larger than 64 MiB";
static_assert(k_ws_message_too_large.ends_with(k_peer_message_limit_text));
inline constexpr std::string_view k_ws_text_not_utf8 = "a text message that is not UTF-8";
inline constexpr std::string_view k_ws_binary_message =
    "a binary message where JSON-RPC text was expected";
inline constexpr std::string_view k_ws_close_one_byte = "a close frame with a one-byte payload";
inline constexpr std::string_view k_ws_close_bad_status =
    "a close frame with a status no peer may send";
inline constexpr std::string_view k_ws_close_reason_not_utf8 =
    "a close frame whose reason is not UTF-8";

namespace ws_opcode {
inline constexpr std::uint8_t continuation = 0;
inline constexpr std::uint8_t text = 1;
inline constexpr std::uint8_t binary = 2;
inline constexpr std::uint8_t close = 8;
inline constexpr std::uint8_t ping = 9;
inline constexpr std::uint8_t pong = 10;
}  // namespace ws_opcode

// --- Opening handshake ------------------------------------------------------

// The Sec-WebSocket-Key of a handshake: base64 of bytes 8 to 15 of each of
// two fresh version-7 UUIDs (their random halves), 24 characters.
std::string ws_handshake_key(const support::Uuid& first, const support::Uuid& second);

// The client's upgrade request for path "/" on host "localhost", ending with
// the empty line.
std::string ws_upgrade_request(std::string_view key);

// The Sec-WebSocket-Accept value that answers `key`: base64 of the SHA-1 of
// the key followed by the RFC 6455 GUID.
std::string ws_accept_key(std::string_view key);

// True when the held answer bytes end with the blank line that ends a head.
bool ws_answer_head_complete(std::string_view head);

// Checks a complete answer head against the request's key: nothing when the
// server agreed to the upgrade, else the reason (the refusal quotes the
// status line).
std::optional<std::string> ws_check_upgrade_answer(std::string_view head, std::string_view key);

// The value of the first header line named `name` (ASCII case ignored),
// trimmed; the status line is not a header.
std::optional<std::string> ws_find_header(std::string_view head, std::string_view name);

// --- Frames -----------------------------------------------------------------

// One complete frame. With a masking key the mask bit is set and the payload
// is masked with it (client frames); without one it is sent as is (server
// frames). The length takes its shortest form.
std::string ws_encode_frame(std::uint8_t opcode, std::string_view payload,
                            const std::optional<std::array<std::uint8_t, 4>>& mask,
                            bool fin = true);

// The masking key of a client frame: bytes 8 to 11 of a fresh version-7 UUID.
std::array<std::uint8_t, 4> ws_mask_from_uuid(const support::Uuid& uuid);

// XORs `payload` in place with the key; masking and unmasking are the same.
void ws_apply_mask(std::string& payload, const std::array<std::uint8_t, 4>& mask);

// The status codes a close frame may carry: 1000-1003, 1007-1011, 3000-4999.
bool ws_close_status_allowed(std::uint16_t status);

struct WsFrame {
  bool fin = true;
  std::uint8_t reserved_bits = 0;  // RSV1-3 as they stand in byte 0 (mask 0x70)
  std::uint8_t opcode = 0;
  bool masked = false;
  std::string payload;  // unmasked
};

// Takes the first whole frame off the front of `buffer` without judging it
// (any opcode, masked or not, any length encoding), unmasking its payload;
// nothing while the frame is incomplete. Frames whose declared payload is
// above `payload_limit` are not waited for: the result has the frame's head
// and an empty payload, `too_large` set, and the buffer is left alone (the
// caller ends the connection). This is the lenient server-side reading; the
// client's checks live in WsMessageDecoder.
struct WsTakenFrame {
  WsFrame frame;
  bool too_large = false;
};
std::optional<WsTakenFrame> ws_take_frame(std::string& buffer,
                                          std::uint64_t payload_limit = k_ws_frame_limit);

// --- The client's message decoder -----------------------------------------

// What the next step of reading produced.
struct WsEvent {
  enum class Kind : std::uint8_t {
    need_more,  // feed more bytes; anything held so far stays
    text,       // a whole, valid UTF-8 text message in `data`
    ping,       // the server pinged; answer with a pong carrying `data`
    closed,     // a valid close frame arrived
    error,      // a protocol violation; `data` is the reason. Do not use the decoder again.
  };
  Kind kind = Kind::need_more;
  std::string data;
};

// Reads frames a server sent, strictly: unmasked, no reserved bits or
// opcodes, shortest length forms, control frames whole and small, text
// messages assembled from their fragments and checked for UTF-8, pongs
// skipped.
class WsMessageDecoder {
 public:
  void feed(std::string_view bytes) { m_buffer.append(bytes); }
  WsEvent next();

  // Bytes received and not yet taken as whole frames, and whether a
  // fragmented message is open (for tests and diagnostics).
  std::size_t buffered() const noexcept { return m_buffer.size() - m_start; }
  bool message_open() const noexcept { return m_partial.has_value(); }

 private:
  std::string m_buffer;
  std::size_t m_start = 0;  // consumed bytes at the front, dropped lazily
  std::optional<std::string> m_partial;
};

}  // namespace tallyforge::domain::servers
