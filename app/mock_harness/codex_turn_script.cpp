/*
 * Builds JSON values for a mocked Codex turn and flattens a turn's input to plain text. The
 * captured frames are kept as constant text and parsed anew on each call, while the overload error
 * is built in place. The functions share no mutable state and need no order of calls.
 */
#include "app/mock_harness/codex_turn_script.hpp"

#include <nlohmann/json.hpp>

#include "app/mock_harness/mock_common.hpp"
#include "core/support/json/json_access.hpp"
#include "core/support/json/json_read.hpp"

namespace tallyforge::app::mock_harness {

namespace {

// Adjacent literals join into one string, so only the comma after each "\n" separates frames: two
// elements, the started frame before the completed one. A comma after any other piece would split
// a frame into broken JSON.
constexpr std::string_view k_captured_frames[] = {
    R"({"emittedAtMs":1787718768954,"method":"item/started","params":{"item":{"aggregatedOutput":null,)"
    R"("command":"/usr/bin/bash -lc 'printf TFCAPTURE12345'","commandActions":[{"command":"printf TFCAPTURE12345",)"
    R"("type":"unknown"}],"cwd":"/tmp/tfcapture","durationMs":null,"exitCode":null,)"
    R"("id":"exec-8bdfb037-a11e-415d-9b77-728f3ae0789c","processId":"49681","source":"unifiedExecStartup",)"
    R"("status":"inProgress","type":"commandExecution"},"startedAtMs":1787718768954,)"
    R"("threadId":"01a03c57-810a-7ed2-a96e-e5ec73c6b3b6","turnId":"01a03c57-836b-7221-999e-7c4e099b78a9"}})"
    "\n",
    R"({"emittedAtMs":1787718768954,"method":"item/completed","params":{"completedAtMs":1787718768954,)"
    R"("item":{"aggregatedOutput":"TFCAPTURE12345","command":"/usr/bin/bash -lc 'printf TFCAPTURE12345'",)"
    R"("commandActions":[{"command":"printf TFCAPTURE12345","type":"unknown"}],"cwd":"/tmp/tfcapture",)"
    R"("durationMs":0,"exitCode":0,"id":"exec-8bdfb037-a11e-415d-9b77-728f3ae0789c","processId":"49681",)"
    R"("source":"unifiedExecStartup","status":"completed","type":"commandExecution"},)"
    R"("threadId":"01a03c57-810a-7ed2-a96e-e5ec73c6b3b6","turnId":"01a03c57-836b-7221-999e-7c4e099b78a9"}})"
    "\n",
};

}  // namespace

nlohmann::json codex_overload_error() {
  return nlohmann::json{{"codexErrorInfo", "serverOverloaded"},
                        {"message", "The server is overloaded"}};
}

std::vector<nlohmann::json> captured_tool_frames() {
  std::vector<nlohmann::json> frames;
  for (const std::string_view stored : k_captured_frames) {
    // The newline that ends each stored frame is plain white space to a JSON parser.
    auto frame = support::parse_json(stored);
    if (!frame) {
      check_failed("captured app-server frame is JSON: " + frame.error().text());
    }
    frames.push_back(std::move(*frame));
  }
  return frames;
}

std::string joined_input_texts(const nlohmann::json* input) {
  std::string text;
  if (input == nullptr || !input->is_array()) {
    return text;
  }
  // A flag, not a test for empty `text`, decides the separator, so an empty first piece still
  // counts: "" then "a" gives "\na".
  bool first = true;
  for (const nlohmann::json& item : *input) {
    // An item that yields no string adds neither text nor separator: "a", an item without "text",
    // then "b" gives "a\nb".
    if (const std::string* piece = support::json_access::string_member(item, "text")) {
      if (!first) {
        text += '\n';
      }
      first = false;
      text += *piece;
    }
  }
  return text;
}

}  // namespace tallyforge::app::mock_harness
