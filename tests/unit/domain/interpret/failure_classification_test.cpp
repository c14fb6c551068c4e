/*
 * Checks how a failed run is sorted into a failure kind. One table feeds plain stdout and stderr
 * text to classify_failure, a second feeds JSON error events to classify_json_error, and a third
 * asks detect_deferred_tool_use whether a run stopped for a deferred tool. The first two share one
 * row type, in which an unset kind means that nothing may be recognised. Whether tokens were
 * billed matters as well as the wording, because the same limit message or status can lead to
 * different results.
 */
#include "core/domain/interpret/failure_classification.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/unit/json_lines.hpp"

namespace tallyforge::domain {
namespace {

using nlohmann::json;

using test_support::lines;

// One result event with 10 input tokens: the evidence of billed work that keeps a later limit
// message from counting as quota.
const std::string k_billed = lines({{{"type", "result"}, {"usage", {{"input_tokens", 10}}}}});

struct ClassificationCase {
  const char* name;
  FailureDialect dialect;
  std::string stdout_text;
  std::string stderr_text;
  std::optional<FailureKind> kind;
  // Looked at only when a kind is expected, so rows without one leave it empty.
  std::string source;
  // Defaults to unset so that rows may omit it. Only the text table compares it; the JSON event
  // test does not look at the detail.
  std::optional<std::string> detail = std::nullopt;
};

// The Claude limit phrase allows one extra word before "limit" and must begin at a word boundary:
// "hit your weekly limit" matches, while "hit your daily usage limit" and "xhit your limit" do
// not. It applies to the claude dialect only and is void once stdout shows billed work. Stderr is
// consulted before stdout, so an oversized input reported there beats a trust message on stdout,
// and stdout decides when stderr holds only "boom".
TEST(FailureClassification, TextRules) {
  // A status code counts only when it stands alone. The session id contains 9429, yet that row is
  // auth and not a rate limit, and 14290, 7f401c and 4030Z match nothing. When one text fits
  // several kinds the order of the rules decides: "Invalid Model (HTTP 401)" is an unknown model,
  // not an auth failure.
  const std::vector<ClassificationCase> cases = {
      {"claude usage limit on stderr, nothing billed", FailureDialect::claude, "",
       "You've hit your limit · resets 5pm", FailureKind::quota, "stderr"},
      {"limit one word after", FailureDialect::claude, "", "you hit your weekly limit",
       FailureKind::quota, "stderr"},
      {"billed work before the limit is no quota", FailureDialect::claude, k_billed,
       "You've hit your limit", std::nullopt, ""},
      {"joined to a letter before", FailureDialect::claude, "", "xhit your limit", std::nullopt,
       ""},
      {"two words before limit", FailureDialect::claude, "", "hit your daily usage limit",
       std::nullopt, ""},
      {"phrase fallback", FailureDialect::claude, "", "Claude usage limit reached.",
       FailureKind::quota, "stderr"},
      {"usage limit is claude-only", FailureDialect::codex, "", "You've hit your limit",
       std::nullopt, ""},
      {"claude login", FailureDialect::claude, "Not logged in · Please run /login", "",
       FailureKind::auth, "stdout"},
      {"stderr input size beats stdout trust", FailureDialect::other,
       "not inside a trusted directory", "input exceeds the maximum length",
       FailureKind::input_too_large, "stderr"},
      {"nested input error object", FailureDialect::other, "",
       R"(error: {"error":{"type":"invalid_request","detail":{"message":"too long","input_error_code":"input_too_large"}}})",
       FailureKind::input_too_large, "stderr",
       R"({"message":"too long","input_error_code":"input_too_large"})"},
      {"input size without an error object", FailureDialect::other, "", "INPUT_TOO_LARGE",
       FailureKind::input_too_large, "stderr"},
      {"missing session", FailureDialect::other, "", "No conversation found with session ID: 1234",
       FailureKind::session_not_found, "stderr"},
      {"claude's unknown model", FailureDialect::claude, "",
       "There's an issue with the selected model (claude-x). It may not exist or you may not "
       "have access to it.",
       FailureKind::model_not_found, "stderr"},
      {"model row beats auth row", FailureDialect::other, "", "Invalid Model (HTTP 401)",
       FailureKind::model_not_found, "stderr"},
      {"stdout used when stderr says nothing", FailureDialect::other, "Too Many Requests", "boom",
       FailureKind::rate_limit, "stdout"},
      {"status code standing alone", FailureDialect::other, "", "HTTP 429: slow down",
       FailureKind::rate_limit, "stderr"},
      {"status code inside a session id", FailureDialect::other, "",
       "authentication failed for session a69a223b-0a6f-4073-9429-5f1e2c3d4b5a", FailureKind::auth,
       "stderr"},
      {"status codes inside longer numbers and hashes", FailureDialect::other, "",
       "retry 14290 id 7f401c at 10:04:29.4030Z", std::nullopt, ""},
      {"full lower-casing", FailureDialect::other, "", "ÜBERSCHRITTEN: QUOTA", FailureKind::quota,
       "stderr"},
      {"nothing recognised", FailureDialect::other, "all fine", "", std::nullopt, ""},
  };
  for (const ClassificationCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ClassifiedFailure> found =
        classify_failure(c.dialect, c.stdout_text, c.stderr_text);
    // Stops the test on a mismatch, because the lines below dereference both optionals; once it
    // passes, either both are set or both are empty.
    ASSERT_EQ(found.has_value(), c.kind.has_value());
    if (!found) continue;
    EXPECT_EQ(found->kind, *c.kind);
    EXPECT_EQ(found->source, c.source);
    // The detail keeps the member order of the input, "message" before "input_error_code"; dumping
    // a parsed nlohmann::json object would sort them the other way round.
    EXPECT_EQ(found->detail, c.detail);
  }
}

TEST(FailureClassification, JsonErrorEvents) {
  json claude_429 = {{"type", "result"}, {"is_error", true}, {"api_error_status", 429}};
  // Copied before usage is added, so claude_429 itself stays without billed tokens. The two differ
  // in nothing else, which isolates billing as the reason for quota in one row and rate_limit in
  // the next.
  json claude_429_billed = claude_429;
  claude_429_billed["usage"] = {{"input_tokens", 10}};
  // Wraps an error object in the event that reports a failed codex turn, so the rows differ only
  // in the error itself.
  auto turn_failed = [](json error) {
    return json{{"type", "turn.failed"}, {"error", std::move(error)}};
  };
  // For codex the error info outranks the message: with "other" even "usage limit reached" is
  // ignored, and the message is read only when the info is missing. Both codexErrorInfo and
  // codex_error_info are understood. An error marked willRetry is not a failure yet. The
  // overloaded kind is reached by error type even without a status.
  const std::vector<ClassificationCase> cases = {
      {"429 with nothing billed is quota", FailureDialect::claude, lines({claude_429}), "",
       FailureKind::quota, "stdout"},
      {"429 after billed work is a rate limit", FailureDialect::claude, lines({claude_429_billed}),
       "", FailureKind::rate_limit, "stdout"},
      {"claude overloaded, by status and error type", FailureDialect::claude,
       lines({{{"type", "result"},
               {"is_error", true},
               {"api_error_status", 529},
               {"api_error_type", "overloaded_error"},
               {"result",
                "API Error: 529 Overloaded. This is a server-side issue, usually "
                "temporary"}}}),
       "", FailureKind::server_overloaded, "stdout"},
      {"overloaded by the error type alone", FailureDialect::other,
       lines({{{"is_error", true}, {"api_error_type", "overloaded_error"}}}), "",
       FailureKind::server_overloaded, "stdout"},
      {"claude unknown model", FailureDialect::claude,
       lines({{{"type", "result"},
               {"is_error", true},
               {"api_error_status", 404},
               {"api_error_type", "not_found_error"},
               {"result",
                "There's an issue with the selected model (claude-x). It may not exist "
                "or you may not have access to it."}}}),
       "", FailureKind::model_not_found, "stdout"},
      {"claude login in an error result", FailureDialect::claude,
       lines({{{"is_error", true}, {"result", "Not logged in · Please run /login"}}}), "",
       FailureKind::auth, "stdout"},
      {"codex usage limit", FailureDialect::codex,
       lines({turn_failed({{"codexErrorInfo", "usageLimitExceeded"}})}), "", FailureKind::quota,
       "stdout"},
      {"codex overloaded", FailureDialect::codex,
       lines({turn_failed({{"codexErrorInfo", "serverOverloaded"}})}), "",
       FailureKind::server_overloaded, "stdout"},
      {"codex other info ignores the message", FailureDialect::codex,
       lines({turn_failed({{"codexErrorInfo", "other"}, {"message", "usage limit reached"}})}), "",
       std::nullopt, ""},
      {"codex message without info", FailureDialect::codex,
       lines({turn_failed({{"message", "You've hit your usage limit."}})}), "", FailureKind::quota,
       "stdout"},
      {"app-server error that will be retried", FailureDialect::codex,
       lines({{{"method", "error"},
               {"params",
                {{"willRetry", true}, {"error", {{"codexErrorInfo", "serverOverloaded"}}}}}}}),
       "", std::nullopt, ""},
      {"app-server failed turn", FailureDialect::codex,
       lines({{{"method", "turn/completed"},
               {"params",
                {{"turn",
                  {{"status", "failed"},
                   {"error", {{"codex_error_info", "server_overloaded"}}}}}}}}}),
       "", FailureKind::server_overloaded, "stdout"},
      {"the later event decides", FailureDialect::other,
       lines({{{"is_error", true}, {"result", "rate limit"}},
              {{"is_error", true}, {"result", "Forbidden"}}}),
       "", FailureKind::auth, "stdout"},
      {"an earlier event decides when the later says nothing", FailureDialect::other,
       lines({{{"is_error", true}, {"result", "rate limit"}},
              {{"is_error", true}, {"result", "odd"}}}),
       "", FailureKind::rate_limit, "stdout"},
  };
  // The last two rows fix the order among events: "rate limit" followed by "Forbidden" gives auth,
  // but followed by "odd" it stays rate_limit, since an event that says nothing does not erase an
  // earlier finding.
  for (const ClassificationCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Only stdout is passed in, which is why the stderr column is empty throughout this table.
    std::optional<ClassifiedFailure> found = classify_json_error(c.dialect, c.stdout_text);
    ASSERT_EQ(found.has_value(), c.kind.has_value());
    if (!found) continue;
    EXPECT_EQ(found->kind, *c.kind);
    EXPECT_EQ(found->source, "stdout");
  }
}

TEST(FailureClassification, DeferredToolUse) {
  struct DeferredCase {
    json value;
    // Has three states: nullopt for not deferred, an empty DeferredToolUse for deferred without a
    // known tool name, and one that carries the name.
    std::optional<DeferredToolUse> deferred;
  };
  // A stop_reason or terminal_reason of tool_deferred is enough, even beside a partial result. A
  // deferred_tool_use object counts only while the result is empty or absent, so "done" cancels
  // it. An empty tool name is treated as no name.
  const std::vector<DeferredCase> cases = {
      {{{"stop_reason", "tool_deferred"}, {"result", "partial"}}, DeferredToolUse{}},
      {{{"result", ""}, {"deferred_tool_use", {{"name", "Bash"}}}}, DeferredToolUse{"Bash"}},
      {{{"result", "done"}, {"deferred_tool_use", {{"name", "Bash"}}}}, std::nullopt},
      {{{"stop_reason", "end_turn"}, {"terminal_reason", "tool_deferred"}}, DeferredToolUse{}},
      {{{"deferred_tool_use", {{"name", ""}}}}, DeferredToolUse{}},
      {{{"type", "result"}, {"result", "ok"}}, std::nullopt},
  };
  for (const DeferredCase& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(detect_deferred_tool_use(c.value.dump()), c.deferred);
  }
}

}  // namespace
}  // namespace tallyforge::domain
