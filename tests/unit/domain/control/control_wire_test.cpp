/*
 * Pins the JSON lines that carry an interrupt request and its answer, down to key order, escapes,
 * line ends and error text. Requests are written by encode_request_wire and read by
 * handle_control_request, which reports a blank `input` with the redirection check's own sentence
 * plus a prefix and a position. Answers are written by encode_response_wire and read by
 * parse_response_wire, which rejects a frame whose other keys contradict its `ok`. The last test
 * covers the text and JSON views of a ControlOutcome. The table tests trace each row's name, so a
 * failure says which row broke.
 */
#include "core/domain/control/control_wire.hpp"

#include <gtest/gtest.h>

#include "core/support/json/json_write.hpp"

namespace tallyforge::domain {
namespace {

// Repeats a whole string because std::string's fill constructor repeats a single char, and U+00E9
// takes two bytes in UTF-8. A count of 0 gives an empty string.
std::string wire_repeat(std::string_view unit, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text.append(unit);
  return text;
}

// Shared by two tables: the redirection check returns this sentence bare, while request handling
// wraps it in a prefix and a column. A change of wording has to keep both in step.
const std::string k_wire_blank =
    "the interrupt's `input` is blank, so it redirects the turn at nothing (send the interrupt "
    "without `--input` to just stop it)";

// Blankness is decided before length: 9000 spaces exceed the limit of 8192 yet are reported as
// blank.
TEST(ControlWire, RedirectionCheckRulesInOrder) {
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> error;  // none: accepted unchanged
  };
  // The limit counts characters, not bytes: 8192 copies of U+00E9 are 16384 bytes and still pass,
  // and one more copy fails. Tab, line feed and carriage return are accepted inside text, while
  // U+0007, U+007F and U+0085 are refused by code point. The delete row splits its literal because
  // a `b` straight after `\x7f` would be read as another hex digit.
  const Case cases[] = {
      {"plain text", "do X instead", std::nullopt},
      {"tab, line feed and carriage return inside", "a\tb\nc\rd", std::nullopt},
      {"only spaces", "   ", k_wire_blank},
      {"only tabs and line feeds", "\t\n\t", k_wire_blank},
      {"only U+3000", "\u3000\u3000", k_wire_blank},
      {"9000 spaces are blank, not too long", std::string(9000, ' '), k_wire_blank},
      {"8192 two-byte characters", wire_repeat("\u00e9", 8192), std::nullopt},
      {"8193 characters", wire_repeat("\u00e9", 8193),
       "the interrupt's `input` is 8193 characters, past the 8192 a redirection may carry"},
      {"bell", "a\ab",
       "the interrupt's `input` carries the control character U+0007, which is not message text"},
      {"delete",
       "a\x7f"
       "b",
       "the interrupt's `input` carries the control character U+007F, which is not message text"},
      {"next line", "a\u0085b",
       "the interrupt's `input` carries the control character U+0085, which is not message text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = validate_interrupt_input(c.input);
    // ASSERT leaves the test before the wrong side of the std::expected is read, since taking
    // error() from a value, or the value from an error, is undefined.
    if (c.error) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.error);
    } else {
      ASSERT_TRUE(checked);
      EXPECT_EQ(*checked, c.input);
    }
  }
}

// An absent `input` drops the key instead of writing null. The raw literals hold a backslash
// followed by `n`, so a line feed in the message is escaped and the request stays on one line.
TEST(ControlWire, RequestLinesRoundTripWithExactKeys) {
  EXPECT_EQ(encode_request_wire({}), R"({"v":2,"verb":"interrupt"})");
  const RequestWire redirect{.input = "say \"hi\"\nthen stop"};
  const std::string line = encode_request_wire(redirect);
  EXPECT_EQ(line, R"({"v":2,"verb":"interrupt","input":"say \"hi\"\nthen stop"})");
  EXPECT_EQ(handle_control_request(line), redirect);
}

