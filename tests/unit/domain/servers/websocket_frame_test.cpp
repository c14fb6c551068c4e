/*
 * Exercises a WebSocket client's side of the protocol, from the upgrade handshake through single
 * frames to whole messages. ws_encode_frame builds both masked client frames and unmasked server
 * frames, ws_take_frame accepts either kind, and WsMessageDecoder accepts only what a server may
 * send. The decoder is driven by feeding bytes and then calling next() until it asks for more or
 * reports an error. Many malformed cases are written as raw bytes so that the encoder cannot hide
 * a mistake.
 */
#include "core/domain/servers/websocket_frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallyforge::domain::servers {
namespace {

// Four different bytes, so a payload masked with the wrong key position does not read back
// correctly.
constexpr std::array<std::uint8_t, 4> k_wsframe_mask = {0x37, 0xFA, 0x21, 0x3D};

// Passing no masking key gives the unmasked form that servers send; `fin` false leaves the message
// open for a continuation.
std::string wsframe_server(std::uint8_t opcode, std::string_view payload, bool fin = true) {
  return ws_encode_frame(opcode, payload, std::nullopt, fin);
}

std::string wsframe_bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (const int byte : bytes) out.push_back(static_cast<char>(byte));
  return out;
}

// Everything the decoder says for `bytes`, fed in one piece, up to the
// first need_more or error: "text:...", "ping:...", "closed", "error:...".
std::vector<std::string> wsframe_events(const std::string& bytes) {
  // A new decoder per call keeps an open message or an earlier error from leaking into another
  // case.
  WsMessageDecoder decoder;
  decoder.feed(bytes);
  std::vector<std::string> events;
  for (;;) {
    WsEvent event = decoder.next();
    switch (event.kind) {
      case WsEvent::Kind::need_more:
        return events;
      case WsEvent::Kind::text:
        events.push_back("text:" + event.data);
        break;
      case WsEvent::Kind::ping:
        events.push_back("ping:" + event.data);
        break;
      case WsEvent::Kind::closed:
        events.push_back("closed");
        break;
      case WsEvent::Kind::error:
        // An error ends the loop because the byte stream has no usable frame boundary after a
        // violation. A close does not end it, so anything decoded after a close would appear in
        // the list and fail an exact comparison.
        events.push_back("error:" + event.data);
        return events;
    }
  }
}

