/*
 * Checks the HTTP/1.1 client wire code without a socket: the bytes a request turns into, the
 * parsing of a response head, and the decoding of chunked and event-stream bodies.
 * parse_response_head is stateless and judges the whole prefix it is handed, while ChunkDecoder
 * and EventStreamDecoder keep state between calls, so several tests feed them the same bytes both
 * whole and one at a time. EventStreamDecoder reads a head first, then turns body lines into
 * payloads that wait until they are taken. Error texts are compared exactly, so a change of
 * wording there breaks these tests.
 */
#include "core/domain/servers/http_wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallyforge::domain::servers {
namespace {

TEST(HttpWire, RequestBytesAreTheFixedHeadThenTheBody) {
  // A missing body still sends Content-Length: 0, and a TCP address puts its port into the Host
  // line.
  const HttpRequestSpec get{"/api/event", std::nullopt, HttpMethod::get};
  EXPECT_EQ(request_bytes(get, ControlAddress::tcp(4096)),
            "GET /api/event HTTP/1.1\r\nHost: 127.0.0.1:4096\r\n"
            "Accept: text/event-stream, application/json\r\nContent-Type: application/json\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
  // Content-Length counts bytes, not characters: the body has 9 characters, but é takes two bytes
  // in UTF-8, which gives 10. A Unix socket has no host or port to name, so Host becomes
  // localhost.
  const HttpRequestSpec post{"/v1/workspaces", std::string("{\"a\":\"é\"}"), HttpMethod::post};
  EXPECT_EQ(request_bytes(post, ControlAddress::unix_socket("/tmp/s.sock")),
            "POST /v1/workspaces HTTP/1.1\r\nHost: localhost\r\n"
            "Accept: text/event-stream, application/json\r\nContent-Type: application/json\r\n"
            "Content-Length: 10\r\nConnection: close\r\n\r\n{\"a\":\"é\"}");
}

// Reduces a parse to its error text. An incomplete head and a parsed one both give "(no error)",
// so a case that expects a refusal fails on either.
std::string head_error_text(std::string_view bytes) {
  const HeadParse parsed = parse_response_head(bytes);
  const auto* error = std::get_if<ResponseHeadError>(&parsed);
  return error == nullptr ? "(no error)" : error->text;
}

TEST(HttpWire, HeadErrorsHaveTheirTexts) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // The numeric cases sit just outside a limit: 099 and 600 lie on either side of 100 to 599,
  // 18446744073709551616 is 2^64 and so one more than 64 bits hold, 8388609 is one byte over the
  // body limit, and 65537 bytes without a blank line is one over the head limit. A refused length
  // is quoted after trimming and lower-casing, so "  1A " shows as `1a`.
  const Case cases[] = {
      {"code 99", "HTTP/1.1 099 X\r\n\r\n", "its first line is not an HTTP status line"},
      {"code 600", "HTTP/1.1 600 X\r\n\r\n", "its first line is not an HTTP status line"},
      {"lower-case version", "http/1.1 200 OK\r\n\r\n",
       "its first line is not an HTTP status line"},
      {"short version word", "HTTP 200 OK\r\n\r\n", "its first line is not an HTTP status line"},
      {"four-digit code", "HTTP/1.1 2000\r\n\r\n", "its first line is not an HTTP status line"},
      {"minus one", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       "it declared a Content-Length no reader can frame a body from (`-1`)"},
      {"lower-cased value shown", "HTTP/1.1 200 OK\r\nContent-Length:  1A \r\n\r\n",
       "it declared a Content-Length no reader can frame a body from (`1a`)"},
      {"empty", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n",
       "it declared a Content-Length no reader can frame a body from (``)"},
      {"sign alone", "HTTP/1.1 200 OK\r\nContent-Length: +\r\n\r\n",
       "it declared a Content-Length no reader can frame a body from (`+`)"},
      {"overflow", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n",
       "it declared a Content-Length no reader can frame a body from (`18446744073709551616`)"},
      {"5 then 6", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 6\r\n\r\n",
       "it declared two different Content-Length values (5 and 6)"},
      {"chunked and length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       "it declared both Transfer-Encoding: chunked and Content-Length"},
      {"too large", "HTTP/1.1 200 OK\r\nContent-Length: 8388609\r\n\r\n",
       "it declared a 8388609-byte body, past the 8388608 bytes a reader will hold"},
      {"head too long", std::string(65537, 'x'), "no blank line ended its head within 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(head_error_text(c.bytes), c.expected);
  }
}

TEST(HttpWire, HeadsThatParse) {
  struct Case {
    const char* name;
    std::string bytes;
    // Framing tells how the end of the body is found; length stays 0 unless the framing is
    // content_length.
    BodyFraming framing;
    std::uint64_t length;
    std::uint16_t status;
  };
  // The last transfer coding decides: "gzip, chunked" is chunked, but "chunked, gzip" runs until
  // close. Repeated Transfer-Encoding lines act as one list, and an empty item after a trailing
  // comma is passed over. Repeated lengths are compared as numbers, so 5 and +5 agree.
  const Case cases[] = {
      {"until close", "HTTP/1.1 200 OK\r\n\r\nrest", BodyFraming::until_close, 0, 200},
      {"HTTP/2 204", "HTTP/2 204\r\n\r\n", BodyFraming::until_close, 0, 204},
      {"same length twice", "HTTP/1.1 404 NF\r\nContent-Length: 5\r\nCONTENT-LENGTH: +5\r\n\r\n",
       BodyFraming::content_length, 5, 404},
      {"gzip, chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       BodyFraming::chunked, 0, 200},
      {"chunked, gzip", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       BodyFraming::until_close, 0, 200},
      {"trailing comma", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked , \r\n\r\n",
       BodyFraming::chunked, 0, 200},
      {"later line chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
       BodyFraming::chunked, 0, 200},
      {"header not at line start", "HTTP/1.1 200 OK\r\nX-Content-Length: 5\r\n\r\n",
       BodyFraming::until_close, 0, 200},
      {"limit exactly", "HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\n\r\n",
       BodyFraming::content_length, 8388608, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeadParse parsed = parse_response_head(c.bytes);
    // This has to be an ASSERT, because std::get throws when the variant holds another
    // alternative.
    ASSERT_TRUE(std::holds_alternative<ResponseHead>(parsed));
    const auto& head = std::get<ResponseHead>(parsed);
    EXPECT_EQ(head.framing, c.framing);
    EXPECT_EQ(head.content_length, c.length);
    EXPECT_EQ(head.status, c.status);
    // head_length includes the blank line, so it is also the offset of the first body byte. For
    // "HTTP/2 204" the separator is found at 10, which gives 14.
    EXPECT_EQ(head.head_length, c.bytes.find("\r\n\r\n") + 4);
  }
}

TEST(HttpWire, HeadIsIncompleteUntilItsBlankLineOrTheLimit) {
  EXPECT_TRUE(std::holds_alternative<HeadIncomplete>(parse_response_head("HTT")));
  // Bare line feeds do not end a head; the parser waits for CR LF CR LF.
  EXPECT_TRUE(std::holds_alternative<HeadIncomplete>(parse_response_head("HTTP/1.1 200 OK\n\n")));
  // Exactly 65536 bytes without a blank line may still be completed; one byte more is the "head
  // too long" error tested above.
  EXPECT_TRUE(std::holds_alternative<HeadIncomplete>(parse_response_head(std::string(65536, 'x'))));
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  std::string so_far;
  // The bound holds back the last byte, so every proper prefix must be incomplete, even one that
  // ends in "\r\n\r". A header already readable in full must not end the parse early.
  for (std::size_t i = 0; i + 1 < head.size(); ++i) {
    so_far += head[i];
    ASSERT_TRUE(std::holds_alternative<HeadIncomplete>(parse_response_head(so_far))) << i;
  }
  EXPECT_TRUE(std::holds_alternative<ResponseHead>(parse_response_head(head)));
}

TEST(HttpWire, ChunkDecoderReadsSizesExtensionsAndTheLastChunk) {
  // Chunk sizes are hexadecimal: 1a is 26, the length of the alphabet. The text after the
  // semicolon is an extension and is skipped.
  const std::string body = "1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n3\r\n123\r\n0\r\n\r\n";
  ChunkDecoder whole;
  EXPECT_EQ(whole.decode(body), "abcdefghijklmnopqrstuvwxyz123");
  EXPECT_TRUE(whole.finished());

  // Feeding single bytes splits each size line, chunk and CR LF at every possible point, so the
  // decoder must carry its position from call to call.
  ChunkDecoder bytewise;
  std::string out;
  for (const char c : body) {
    // The view needs an explicit length, since a lone char has no terminating zero.
    out += bytewise.decode(std::string_view(&c, 1));
  }
  EXPECT_EQ(out, "abcdefghijklmnopqrstuvwxyz123");
  EXPECT_TRUE(bytewise.finished());

  ChunkDecoder broken;
  // "zz" is not a hexadecimal size. The call returns nothing at all, not even the "abc" of the
  // valid chunk before it, and the decoder stays broken, so valid framing sent later also yields
  // nothing.
  EXPECT_EQ(broken.decode("3\r\nabc\r\nzz\r\nmore"), "");
  EXPECT_TRUE(broken.broken());
  EXPECT_EQ(broken.decode("3\r\nabc\r\n"), "");

  ChunkDecoder upper;
  // A plus sign and upper-case digits are accepted, so +A is 10. Without a zero-size chunk the
  // body is not finished, although this chunk is complete.
  EXPECT_EQ(upper.decode("+A\r\n0123456789\r\n"), "0123456789");
  EXPECT_FALSE(upper.finished());
}

TEST(HttpWire, ChunkDecoderOverflowsPastTheBodyLimit) {
  ChunkDecoder decoder;
  // Hexadecimal 800001 is 8388609. Declaring that size does not yet set the overflow flag; it is
  // set once the data arrives.
  decoder.decode("800001\r\n");
  EXPECT_FALSE(decoder.overflowed());
  decoder.decode(std::string(k_body_limit, 'x'));
  EXPECT_TRUE(decoder.overflowed());
  // Overflow is final too: even a proper last chunk gives no output afterwards.
  EXPECT_EQ(decoder.decode("0\r\n\r\n"), "");
}

// Empties the decoder's queue in order. The decoder is taken by reference because each take
// removes a payload, so a second drain returns just what was fed since.
std::vector<std::string> drain(EventStreamDecoder& decoder) {
  std::vector<std::string> out;
  while (decoder.has_payload()) {
    out.push_back(decoder.take_payload());
  }
  return out;
}

// Declares neither a length nor chunking, so the body runs until close and tests can append raw
// event lines directly.
const std::string k_sse_head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";

TEST(HttpWire, EventStreamKeepsDataLinesOnly) {
  // Each data line makes its own payload, without waiting for the blank line or joining
  // neighbours. Surrounding blanks are trimmed, and a payload left empty is dropped. The field
  // name needs its colon, so "datax" is ignored, but blanks before "data:" are allowed.
  const std::string body =
      "data:{\"a\":1}\n"
      "data: {\"b\":2}  \r\n"
      "data:\n"
      "data:   \n"
      "event: message\n"
      "id: 7\n"
      ": comment\n"
      "\n"
      "datax\n"
      "  data: third\n";
  const std::vector<std::string> expected = {"{\"a\":1}", "{\"b\":2}", "third"};

  EventStreamDecoder whole;
  ASSERT_TRUE(std::holds_alternative<EventStreamDecoder::NeedMore>(whole.feed(k_sse_head + body)));
  EXPECT_EQ(drain(whole), expected);

  EventStreamDecoder bytewise;
  std::vector<std::string> got;
  for (const char c : k_sse_head + body) {
    ASSERT_TRUE(std::holds_alternative<EventStreamDecoder::NeedMore>(
        bytewise.feed(std::string_view(&c, 1))));
    // Draining after each byte shows that payloads come out in order as their lines end, not just
    // at the end of the stream.
    for (auto& payload : drain(bytewise)) {
      got.push_back(std::move(payload));
    }
  }
  EXPECT_EQ(got, expected);
}

TEST(HttpWire, EventStreamKeepsACharacterSplitAcrossReceivesWhole) {
  EventStreamDecoder decoder;
  const std::string euro = "\xE2\x82\xAC";
  // The first feed ends after two of the euro sign's three UTF-8 bytes. No line feed has come, so
  // the partial line must be kept as bytes and joined with the next feed; decoding each receive
  // separately would damage the character.
  decoder.feed(k_sse_head + "data: {\"t\":\"" + euro.substr(0, 2));
  EXPECT_FALSE(decoder.has_payload());
  decoder.feed(euro.substr(2) + "\"}\n");
  EXPECT_EQ(drain(decoder), std::vector<std::string>{"{\"t\":\"" + euro + "\"}"});
}

TEST(HttpWire, EventStreamOutcomes) {
  EventStreamDecoder refused;
  // A status of 404 is a refusal that carries the code, and the data line behind the head is not
  // turned into a payload.
  const auto refusal = refused.feed("HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\ndata: x\n");
  ASSERT_TRUE(std::holds_alternative<EventStreamDecoder::Refused>(refusal));
  EXPECT_EQ(std::get<EventStreamDecoder::Refused>(refusal).status, 404);
  EXPECT_FALSE(refused.has_payload());

  EventStreamDecoder bad_head;
  // An error in the head comes through as Failed with the head parser's own text.
  const auto head_failure =
      bad_head.feed("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Length: 9\r\n\r\ndata: {}\n");
  ASSERT_TRUE(std::holds_alternative<EventStreamDecoder::Failed>(head_failure));
  EXPECT_EQ(std::get<EventStreamDecoder::Failed>(head_failure).error.text,
            "it declared two different Content-Length values (7 and 9)");

  EventStreamDecoder chunked;
  // The chunk size 9 covers "data: a" (7 bytes) and two line feeds. Chunk framing is removed
  // before lines are split.
  const auto chunked_ok =
      chunked.feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\ndata: a\n\n\r\n");
  ASSERT_TRUE(std::holds_alternative<EventStreamDecoder::NeedMore>(chunked_ok));
  EXPECT_EQ(drain(chunked), std::vector<std::string>{"a"});
  // The earlier feed left the decoder expecting a size line, and "qq" is not hexadecimal, so the
  // stream fails.
  const auto broken = chunked.feed("qq\r\n");
  ASSERT_TRUE(std::holds_alternative<EventStreamDecoder::Failed>(broken));
  EXPECT_EQ(std::get<EventStreamDecoder::Failed>(broken).error.text,
            "it declared Transfer-Encoding: chunked and then sent something that is not chunk "
            "framing");

  EventStreamDecoder endless;
  endless.feed(k_sse_head);
  // With no line feed the line cannot end, so it would grow without bound; one byte past
  // k_event_limit ends the stream with an error.
  const auto too_large = endless.feed(std::string(k_event_limit + 1, 'x'));
  ASSERT_TRUE(std::holds_alternative<EventStreamDecoder::Failed>(too_large));
  EXPECT_EQ(std::get<EventStreamDecoder::Failed>(too_large).error.text,
            "one event passed the 8388608 bytes a reader will hold without ending");
}

}  // namespace
}  // namespace tallyforge::domain::servers