TEST(ControlWire, HandlesRequestLines) {
  struct Case {
    const char* name;
    std::string line;
    std::expected<RequestWire, std::string> expected;
  };
  // A default RequestWire has no `input`. Both a missing key and an explicit null must decode to
  // it.
  const RequestWire stop{};
  // The order of the checks shows in the version rows: version 3 with a good verb fails on the
  // version, but with verb `stop` it fails on the verb, so the keys are decoded before the version
  // is compared. Columns start at 1. The plain request is 26 characters long, which puts the
  // second object's brace at column 27, and the blank `input` is reported at 38, the closing brace
  // after its value. A byte-order mark is not skipped.
  const Case cases[] = {
      {"no input", R"({"v":2,"verb":"interrupt"})", stop},
      {"null input", R"({"v":2,"verb":"interrupt","input":null})", stop},
      {"spaces around and CRLF", "  {\"v\":2,\"verb\":\"interrupt\"}\r\n", stop},
      {"unknown key ignored", R"({"v":2,"verb":"interrupt","extra":[1]})", stop},
      {"only spaces", "   ", std::unexpected("empty control request")},
      {"only a line feed", "\n", std::unexpected("empty control request")},
      {"version 3", R"({"v":3,"verb":"interrupt"})",
       std::unexpected("unsupported control protocol version 3 (this tallyforge speaks v2)")},
      {"version 3 with a bad verb fails on the verb", R"({"v":3,"verb":"stop"})",
       std::unexpected("malformed control request: unknown variant `stop`, expected `interrupt` "
                       "at line 1 column 21")},
      {"missing v before missing verb", R"({})",
       std::unexpected("malformed control request: missing field `v` at line 1 column 2")},
      {"repeated key", R"({"v":2,"v":2,"verb":"interrupt"})",
       std::unexpected("malformed control request: duplicate field `v` at line 1 column 10")},
      {"second object", R"({"v":2,"verb":"interrupt"}{})",
       std::unexpected("malformed control request: trailing characters at line 1 column 27")},
      {"byte-order mark", "\xEF\xBB\xBF{\"v\":2,\"verb\":\"interrupt\"}",
       std::unexpected("malformed control request: expected value at line 1 column 1")},
      {"blank input", R"({"v":2,"verb":"interrupt","input":" "})",
       std::unexpected("malformed control request: " + k_wire_blank + " at line 1 column 38")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto handled = handle_control_request(c.line);
    // When both sides are errors, only the messages are compared, so a mismatch prints two
    // strings. The other branch also catches a value where an error was expected, and the reverse.
    if (!handled && !c.expected) {
      EXPECT_EQ(handled.error(), c.expected.error());
    } else {
      EXPECT_EQ(handled, c.expected);
    }
  }
}

// Answers end in a line feed, which the encoded request does not. `redirected` is written only
// when true, and a line feed inside the error text is escaped, so the only raw one ends the frame.
TEST(ControlWire, WritesResponsesWithExactKeys) {
  EXPECT_EQ(encode_response_wire(ControlOutcome::serve(ControlMechanism::acp_cancel, false)),
            "{\"v\":2,\"ok\":true,\"mechanism\":\"acp-cancel\"}\n");
  EXPECT_EQ(encode_response_wire(ControlOutcome::serve(ControlMechanism::acp_cancel, true)),
            "{\"v\":2,\"ok\":true,\"mechanism\":\"acp-cancel\",\"redirected\":true}\n");
  EXPECT_EQ(encode_response_wire(
                ControlOutcome::refuse("say \"no\"\nagain", RefusalReason::no_active_turn)),
            "{\"v\":2,\"ok\":false,\"error\":\"say \\\"no\\\"\\nagain\",\"reason\":\"no_active_"
            "turn\"}\n");
}

TEST(ControlWire, ReadsResponsesAndChecksTheirKeysAgree) {
  struct Case {
    const char* name;
    std::string text;
    std::expected<ControlOutcome, std::string> expected;
  };
  // Presence counts, not content: an empty `error` still spoils a successful frame, whereas a null
  // `reason` is treated as absent. A refusal may say `redirected` is false but not true. Mechanism
  // names are case-sensitive, and errors here lack the prefix that request errors carry.
  const Case cases[] = {
      {"served", R"({"v":2,"ok":true,"mechanism":"codex-app-server","redirected":true})",
       ControlOutcome::serve(ControlMechanism::codex_app_server, true)},
      {"served with a null reason and an unknown key",
       R"({"v":2,"ok":true,"mechanism":"crush-http","reason":null,"x":1})",
       ControlOutcome::serve(ControlMechanism::crush_http, false)},
      {"refused with redirected false",
       R"({"v":2,"ok":false,"redirected":false,"error":"e","reason":"not_running"})",
       ControlOutcome::refuse("e", RefusalReason::not_running)},
      {"served with an empty error", R"({"v":2,"ok":true,"mechanism":"acp-cancel","error":""})",
       std::unexpected("a successful control frame must not carry an error or a refusal reason")},
      {"served without mechanism", R"({"v":2,"ok":true})",
       std::unexpected("a successful control frame must carry a mechanism")},
      {"mechanism in another case", R"({"v":2,"ok":true,"mechanism":"ACP-cancel"})",
       std::unexpected("unknown control mechanism `ACP-cancel`")},
      {"refused with a mechanism",
       R"({"v":2,"ok":false,"mechanism":"acp-cancel","error":"e","reason":"unsupported"})",
       std::unexpected("a refused control frame must not carry a mechanism")},
      {"refused claiming a redirection",
       R"({"v":2,"ok":false,"redirected":true,"error":"e","reason":"unsupported"})",
       std::unexpected("a refused control frame must not claim a redirection was delivered")},
      {"refused without error", R"({"v":2,"ok":false,"reason":"unsupported"})",
       std::unexpected("a refused control frame must carry an error")},
      {"refused without reason", R"({"v":2,"ok":false,"error":"e"})",
       std::unexpected("a refused control frame must carry a reason")},
      {"version 7", R"({"v":7,"ok":true,"mechanism":"acp-cancel"})",
       std::unexpected("unsupported control protocol version 7 (this tallyforge speaks v2)")},
      {"byte-order mark", "\xEF\xBB\xBF{\"v\":2,\"ok\":true,\"mechanism\":\"acp-cancel\"}",
       std::unexpected("expected value at line 1 column 1")},
      {"missing v before missing ok", R"({"mechanism":"acp-cancel"})",
       std::unexpected("missing field `v` at line 1 column 26")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_response_wire(c.text), c.expected);
  }
}

TEST(ControlWire, InterruptViews) {
  EXPECT_EQ(render_interrupt_text(ControlOutcome::serve(ControlMechanism::acp_cancel, true)),
            "interrupt served via acp-cancel \u00b7 redirection taken\n");
  EXPECT_EQ(render_interrupt_text(ControlOutcome::serve(ControlMechanism::acp_cancel, false)),
            "interrupt served via acp-cancel \u00b7 redirection none\n");
  // The tab and the escape character each become a space in the text view, which explains the
  // space before its line feed. The JSON view keeps both as escapes and adds no line feed.
  const ControlOutcome refused =
      ControlOutcome::refuse("bad\tthing\x1b", RefusalReason::not_running);
  EXPECT_EQ(render_interrupt_text(refused), "interrupt refused (not_running): bad thing \n");
  std::string json;
  support::JsonWriter out(json);
  serialize_interrupt_result(out, refused);
  EXPECT_EQ(json, R"({"v":2,"ok":false,"error":"bad\tthing\u001b","reason":"not_running"})");
}

}  // namespace
}  // namespace tallyforge::domain
