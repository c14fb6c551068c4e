/*
 * Checks the frames written to a harness's stdin, each a single line of JSON ending in a line
 * feed, and the test that recognizes the result line in its output.
 */
#include "core/domain/control/stream_frames.hpp"

#include <gtest/gtest.h>

namespace tallyforge::domain {
namespace {

constexpr ControlMechanism k_frames_claude = ControlMechanism::claude_control_request;

TEST(StreamFrames, UserFrameStaysOneLine) {
  EXPECT_EQ(stdin_user_frame(k_frames_claude, "say \"hi\" \\ then\nstop"),
            "{\"message\":{\"content\":[{\"text\":\"say \\\"hi\\\" \\\\ then\\nstop\",\"type\":"
            "\"text\"}],\"role\":\"user\"},\"type\":\"user\"}\n");
  EXPECT_EQ(stdin_interrupt_frame(k_frames_claude, "tf-control-1"),
            "{\"request\":{\"subtype\":\"interrupt\"},\"request_id\":\"tf-control-1\",\"type\":"
            "\"control_request\"}\n");
  // A mechanism without stdin frames yields nullopt, not an empty string.
  EXPECT_EQ(stdin_user_frame(ControlMechanism::acp_cancel, "x"), std::nullopt);
  EXPECT_EQ(stdin_interrupt_frame(ControlMechanism::opencode_http, "x"), std::nullopt);
}

TEST(StreamFrames, ResultLine) {
  struct Case {
    const char* line;
    bool result;
  };
  // Only a complete object whose own `type` is the string "result" counts. Blanks around it are
  // allowed, but an array wrapping such an object, a numeric `type` and a missing closing brace
  // are not.
  const Case cases[] = {
      {R"({"type":"result","subtype":"success"})", true},
      {" \t{\"type\":\"result\"}\t ", true},
      {R"({"type":"assistant"})", false},
      {R"({"type":1})", false},
      {R"({"subtype":"result"})", false},
      {R"([{"type":"result"}])", false},
      {R"({"type":"result")", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(is_result_line(k_frames_claude, c.line), c.result);
  }
  // The same line is no result under another mechanism.
  EXPECT_FALSE(is_result_line(ControlMechanism::codex_app_server, R"({"type":"result"})"));
}

}  // namespace
}  // namespace tallyforge::domain
