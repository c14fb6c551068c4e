/*
 * Pins down how four usage readers turn provider answers into one ProbeOutcome: Claude and Codex
 * payloads, Copilot HTTP responses and Cursor's `about` output. An outcome is available with
 * windows, unavailable with a reason, or unknown with a message, and the tests check which of the
 * three an input reaches as well as the plan, auth mode and reset credits that come with it. Small
 * helpers parse JSON text or pass a raw body to the reader, and failure_of condenses an unknown
 * outcome to its message so that failures can be compared as strings. Message texts are compared
 * in full, so rewording one in a reader means changing it here too. The tests share constants but
 * no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/domain/usage/claude_usage.hpp"
#include "core/domain/usage/codex_rate_limits.hpp"
#include "core/domain/usage/copilot_cursor_usage.hpp"

namespace tallyforge::domain {
namespace {

using Json = nlohmann::json;

// The message of a probe failure, or "" for any other outcome.
std::string failure_of(const ProbeOutcome& outcome) {
  // An empty return means the outcome was not a failure, so comparing it with an expected message
  // fails the test. For a real failure the three expectations below run on every call: a failed
  // probe must claim no plan, no auth mode and no answer about reset credits.
  if (outcome.availability.state != Availability::State::unknown) return "";
  EXPECT_EQ(outcome.reset_credits.reason, UnknownReason::no_answer);
  EXPECT_EQ(outcome.auth_mode, AuthMode::unknown);
  EXPECT_FALSE(outcome.plan);
  return outcome.availability.note.text;
}

// Prefix shared by the shape failures; the table in ShapeFailures lists just the part that follows
// it. It is a string_view, so it has to be turned into a std::string before the + below can join
// it to a reason.
constexpr std::string_view k_shape = "claude-code's `get_usage` payload changed shape: ";
const std::string k_surface =
    "`rate_limits_available` is true but no window surface was recognized: `limits[]` carries "
    "none of the expected kinds (session, weekly_all, weekly_scoped) and no window key carries a "
    "numeric `utilization`";

// The inner body is handed out when the type is control_response, the subtype is success and an
// inner response exists. Each rejected text breaks one of these conditions or has the wrong JSON
// type at some level, and the result is then empty rather than an exception.
TEST(ClaudeUsage, ControlResponseEnvelope) {
  const Json ok = Json::parse(
      R"({"type":"control_response","response":{"subtype":"success","response":{"a":1}}})");
  EXPECT_EQ(control_response_body(ok), Json::parse(R"({"a":1})"));
  for (const char* text :
       {R"({"type":"control_response","response":{"subtype":"error","response":{"a":1}}})",
        R"({"type":"other","response":{"subtype":"success","response":{"a":1}}})",
        R"({"type":"control_response","response":{"subtype":"success"}})",
        R"({"type":"control_response","response":"x"})", R"([1])"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(control_response_body(Json::parse(text)));
  }
}

// The rows follow the order in which the parser gives up: subscription_type, then
// rate_limits_available, then rate_limits, then the search for a window surface. Each payload is
// valid up to the field its message names. A null subscription_type is legal, so that row gets as
// far as the rate_limits check. In the last row `spend` has a numeric utilization and still does
// not count as a window key.
TEST(ClaudeUsage, ShapeFailures) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "the payload carries no `subscription_type` field"},
      {"[]", "the payload carries no `subscription_type` field"},
      {R"("s")", "the payload carries no `subscription_type` field"},
      {R"({"subscription_type":5})",
       "`subscription_type` is neither a plan string nor null (the API-key value)"},
      {R"({"subscription_type":"pro"})", "the payload carries no `rate_limits_available` field"},
      {R"({"subscription_type":"pro","rate_limits_available":1})",
       "`rate_limits_available` is not a boolean"},
      {R"({"subscription_type":null,"rate_limits_available":true,"rate_limits":null})",
       "`rate_limits_available` is true but `rate_limits` is not an object"},
      {R"({"subscription_type":"pro","rate_limits_available":true})",
       "`rate_limits_available` is true but `rate_limits` is not an object"},
      {R"({"subscription_type":"pro","rate_limits_available":true,"rate_limits":{}})", k_surface},
      {R"({"subscription_type":"pro","rate_limits_available":true,"rate_limits":{"spend":{"utilization":3}}})",
       k_surface},
  };
  for (const auto& [payload, reason] : cases) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(failure_of(parse_claude_usage(Json::parse(payload), true)),
              std::string(k_shape) + reason);
  }
}

// An explicit null rate_limits beside a plan string and a true rate_limits_available is a missing
// snapshot with a message of its own. Leaving the key out is not, and ends in the shape failure
// tested above, as does a null rate_limits when subscription_type is null too.
TEST(ClaudeUsage, SnapshotMissingAndNoWindows) {
  const Json missing =
      Json::parse(R"({"subscription_type":"max","rate_limits_available":true,"rate_limits":null})");
  EXPECT_TRUE(is_snapshot_less(missing));
  EXPECT_EQ(failure_of(parse_claude_usage(missing, true)), k_claude_snapshot_missing_message);
  EXPECT_FALSE(
      is_snapshot_less(Json::parse(R"({"subscription_type":"max","rate_limits_available":true})")));

  // What Claude Code 2.1 answers with an API key and with no credential at
  // all alike; the environment tells the two apart.
  const Json keyless = Json::parse(
      R"({"session":{"total_cost_usd":0},"subscription_type":null,"rate_limits_available":false,"rate_limits":null,"behaviors":null})");
  // The second argument says whether the environment holds an API key. It decides the outcome here
  // because the payload names no plan: true gives api_key_auth, false gives not_logged_in.
  const ProbeOutcome api = parse_claude_usage(keyless, true);
  EXPECT_EQ(api.availability.state, Availability::State::unavailable);
  EXPECT_EQ(api.availability.reason, UnavailableReason::api_key_auth);
  EXPECT_EQ(api.auth_mode, AuthMode::api_key);
  EXPECT_FALSE(api.plan);
  const ProbeOutcome nobody = parse_claude_usage(keyless, false);
  EXPECT_EQ(nobody.availability.state, Availability::State::unavailable);
  EXPECT_EQ(nobody.availability.reason, UnavailableReason::not_logged_in);
  EXPECT_EQ(nobody.auth_mode, AuthMode::unknown);
  EXPECT_FALSE(nobody.plan);

  // Once the payload names a plan the key flag must make no difference, hence the loop over both
  // values. The newline in the plan becomes a space and is not trimmed, so "pro\n" is reported as
  // "pro ".
  for (const bool key : {true, false}) {
    SCOPED_TRACE(key);
    const ProbeOutcome plan = parse_claude_usage(
        Json::parse(R"({"subscription_type":"pro\n","rate_limits_available":false})"), key);
    EXPECT_EQ(plan.availability.reason, UnavailableReason::no_windows_reported);
    EXPECT_EQ(plan.auth_mode, AuthMode::subscription);
    EXPECT_EQ(plan.plan, "pro ");
  }

  // A negative utilization is still numeric, so five_hour counts as a recognized surface and there
  // is no shape failure. The window itself is dropped, which leaves an unavailable outcome with no
  // windows.
  const ProbeOutcome negative = parse_claude_usage(
      Json::parse(
          R"({"subscription_type":"pro","rate_limits_available":true,"rate_limits":{"five_hour":{"utilization":-1}}})"),
      true);
  EXPECT_EQ(negative.availability.state, Availability::State::unavailable);
  EXPECT_EQ(negative.availability.reason, UnavailableReason::no_windows_reported);
}

// Windows come from two places: keys of rate_limits with a numeric utilization, and weekly_scoped
// items in limits. The session and weekly_all items add no window; they supply the is_binding flag
// of five_hour and seven_day. `extra_usage` is passed over despite its number, and so are the
// scoped item with percent -5, the item with a numeric kind and the bare 3.
TEST(ClaudeUsage, WindowsFromKeysAndScopedItems) {
  const ProbeOutcome outcome = parse_claude_usage(Json::parse(R"({
    "subscription_type": "max", "rate_limits_available": true,
    "rate_limits": {
      "five_hour": {"utilization": 12, "resets_at": "2026-07-29 12:00:00+02:00"},
      "seven_day": {"utilization": 150.5, "resets_at": "nope"},
      "new\u0001key": {"utilization": 3},
      "extra_usage": {"utilization": 9},
      "limits": [
        {"kind": "session"}, {"kind": "session", "is_active": true},
        {"kind": "weekly_all", "is_active": false},
        {"kind": "weekly_scoped", "percent": 40, "scope": {"model": {"display_name": "Opus"}},
         "is_active": true, "resets_at": "2026-07-29T12:00:00Z"},
        {"kind": "weekly_scoped", "percent": 5},
        {"kind": "weekly_scoped", "percent": -5},
        {"kind": 7}, 3
      ]
    }})"),
                                                  true);
  ASSERT_EQ(outcome.availability.state, Availability::State::available);
  const auto& w = outcome.availability.windows;
  // Key windows come first, in the sorted key order of nlohmann's default object type (five_hour,
  // new key, seven_day), followed by the scoped items in array order. The size is asserted so that
  // a shorter list stops the test before the indexing below.
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(w[0].id, "five_hour");
  EXPECT_EQ(w[0].seconds_source, WindowSecondsSource::inferred_from_id);
  // The payload gives no length, so it is inferred from the id: 5 h * 3600 = 18000 s here, and 7 *
  // 86400 = 604800 s for seven_day.
  EXPECT_EQ(w[0].window_seconds, 18000u);
  EXPECT_EQ(w[0].usage.used_percent, 12);
  // A space in place of the T is accepted and the offset is converted to UTC, so 12:00 at +02:00
  // becomes 10:00Z.
  EXPECT_EQ(w[0].resets_at, "2026-07-29T10:00:00Z");
  EXPECT_FALSE(w[0].is_binding);  // the first session item has no is_active
  // The control character in the key is replaced by a space. An unfamiliar key is still reported
  // as a window, but no length can be inferred for it.
  EXPECT_EQ(w[1].id, "new key");
  EXPECT_EQ(w[1].seconds_source, WindowSecondsSource::unknown);
  EXPECT_EQ(w[2].id, "seven_day");
  EXPECT_EQ(w[2].window_seconds, 604800u);
  // An unparsable resets_at costs the window its reset time, not its place in the list.
  EXPECT_FALSE(w[2].resets_at);
  // Compared with false because EXPECT_FALSE would also pass on an empty optional. The weekly_all
  // item states is_active as false, which must stay distinct from saying nothing, as for five_hour
  // above.
  EXPECT_EQ(w[2].is_binding, false);
  EXPECT_EQ(w[3].id, "weekly_scoped/Opus");
  EXPECT_EQ(w[3].label, "Opus");
  EXPECT_EQ(w[3].scope, "Opus");
  EXPECT_EQ(w[3].is_binding, true);
  EXPECT_EQ(w[3].resets_at, "2026-07-29T12:00:00Z");
  // Without a scope the id is the bare kind and there is no label to show.
  EXPECT_EQ(w[4].id, "weekly_scoped");
  EXPECT_FALSE(w[4].label);
  EXPECT_EQ(outcome.plan, "max");
  EXPECT_EQ(outcome.reset_credits.reason, UnknownReason::no_reader);
}

// A session item is enough to count as a known surface, so this is no shape failure. Its percent
// is not turned into a window, though, and with no five_hour key the list stays empty.
TEST(ClaudeUsage, LimitsArrayAloneIsASurfaceButMayGiveNoWindow) {
  const ProbeOutcome outcome = parse_claude_usage(
      Json::parse(
          R"({"subscription_type":"pro","rate_limits_available":true,"rate_limits":{"limits":[{"kind":"session","percent":3}]}})"),
      true);
  EXPECT_EQ(outcome.availability.state, Availability::State::unavailable);
  EXPECT_EQ(outcome.availability.reason, UnavailableReason::no_windows_reported);
}

// The text must be valid JSON, since Json::parse throws on anything else; these tests cover the
// shape of a message, not its syntax.
ProbeOutcome codex(const std::string& text) { return parse_codex_rate_limits(Json::parse(text)); }

// Two error messages are recognized by their text and mean a login state rather than a failure.
// The text is trimmed before it is compared, but the comparison is case-sensitive: the variant
// spelled "ChatGPT" is reported as an ordinary failure carrying its own message.
TEST(CodexRateLimits, Refusals) {
  const ProbeOutcome api = codex(
      R"({"id":2,"error":{"message":" \nchatgpt authentication required to read rate limits\n "}})");
  EXPECT_EQ(api.availability.reason, UnavailableReason::api_key_auth);
  EXPECT_EQ(api.auth_mode, AuthMode::api_key);
  EXPECT_EQ(api.reset_credits.reason, UnknownReason::no_answer);
  const ProbeOutcome login =
      codex(R"({"error":{"message":"codex account authentication required to read rate limits"}})");
  EXPECT_EQ(login.availability.reason, UnavailableReason::not_logged_in);
  EXPECT_EQ(login.auth_mode, AuthMode::unknown);
  EXPECT_EQ(failure_of(codex(
                R"({"error":{"message":"ChatGPT authentication required to read rate limits"}})")),
            "ChatGPT authentication required to read rate limits");
  // Error text is capped at 200 characters plus an ellipsis, so 500 letters come back as 200 and
  // "…".
  const std::string long_text(500, 'e');
  EXPECT_EQ(failure_of(codex(R"({"error":{"message":")" + long_text + R"("}})")),
            std::string(200, 'e') + "…");
  // A non-string message is passed over.
  EXPECT_EQ(failure_of(codex(R"({"error":{"message":3}})")),
            "response carried neither a result object nor an error");
}

// A populated rateLimitsByLimitId wins over rateLimits, and an empty one falls back to it. With
// neither usable the probe fails, as it does when result is not an object.
TEST(CodexRateLimits, SnapshotChoice) {
  const std::string none =
      "the codex rate-limit result carries neither a `rateLimits` object nor a populated "
      "`rateLimitsByLimitId`";
  EXPECT_EQ(failure_of(codex(R"({"result":{}})")), none);
  EXPECT_EQ(failure_of(codex(R"({"result":{"rateLimitsByLimitId":{}}})")), none);
  EXPECT_EQ(failure_of(codex(R"({"result":{"rateLimits":[]}})")), none);
  EXPECT_EQ(failure_of(codex(R"({"result":3})")),
            "response carried neither a result object nor an error");
  // One malformed entry fails the whole answer, although "a" is readable. The newline in the key
  // shows up as a space in the message.
  EXPECT_EQ(
      failure_of(codex(
          R"({"result":{"rateLimitsByLimitId":{"a":{"primary":{"usedPercent":1}},"b\nc":3}}})")),
      "`rateLimitsByLimitId.b c` is not a rate-limit snapshot object");

  // The plain rateLimits form uses the slot name alone as the window id. A usedPercent of 250 is
  // passed through without clamping.
  const ProbeOutcome single = codex(
      R"({"result":{"rateLimitsByLimitId":{},"rateLimits":{"planType":"plus","primary":{"usedPercent":250},"secondary":{"usedPercent":1}}}})");
  ASSERT_EQ(single.availability.windows.size(), 2u);
  EXPECT_EQ(single.availability.windows[0].id, "primary");
  EXPECT_EQ(single.availability.windows[0].usage.used_percent, 250);
  EXPECT_EQ(single.availability.windows[1].id, "secondary");
  EXPECT_EQ(single.plan, "plus");
  EXPECT_EQ(single.auth_mode, AuthMode::subscription);
  EXPECT_EQ(single.reset_credits.reason, UnknownReason::not_reported);

  // Each id is limitId, or the map key when that is absent, followed by the slot: own/primary and
  // b/primary. Entries are visited in sorted key order, so "a" comes first though it is written
  // second. It has no planType, so the plan comes from "b". The 9 percent in rateLimits must not
  // appear as a third window.
  const ProbeOutcome by_limit = codex(R"({"result":{"rateLimitsByLimitId":{
      "b":{"limitName":"B name","planType":"pro","primary":{"usedPercent":2}},
      "a":{"limitId":"own","primary":{"usedPercent":1}}},
      "rateLimits":{"primary":{"usedPercent":9}}}})");
  ASSERT_EQ(by_limit.availability.windows.size(), 2u);
  EXPECT_EQ(by_limit.availability.windows[0].id, "own/primary");
  EXPECT_EQ(by_limit.availability.windows[1].id, "b/primary");
  EXPECT_EQ(by_limit.availability.windows[1].label, "B name");
  EXPECT_EQ(by_limit.plan, "pro");

  // A negative or a string usedPercent drops that window. With both slots dropped the outcome is
  // unavailable rather than failed, and still counts as a subscription.
  const ProbeOutcome empty = codex(
      R"({"result":{"rateLimits":{"primary":{"usedPercent":-1},"secondary":{"usedPercent":"5"}}}})");
  EXPECT_EQ(empty.availability.state, Availability::State::unavailable);
  EXPECT_EQ(empty.availability.reason, UnavailableReason::no_windows_reported);
  EXPECT_EQ(empty.auth_mode, AuthMode::subscription);
}

TEST(CodexRateLimits, WindowLengthsAndResets) {
  // One row of the table. The slot is a fragment of JSON members that is spliced into the primary
  // window, and seconds is 0 where the length is unknown.
  struct Case {
    std::string slot;
    WindowSecondsSource source;
    std::uint64_t seconds;
    std::optional<std::string> resets;
  };
  // Minutes become seconds, 300 * 60 = 18000, and must be a positive integer: 0, -5 and 2.5 all
  // give an unknown length. The last row would overflow when multiplied by 60, so the result is
  // held at the largest 64-bit value instead of wrapping. A resetsAt written as 1785326400.0 is a
  // floating-point number in JSON terms and yields no reset time.
  const std::vector<Case> cases = {
      {R"("windowDurationMins":300,"resetsAt":1785326400)", WindowSecondsSource::reported, 18000,
       "2026-07-29T12:00:00Z"},
      {R"("windowDurationMins":0,"resetsAt":1785326400.0)", WindowSecondsSource::unknown, 0,
       std::nullopt},
      {R"("windowDurationMins":-5)", WindowSecondsSource::unknown, 0, std::nullopt},
      {R"("windowDurationMins":2.5,"resetsAt":"x")", WindowSecondsSource::unknown, 0, std::nullopt},
      {R"("windowDurationMins":9223372036854775807)", WindowSecondsSource::reported,
       18446744073709551615u, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    // The fragment goes in after the comma, and the four closing braces end primary, rateLimits,
    // result and the outer object.
    const ProbeOutcome outcome =
        codex(R"({"result":{"rateLimits":{"primary":{"usedPercent":5,)" + c.slot + "}}}}");
    ASSERT_EQ(outcome.availability.windows.size(), 1u);
    const UsageWindow& window = outcome.availability.windows[0];
    EXPECT_EQ(window.seconds_source, c.source);
    EXPECT_EQ(window.window_seconds, c.seconds);
    EXPECT_EQ(window.resets_at, c.resets);
  }
}

// Wraps a JSON value as the rateLimitResetCredits member. A missing member cannot be expressed
// this way, so the test below passes an empty object for that case.
ResetCredits credits(const std::string& value) {
  return read_reset_credits(Json::parse(R"({"rateLimitResetCredits":)" + value + "}"));
}

TEST(CodexResetCredits, Table) {
  EXPECT_EQ(read_reset_credits(Json::object()).reason, UnknownReason::not_reported);
  EXPECT_EQ(credits("null").reason, UnknownReason::not_reported);
  // An absent credits list leaves the optional empty, while an empty array gives a list with no
  // entries. The count is taken as stated and not checked against the list: 2 with no entries is
  // accepted.
  const ResetCredits two = credits(R"({"availableCount":2})");
  EXPECT_EQ(two.state, ResetCredits::State::reported);
  EXPECT_EQ(two.available_count, 2u);
  EXPECT_FALSE(two.credits);
  const ResetCredits empty = credits(R"({"availableCount":2,"credits":[]})");
  ASSERT_TRUE(empty.credits);
  EXPECT_TRUE(empty.credits->empty());

  // Valid id, status and resetType members, so that a row can get past those checks and fail on a
  // later field or a later grant.
  const std::string g = R"("id":"g","status":"available","resetType":"codexRateLimits")";
  // Reading stops at the first problem and the message names it. grantedAt is checked before id,
  // and id before status, which is why the row with a bad date and a numeric id complains about
  // the date. A bad second grant makes the whole answer unreadable even when the first is fine.
  // 2.0 counts as fractional because JSON parses it as floating point, and 253402300800 is the
  // first second of the year 10000.
  const std::vector<std::pair<std::string, std::string>> unreadable = {
      {R"("none")", "`rateLimitResetCredits` is a string rather than an object"},
      {R"({})", "`rateLimitResetCredits` carries no `availableCount`"},
      {R"({"availableCount":-1})",
       "`rateLimitResetCredits.availableCount` is a negative integer rather than a non-negative "
       "integer"},
      {R"({"availableCount":2.0})",
       "`rateLimitResetCredits.availableCount` is a fractional number rather than a non-negative "
       "integer"},
      {R"({"availableCount":"2"})",
       "`rateLimitResetCredits.availableCount` is a string rather than a non-negative integer"},
      {R"({"availableCount":1,"credits":{}})",
       "`rateLimitResetCredits.credits` is an object rather than an array or null"},
      {R"({"availableCount":1,"credits":[7]})",
       "`rateLimitResetCredits.credits[0]` is a number rather than an object"},
      {R"({"availableCount":1,"credits":[{}]})",
       "`rateLimitResetCredits.credits[0]` carries no `grantedAt`"},
      {R"({"availableCount":1,"credits":[{"grantedAt":null}]})",
       "`rateLimitResetCredits.credits[0]` carries a `grantedAt` that is null rather than epoch "
       "seconds"},
      {R"({"availableCount":1,"credits":[{"grantedAt":253402300800,"id":7}]})",
       "`rateLimitResetCredits.credits[0]` carries a `grantedAt` that is outside the four-digit "
       "years rather than epoch seconds"},
      {R"({"availableCount":1,"credits":[{"grantedAt":1.5}]})",
       "`rateLimitResetCredits.credits[0]` carries a `grantedAt` that is a fractional number "
       "rather than epoch seconds"},
      {R"({"availableCount":1,"credits":[{"grantedAt":18446744073709551615}]})",
       "`rateLimitResetCredits.credits[0]` carries a `grantedAt` that is an out-of-range integer "
       "rather than epoch seconds"},
      {R"({"availableCount":1,"credits":[{"grantedAt":1,"id":7}]})",
       "`rateLimitResetCredits.credits[0]` carries a `id` that is a number rather than a string"},
      {R"({"availableCount":1,"credits":[{"grantedAt":1,"id":"g"}]})",
       "`rateLimitResetCredits.credits[0]` carries no `status`"},
      {R"({"availableCount":1,"credits":[{"grantedAt":1,)" + g + R"(,"title":5}]})",
       "`rateLimitResetCredits.credits[0]` carries a `title` that is a number rather than a "
       "string or null"},
      {R"({"availableCount":1,"credits":[{"grantedAt":1,)" + g + R"(},{"grantedAt":1,"id":[]}]})",
       "`rateLimitResetCredits.credits[1]` carries a `id` that is an array rather than a string"},
  };
  for (const auto& [value, message] : unreadable) {
    SCOPED_TRACE(value);
    const ResetCredits read = credits(value);
    EXPECT_EQ(read.state, ResetCredits::State::unknown);
    EXPECT_EQ(read.reason, UnknownReason::unreadable);
    EXPECT_EQ(read.message, message);
  }

  // The last second of the year 9999 is the highest accepted grantedAt, one below the rejected
  // value above. Null is allowed for expiresAt and title and reads as absent, and the newline in
  // the id becomes a space.
  const ResetCredits full = credits(R"({"availableCount":1,"credits":[{"grantedAt":253402300799,
      "expiresAt":null,"id":"g\n1","status":"used","resetType":"codexRateLimits","title":null,
      "description":"d"}]})");
  ASSERT_TRUE(full.credits);
  ASSERT_EQ(full.credits->size(), 1u);
  const CreditGrant& grant = full.credits->front();
  EXPECT_EQ(grant.granted_at, "9999-12-31T23:59:59Z");
  EXPECT_FALSE(grant.expires_at);
  EXPECT_EQ(grant.id, "g 1");
  EXPECT_EQ(grant.status, "used");
  EXPECT_FALSE(grant.title);
  EXPECT_EQ(grant.description, "d");
}

// Takes the body as raw text, unlike the other helpers, because bodies that are not JSON are among
// the cases to cover.
ProbeOutcome copilot(std::uint16_t status, std::string_view body) {
  return read_copilot_response(status, body);
}

// A 200 body must be a JSON object; an array, null, a number and plain text all give the same
// message with the body quoted. The quote is cut at 200 characters, so 201 letters already get the
// ellipsis.
TEST(CopilotUsage, StatusesAndBodies) {
  for (const char* body : {"[]", "null", "42", "not json"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(failure_of(copilot(200, body)),
              "GET /copilot_internal/user returned a body that is not a JSON object: " +
                  std::string(body));
  }
  EXPECT_EQ(failure_of(copilot(200, std::string(201, 'z'))),
            "GET /copilot_internal/user returned a body that is not a JSON object: " +
                std::string(200, 'z') + "…");
  // The status alone decides a 401: the body is broken JSON, yet the outcome is not_logged_in and
  // not a failure.
  const ProbeOutcome logged_out = copilot(401, "{whatever");
  EXPECT_EQ(logged_out.availability.reason, UnavailableReason::not_logged_in);
  EXPECT_EQ(logged_out.reset_credits.reason, UnknownReason::no_reader);
  EXPECT_FALSE(logged_out.plan);
  // Other error statuses quote the trimmed body. An empty body leaves the message ending in a
  // colon and a space.
  EXPECT_EQ(failure_of(copilot(403, " forbidden\n")),
            "GET /copilot_internal/user returned HTTP 403: forbidden");
  EXPECT_EQ(failure_of(copilot(500, "")), "GET /copilot_internal/user returned HTTP 500: ");
}

TEST(CopilotUsage, Documents) {
  const std::string no_snapshots = "the Copilot quota payload carries no `quota_snapshots` object";
  EXPECT_EQ(failure_of(copilot(200, "{}")), no_snapshots);
  EXPECT_EQ(failure_of(copilot(200, R"({"copilot_plan":"x"})")), no_snapshots);
  EXPECT_EQ(failure_of(copilot(200, R"({"quota_snapshots":[]})")), no_snapshots);
  // An empty quota_snapshots object is a valid answer with no windows, unlike a missing one or an
  // array, and the plan is still kept.
  const ProbeOutcome none = copilot(200, R"({"copilot_plan":"ind","quota_snapshots":{}})");
  EXPECT_EQ(none.availability.reason, UnavailableReason::no_windows_reported);
  EXPECT_EQ(none.plan, "ind");
  EXPECT_EQ(none.auth_mode, AuthMode::subscription);

  // Seven snapshots give four windows: a, b, c and g. "d" is dropped because 100.5 remaining would
  // mean negative use, "e" has no readable field and "f" is not an object. The document has a
  // single reset date, and its fraction of a second is dropped in the window's resets_at.
  const ProbeOutcome two = copilot(200, R"({"token_based_billing":true,
      "quota_reset_date_utc":"2026-08-01T00:00:00.123+00:00",
      "quota_snapshots":{"a":{"unlimited":true,"percent_remaining":3},
        "b":{"percent_remaining":25,"entitlement":300,"credits_used":225,"remaining":75,
             "has_quota":true,"overage_permitted":false},
        "c":{"percent_remaining":-10,"remaining":-3},
        "d":{"percent_remaining":100.5},"e":{},"f":5,
        "g":{"unlimited":false,"percent_remaining":100}}})");
  ASSERT_EQ(two.availability.state, Availability::State::available);
  const auto& w = two.availability.windows;
  ASSERT_EQ(w.size(), 4u);
  EXPECT_TRUE(w[0].usage.unlimited);
  EXPECT_EQ(w[0].resets_at, "2026-08-01T00:00:00Z");
  // Use is 100 minus percent_remaining, so 25 left is 75 used. A remaining value of -10 gives 110
  // further down, which is not capped at 100.
  EXPECT_EQ(w[1].usage.used_percent, 75);
  ASSERT_TRUE(w[1].usage.counters);
  // The values are the entitlement, credits used, credits remaining, the has_quota and
  // overage_permitted flags, and the unit. "c" states just `remaining`, which is not enough to
  // produce counters.
  EXPECT_EQ(*w[1].usage.counters, (QuotaCounter{300, 225, 75, true, false, QuotaUnit::ai_credits}));
  EXPECT_EQ(w[2].usage.used_percent, 110);
  EXPECT_FALSE(w[2].usage.counters);
  EXPECT_EQ(w[3].id, "g");
  EXPECT_EQ(w[3].usage.used_percent, 0);

  // A wrongly typed `unlimited` fails the whole document even though "a" is readable. The expected
  // text contains a real newline, since this message repeats the snapshot name as received.
  EXPECT_EQ(
      failure_of(copilot(
          200, R"({"quota_snapshots":{"a":{"percent_remaining":5},"b\n":{"unlimited":null}}})")),
      "the Copilot quota snapshot `b\n` carries an `unlimited` that is null rather than a "
      "boolean");
  // Snapshots are present but none is readable, so this is a failure and not an empty list. The
  // count covers every entry, including the one that is not an object.
  EXPECT_EQ(failure_of(copilot(200, R"({"quota_snapshots":{"a":{"x":1},"b":{},"c":3}})")),
            "the Copilot quota payload carries 3 snapshot(s) with no readable `unlimited` or "
            "`percent_remaining` field");
  // A bad reset date costs just the reset time; the window stays. Indexing with at(0) throws if
  // the list is empty, so no size assertion is needed first.
  const ProbeOutcome unparsable_date = copilot(
      200, R"({"quota_reset_date_utc":"soon","quota_snapshots":{"a":{"percent_remaining":5}}})");
  EXPECT_FALSE(unparsable_date.availability.windows.at(0).resets_at);
  EXPECT_EQ(unparsable_date.availability.windows.at(0).usage.counters, std::nullopt);
}

// A null, empty or blank tier means nobody is logged in, while a missing field or a wrong type is
// a failure. A named tier is still unavailable, with no_headroom_reader as the reason, because
// this output yields a plan but no usage figures.
TEST(CursorUsage, Tiers) {
  const auto tier = [](const std::string& text) { return parse_cursor_about(Json::parse(text)); };
  for (const char* text : {R"({"subscriptionTier":null})", R"({"subscriptionTier":""})",
                           R"({"subscriptionTier":" \t "})"}) {
    SCOPED_TRACE(text);
    const ProbeOutcome outcome = tier(text);
    EXPECT_EQ(outcome.availability.reason, UnavailableReason::not_logged_in);
    EXPECT_EQ(outcome.auth_mode, AuthMode::unknown);
    EXPECT_FALSE(outcome.plan);
  }
  // Trimming serves just the blank check: the reported plan keeps its outer space, and its newline
  // becomes a space.
  const ProbeOutcome pro = tier(R"({"subscriptionTier":" Pro\n"})");
  EXPECT_EQ(pro.availability.reason, UnavailableReason::no_headroom_reader);
  EXPECT_EQ(pro.plan, " Pro ");
  EXPECT_EQ(pro.auth_mode, AuthMode::subscription);
  EXPECT_EQ(failure_of(tier(R"({"subscriptionTier":3})")),
            "cursor's `about` output carries a `subscriptionTier` that is a number rather than a "
            "string or null");
  EXPECT_EQ(failure_of(tier("{}")), "cursor's `about` output carries no `subscriptionTier` field");
}

}  // namespace
}  // namespace tallyforge::domain