TEST(WebSocketFrame, AcceptKeyAnswersTheStandardsExample) {
  // The accept value is the Base64 of a SHA-1 over the key and a fixed GUID, so one known pair
  // checks the whole computation.
  EXPECT_EQ(ws_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketFrame, HandshakeKeyIsTheRandomHalvesOfTwoUuids) {
  support::Uuid first;
  support::Uuid second;
  // Every byte differs across both UUIDs, so the expected key shows exactly which bytes were taken
  // and in what order.
  for (std::uint8_t i = 0; i < 16; ++i) {
    first.bytes[i] = i;
    second.bytes[i] = static_cast<std::uint8_t>(0xF0 + i);
  }
  // Bytes 08..0F then F8..FF.
  EXPECT_EQ(ws_handshake_key(first, second), "CAkKCwwNDg/4+fr7/P3+/w==");
  // The empty line at the end is required: it tells the server that the request head is complete.
  EXPECT_EQ(ws_upgrade_request("K=="),
            "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: K==\r\nSec-WebSocket-Version: 13\r\n\r\n");
}

TEST(WebSocketFrame, UpgradeAnswersAreJudgedByStatusHeadersAndAccept) {
  // The key and accept value are a matching pair, so in the cases that use `accept` a refusal has
  // to come from the status line or another header.
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::optional<std::string> reason;
  };
  // Header names and the `websocket` and `upgrade` tokens ignore letter case, and blanks around a
  // value are dropped. Tokens must match whole, so `websockets` and `upgraded` fail. The accept
  // value is compared exactly: the last case lacks just the final `=`. A bad status or upgrade
  // header is answered with the quoted status line, a bad accept with its own reason.
  const Case cases[] = {
      {"plain",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
           accept + "\r\n",
       std::nullopt},
      {"other letter cases and a second token",
       "HTTP/1.1 101 x\r\nUPGRADE:  WebSocket \r\nconnection: keep-alive, upgrade\r\n"
       "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       std::nullopt},
      {"status 200",
       "HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept + "\r\n",
       "the server refused the WebSocket upgrade: `HTTP/1.1 200 OK`"},
      {"no Connection", "HTTP/1.1 101 Switching\r\nUpgrade: websocket\r\n" + accept + "\r\n",
       "the server refused the WebSocket upgrade: `HTTP/1.1 101 Switching`"},
      {"Upgrade not exactly websocket",
       "HTTP/1.1 101\r\nUpgrade: websockets\r\nConnection: Upgrade\r\n" + accept + "\r\n",
       "the server refused the WebSocket upgrade: `HTTP/1.1 101`"},
      {"Connection without the upgrade token",
       "HTTP/1.1 101\r\nUpgrade: websocket\r\nConnection: keep-alive, upgraded\r\n" + accept +
           "\r\n",
       "the server refused the WebSocket upgrade: `HTTP/1.1 101`"},
      {"no status word", "101\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept + "\r\n",
       "the server refused the WebSocket upgrade: `101`"},
      {"no accept", "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       "the server's Sec-WebSocket-Accept does not answer this handshake's key"},
      {"wrong accept",
       "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo\r\n\r\n",
       "the server's Sec-WebSocket-Accept does not answer this handshake's key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ws_check_upgrade_answer(c.head, key), c.reason);
  }
}

TEST(WebSocketFrame, LengthsTakeTheirShortestForm) {
  struct Case {
    std::size_t length;
    std::string head;  // the bytes before the masking key
  };
  // The second byte is the mask bit 0x80 plus a 7-bit length. Up to 125 the length fits there,
  // giving 0xFD for 125. The value 126 announces a 16-bit length and 127 a 64-bit one, both
  // big-endian, so 65536 is written as 01 00 00 after five zero bytes.
  const Case cases[] = {
      {0, wsframe_bytes({0x81, 0x80})},
      {125, wsframe_bytes({0x81, 0xFD})},
      {126, wsframe_bytes({0x81, 0xFE, 0x00, 0x7E})},
      {65535, wsframe_bytes({0x81, 0xFE, 0xFF, 0xFF})},
      {65536, wsframe_bytes({0x81, 0xFF, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string payload(c.length, 'x');
    // The pattern repeats every 26 bytes, which is not a multiple of the 4-byte mask, so a shifted
    // mask or payload does not go unnoticed.
    for (std::size_t i = 0; i < payload.size(); ++i)
      payload[i] = static_cast<char>('a' + i * 7 % 26);
    std::string frame = ws_encode_frame(ws_opcode::text, payload, k_wsframe_mask);
    // The 4 is the masking key, which lies between the length bytes and the payload.
    ASSERT_EQ(frame.size(), c.head.size() + 4 + c.length);
    EXPECT_EQ(frame.substr(0, c.head.size()), c.head);
    EXPECT_EQ(frame.substr(c.head.size(), 4), wsframe_bytes({0x37, 0xFA, 0x21, 0x3D}));

    // Read back by the lenient server-side reader, and unmasked by the
    // strict client-side one.
    auto taken = ws_take_frame(frame);
    ASSERT_TRUE(taken.has_value());
    EXPECT_TRUE(taken->frame.masked);
    // EXPECT_TRUE with == keeps a failure from printing payloads of up to 65536 bytes.
    EXPECT_TRUE(taken->frame.payload == payload);
    // Taking a frame removes its bytes from the caller's buffer.
    EXPECT_TRUE(frame.empty());
    EXPECT_TRUE(wsframe_events(wsframe_server(ws_opcode::text, payload)) ==
                std::vector<std::string>{"text:" + payload});
  }
}

TEST(WebSocketFrame, TakeFrameWaitsForWholeFramesAndStopsAtItsLimit) {
  const std::string frame = ws_encode_frame(ws_opcode::text, "hello", k_wsframe_mask, false);
  // The frame is 11 bytes long: 2 of header, 4 of mask and 5 of payload. Each shorter cut must
  // give nothing and leave the buffer as it was, so that later bytes can be appended and the call
  // repeated.
  for (std::size_t cut = 0; cut < frame.size(); ++cut) {
    std::string part = frame.substr(0, cut);
    EXPECT_FALSE(ws_take_frame(part).has_value()) << cut;
    EXPECT_EQ(part.size(), cut);
  }
  // A single call takes a single frame, even when a second one is already buffered. The first is
  // masked and the second is not, and both are accepted.
  std::string two = frame + wsframe_server(ws_opcode::continuation, "!");
  auto first = ws_take_frame(two);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->frame.fin);
  EXPECT_EQ(first->frame.payload, "hello");
  auto second = ws_take_frame(two);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->frame.masked);
  EXPECT_EQ(second->frame.opcode, ws_opcode::continuation);
  EXPECT_EQ(second->frame.payload, "!");

  // The 64-bit length is 0x04000001, one byte over 64 MiB. The refusal comes from the header
  // alone, before any payload has arrived.
  std::string huge = wsframe_bytes({0x81, 0x7F, 0, 0, 0, 0, 0x04, 0, 0, 0x01});
  auto refused = ws_take_frame(huge);
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->too_large);
}

TEST(WebSocketFrame, FragmentedTextAroundAPingIsOneMessage) {
  // Control frames may sit between the fragments of a message. The ping is reported before the
  // text because the text is complete only at its final fragment, and the pong produces no event.
  const std::string bytes =
      wsframe_server(ws_opcode::text, "{\"a\":", false) +
      wsframe_server(ws_opcode::continuation, "1", false) + wsframe_server(ws_opcode::ping, "p") +
      wsframe_server(ws_opcode::pong, "ignored") + wsframe_server(ws_opcode::continuation, "}") +
      wsframe_server(ws_opcode::text, "next");
  EXPECT_EQ(wsframe_events(bytes),
            (std::vector<std::string>{"ping:p", "text:{\"a\":1}", "text:next"}));

  // Fed one byte at a time, the same events come out.
  WsMessageDecoder decoder;
  std::vector<std::string> events;
  for (const char byte : bytes) {
    decoder.feed(std::string_view(&byte, 1));
    // One byte may complete an event, so the decoder is drained after each feed. Just the data is
    // kept here, without the kind prefix that wsframe_events adds.
    for (WsEvent event = decoder.next(); event.kind != WsEvent::Kind::need_more;
         event = decoder.next()) {
      events.push_back(event.data);
    }
  }
  EXPECT_EQ(events, (std::vector<std::string>{"p", "{\"a\":1}", "next"}));
  // Nothing may be left over: no unread bytes and no message still waiting for a fragment.
  EXPECT_EQ(decoder.buffered(), 0u);
  EXPECT_FALSE(decoder.message_open());
}

TEST(WebSocketFrame, CloseFramesEndOrBreakTheConnection) {
  const auto close_with = [](int status, std::string_view reason) {
    // The status travels as two big-endian bytes ahead of the reason, so 1000 becomes 03 E8.
    std::string payload = wsframe_bytes({status >> 8, status & 0xFF});
    payload.append(reason);
    return wsframe_events(wsframe_server(ws_opcode::close, payload));
  };
  // These are status codes accepted from a peer, including both ends of the 3000 to 4999 range.
  for (const int status : {1000, 1003, 1007, 1011, 3000, 4999}) {
    EXPECT_EQ(close_with(status, "bye"), std::vector<std::string>{"closed"}) << status;
  }
  const std::vector<std::string> bad_status = {
      "error:a close frame with a status no peer may send"};
  // 1005 and 1006 are reserved for local reporting and must not appear in a frame. 999, 2999 and
  // 5000 lie just outside accepted ranges.
  for (const int status : {999, 1004, 1005, 1006, 1012, 2000, 2999, 5000}) {
    EXPECT_EQ(close_with(status, ""), bad_status) << status;
  }
  // An empty close payload is valid and means that no status was given, while one byte is too
  // short to hold a status.
  EXPECT_EQ(wsframe_events(wsframe_server(ws_opcode::close, "")),
            std::vector<std::string>{"closed"});
  EXPECT_EQ(wsframe_events(wsframe_server(ws_opcode::close, "x")),
            std::vector<std::string>{"error:a close frame with a one-byte payload"});
  // 0xC3 opens a two-byte UTF-8 sequence that the reason does not finish.
  EXPECT_EQ(close_with(1000, "\xC3"),
            std::vector<std::string>{"error:a close frame whose reason is not UTF-8"});
}

TEST(WebSocketFrame, ProtocolViolationsHaveTheirReasons) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;
  };
  // Some rows hold just a header, because the violation is already visible there: 0x88 0x7E is
  // refused before its extended length arrives, since a control frame carries at most 125 bytes.
  // 0xC1 is a final text frame with RSV1 set, and 0x09 is a ping without the final bit. In the
  // fragment row, E2 82 and AC join into one character, so UTF-8 is judged on the whole message
  // and not per frame.
  const Case cases[] = {
      {"RSV1", wsframe_bytes({0xC1, 0x00}), "reserved bits set with no extension negotiated"},
      {"RSV3", wsframe_bytes({0x91, 0x00}), "reserved bits set with no extension negotiated"},
      {"opcode 3", wsframe_bytes({0x83, 0x00}), "a reserved opcode"},
      {"opcode 11", wsframe_bytes({0x8B, 0x00}), "a reserved opcode"},
      {"masked", ws_encode_frame(ws_opcode::text, "a", k_wsframe_mask),
       "a masked frame from the server"},
      {"fragmented ping", wsframe_bytes({0x09, 0x00}), "a fragmented or oversized control frame"},
      {"126-byte close", wsframe_bytes({0x88, 0x7E}), "a fragmented or oversized control frame"},
      {"16-bit form for 100", wsframe_bytes({0x81, 0x7E, 0x00, 0x64}),
       "a length not in its shortest encoding"},
      {"64-bit form for 65535", wsframe_bytes({0x81, 0x7F, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}),
       "a length not in its shortest encoding"},
      {"64 MiB and one byte", wsframe_bytes({0x81, 0x7F, 0, 0, 0, 0, 0x04, 0, 0, 0x01}),
       "a frame larger than 64 MiB"},
      {"text inside a message",
       wsframe_server(ws_opcode::text, "a", false) + wsframe_server(ws_opcode::text, "b"),
       "a new message before the fragmented one ended"},
      {"lone continuation", wsframe_server(ws_opcode::continuation, "a"),
       "a continuation frame with no message"},
      {"not UTF-8", wsframe_server(ws_opcode::text, "a\xFF"), "a text message that is not UTF-8"},
      {"UTF-8 split by fragments is fine until it stays broken",
       wsframe_server(ws_opcode::text, "\xE2\x82", false) +
           wsframe_server(ws_opcode::continuation, "\xAC") +
           wsframe_server(ws_opcode::text, "\xE2\x82"),
       "a text message that is not UTF-8"},
      {"binary", wsframe_server(ws_opcode::binary, "{}"),
       "a binary message where JSON-RPC text was expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> events = wsframe_events(c.bytes);
    // Calling back() on an empty vector is undefined, so the test has to stop here if no event
    // came out.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "error:" + c.reason);
  }
  // The text split by fragments came through before the broken one.
  EXPECT_EQ(wsframe_events(cases[13].bytes).front(), "text:\xE2\x82\xAC");
}

TEST(WebSocketFrame, SizeLimitsAllowExactly64MiB) {
  // A 64-bit length of exactly 64 MiB is waited for, not refused.
  EXPECT_TRUE(wsframe_events(wsframe_bytes({0x81, 0x7F, 0, 0, 0, 0, 0x04, 0, 0, 0})).empty());

  // The first fragment fills the limit by itself and stays open because its final bit is clear.
  const std::string full(k_ws_message_limit, 'a');
  WsMessageDecoder decoder;
  decoder.feed(wsframe_server(ws_opcode::text, full, false));
  EXPECT_EQ(decoder.next().kind, WsEvent::Kind::need_more);
  EXPECT_TRUE(decoder.message_open());
  // This frame is tiny, so the per-frame limit cannot catch it. The error shows that the limit
  // also covers the sum of a message's fragments.
  decoder.feed(wsframe_server(ws_opcode::continuation, "a"));
  const WsEvent event = decoder.next();
  EXPECT_EQ(event.kind, WsEvent::Kind::error);
  EXPECT_EQ(event.data, "a message larger than 64 MiB");
}

}  // namespace
}  // namespace tallyforge::domain::servers
