/*
 * Checks two renderings of a usage report: JSON, made by passing the result of usage_report_forms
 * to render_report, and the plain text of render_usage_report. The tests build identity entries by
 * hand or through probe_entry, render them and compare with literal text, so key order, spacing
 * and the closing newline are part of what they fix. Further tests cover pieces beneath the
 * renderers: the string helpers that flatten and shorten text, and the split of credit grants into
 * recognised and other ones. The tests share no state, because the helper functions return fresh
 * values.
 */
#include "core/domain/usage/usage_report.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/domain/usage/usage_text.hpp"

namespace tallyforge::domain {
namespace {

// The JSON view and the text view are both checked against this entry. It goes through probe_entry
// instead of filling fields by hand, because probe_entry settles the reset credits, which both
// expected outputs show as unknown for want of a reader.
IdentityEntry opencode_entry() {
  return probe_entry(
      "opencode", IdentitySelector::ambient(),
      unavailable_outcome(UnavailableReason::no_plan_quota, AuthMode::unknown, std::nullopt));
}

// A failed render is recorded by EXPECT_TRUE, and the caller then gets an empty string, so its own
// comparison fails too instead of reading a missing value. ASSERT_TRUE would not compile here,
// since it returns from a void function.
std::string compact(const UsageReport& report) {
  auto text = render_report(usage_report_forms(report), EmitFormat::compact_json);
  EXPECT_TRUE(text);
  return text.value_or("");
}

// Leaves the other fields at their defaults, so a test sees just the keys it sets. The window
// named "weird" below shows the result: no label, no counters, and a seconds source of unknown.
UsageWindow metered(std::string id, double percent) {
  UsageWindow window;
  window.id = std::move(id);
  window.usage.used_percent = percent;
  return window;
}

// The selector, variant and plan stay at their defaults. A default selector prints as ambient, and
// an unset variant or plan is left out of both outputs.
IdentityEntry available_entry(std::vector<UsageWindow> windows) {
  IdentityEntry entry;
  entry.harness = "codex";
  entry.auth_mode = AuthMode::subscription;
  entry.availability = Availability::available(std::move(windows));
  entry.reset_credits = ResetCredits::unknown(UnknownReason::not_reported);
  return entry;
}

TEST(UsageReport, OpencodeEntryInCompactJson) {
  const UsageReport report{"2026-07-29T12:00:00Z", {opencode_entry()}};
  EXPECT_EQ(compact(report),
            R"({"schema_version":"0.1","observed_at":"2026-07-29T12:00:00Z","identities":[)"
            R"({"harness":"opencode","selector":{"kind":"ambient"},"auth_mode":"unknown",)"
            R"("availability":{"state":"unavailable","reason":"no_plan_quota"},)"
            R"("reset_credits":{"state":"unknown","reason":{"kind":"no_reader"}}}]})"
            "\n");
}

TEST(UsageReport, WindowsWriteOnlyPresentKeysAndNonFinitePercentAsNull) {
  // JSON has no number for NaN, so the key must stay and carry null. A bare nan in the output
  // would make the whole document unparsable.
  UsageWindow unknown_length = metered("weird", std::numeric_limits<double>::quiet_NaN());
  UsageWindow full = metered("premium", 42);
  full.label = "Premium";
  // The values are positional: entitlement, used, remaining, has_quota, overage_permitted, unit.
  // Here 303 used of 300 leaves -3, and the negative remainder must reach the output unclamped.
  full.usage.counters = QuotaCounter{300, 303, -3, false, true, QuotaUnit::ai_credits};
  full.seconds_source = WindowSecondsSource::reported;
  full.window_seconds = 18000;
  full.resets_at = "2026-07-29T12:00:00Z";
  full.scope = "Opus";
  // An explicit false is written out, while the two windows that leave is_binding unset get no
  // such key. The field therefore has three states, and false must not be treated as absent.
  full.is_binding = false;
  UsageWindow unlimited;
  unlimited.id = "chat";
  // The unlimited flag changes the kind and drops used_percent altogether, even as null. That
  // keeps it distinct from the metered window whose percentage is not finite.
  unlimited.usage.unlimited = true;
  IdentityEntry entry = available_entry({unknown_length, full, unlimited});
  entry.variant = "work";
  entry.plan = "pro";
  entry.selector = IdentitySelector::env_path("CODEX_HOME", "/h/.codex");
  const UsageReport report{"T", {entry}};
  EXPECT_EQ(
      compact(report),
      R"({"schema_version":"0.1","observed_at":"T","identities":[{"harness":"codex","variant":"work",)"
      R"("selector":{"kind":"env_path","env":"CODEX_HOME","path":"/h/.codex"},"auth_mode":"subscription",)"
      R"("plan":"pro","availability":{"state":"available","windows":[)"
      R"({"id":"weird","usage":{"kind":"metered","used_percent":null},"window_seconds_source":"unknown"},)"
      R"({"id":"premium","label":"Premium","usage":{"kind":"metered","used_percent":42.0,"counters":)"
      R"({"entitlement":300,"used":303,"remaining":-3,"has_quota":false,"overage_permitted":true,"unit":"ai_credits"}},)"
      R"("window_seconds_source":"reported","window_seconds":18000,"resets_at":"2026-07-29T12:00:00Z",)"
      R"("scope":"Opus","is_binding":false},)"
      R"({"id":"chat","usage":{"kind":"unlimited"},"window_seconds_source":"unknown"}]},)"
      R"("reset_credits":{"state":"unknown","reason":{"kind":"not_reported"}}}]})"
      "\n");
}

TEST(UsageReport, NotesCreditsAndSecretSelector) {
  IdentityEntry failed;
  failed.harness = "copilot";
  failed.selector = IdentitySelector::env_secret("GH_TOKEN");
  // The second member of a note is written under a key that depends on its kind: "message" for
  // probe_failed here, "bin" for binary_missing in the next entry.
  failed.availability = Availability::unknown({ProbeNote::Kind::probe_failed, "boom"});
  failed.reset_credits = ResetCredits::unknown(UnknownReason::unreadable, "bad");
  IdentityEntry missing;
  missing.harness = "cursor";
  missing.availability = Availability::unknown({ProbeNote::Kind::binary_missing, "cursor-agent"});
  // The count and the list are independent: 2 are available although one grant is listed, and that
  // one is expired. Both must be written as given. The empty sixth member of the grant leaves no
  // key between expires_at and description.
  missing.reset_credits = ResetCredits::reported(
      2,
      std::vector<CreditGrant>{{"g1", "expired", "codexRateLimits", "A", "B", std::nullopt, "t"}});
  // An available entry without windows still writes an empty array, so a reader can tell it from
  // an unavailable one. Credits reported without a list, in contrast, leave out the "credits" key.
  IdentityEntry empty = available_entry({});
  empty.reset_credits = ResetCredits::reported(0, std::nullopt);
  const UsageReport report{"T", {failed, missing, empty}};
  const std::string text = compact(report);
  EXPECT_NE(text.find(R"("selector":{"kind":"env_secret","env":"GH_TOKEN"})"), std::string::npos);
  EXPECT_NE(
      text.find(
          R"("availability":{"state":"unknown","reason":{"kind":"probe_failed","message":"boom"}})"),
      std::string::npos);
  EXPECT_NE(
      text.find(
          R"("reset_credits":{"state":"unknown","reason":{"kind":"unreadable","message":"bad"}})"),
      std::string::npos);
  EXPECT_NE(text.find(R"({"kind":"binary_missing","bin":"cursor-agent"})"), std::string::npos);
  EXPECT_NE(
      text.find(
          R"("reset_credits":{"state":"reported","available_count":2,"credits":[{"id":"g1","status":"expired","reset_type":"codexRateLimits","granted_at":"A","expires_at":"B","description":"t"}]})"),
      std::string::npos)
      << text;
  // The closing braces belong to the searched text: they follow the count directly, which proves
  // that no "credits" key comes after it.
  EXPECT_NE(text.find(R"("windows":[]},"reset_credits":{"state":"reported","available_count":0}})"),
            std::string::npos);
}

TEST(UsageReport, PrettyJsonIndentsByTwo) {
  // With no identities the array stays as [] on one line instead of opening an indented block, and
  // the output still ends in a newline.
  const UsageReport report{"T", {}};
  auto text = render_report(usage_report_forms(report), EmitFormat::pretty_json);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      "{\n  \"schema_version\": \"0.1\",\n  \"observed_at\": \"T\",\n  \"identities\": []\n}\n");
}

// The same outcome, with one reported credit, goes in under different harness ids. It survives for
// codex, while copilot and the unregistered id "nope" end up unknown. For copilot the reason is
// also checked, so a reported value is replaced, not merely hidden.
TEST(UsageEntry, ResetCreditsKeptOnlyForCodex) {
  ProbeOutcome outcome;
  outcome.reset_credits = ResetCredits::reported(1, std::nullopt);
  EXPECT_EQ(probe_entry("copilot", {}, outcome).reset_credits.reason, UnknownReason::no_reader);
  EXPECT_EQ(probe_entry("copilot", {}, outcome).reset_credits.state, ResetCredits::State::unknown);
  EXPECT_EQ(probe_entry("codex", {}, outcome).reset_credits.state, ResetCredits::State::reported);
  EXPECT_EQ(probe_entry("nope", {}, outcome).reset_credits.state, ResetCredits::State::unknown);
  EXPECT_FALSE(probe_entry("codex", {}, outcome).variant);
}

TEST(UsageText, SingleLineExcerptAndCredentialText) {
  // Control characters are replaced one for one, not collapsed: CR and LF give two spaces, the tab
  // gives one, and U+0085 gives one although it takes two bytes in UTF-8. The é is not a control
  // character and stays.
  EXPECT_EQ(usage_single_line("a\r\nb\tc\u0085d é"), "a  b c d é");
  const std::string two_hundred(200, 'x');
  // The limit is 200 characters, inclusive: exactly 200 come back unchanged, and the 201st is
  // replaced by an ellipsis.
  EXPECT_EQ(payload_excerpt(two_hundred), two_hundred);
  EXPECT_EQ(payload_excerpt(two_hundred + "y"), two_hundred + "…");
  // Shows that the limit counts characters, not bytes. The input has 201 characters in 203 bytes;
  // the cut after character 200 keeps the first é whole, where a cut after byte 200 would split
  // it.
  EXPECT_EQ(payload_excerpt(std::string(199, 'x') + "éé"), std::string(199, 'x') + "é…");
  EXPECT_EQ(payload_excerpt(" \n word \n "), "word");
  EXPECT_EQ(credential_source_text(IdentitySelector::env_secret("GH_TOKEN")), "GH_TOKEN=<secret>");
  // A newline inside a path would break the identity header over two lines, so it is flattened to
  // a space as in usage_single_line.
  EXPECT_EQ(credential_source_text(IdentitySelector::env_path("CODEX_HOME", "/a\nb")),
            "CODEX_HOME=/a b");
  EXPECT_EQ(credential_source_text(IdentitySelector::ambient()), "ambient");
}

TEST(UsageTextView, OpencodeIsFiveLines) {
  EXPECT_EQ(render_usage_report({"2026-07-29T12:00:00Z", {opencode_entry()}}),
            "usage as of 2026-07-29T12:00:00Z\n"
            "\n"
            "opencode [ambient] · auth unknown\n"
            "  no headroom to report: no first-party plan quota exists to report\n"
            "  reset credits: unknown — not read for this harness\n");
  // Without identities the blank line that separates the header from the first entry is missing as
  // well.
  EXPECT_EQ(render_usage_report({"X", {}}), "usage as of X\n");
}

TEST(UsageTextView, WindowsRoundingCountersAndBinding) {
  // This value and the 42.5 below lie exactly halfway between two integers. They print as 100 and
  // 42, so ties go to the even neighbour; rounding halves up would give 43 for the second.
  UsageWindow same = metered("five_hour", 99.5);
  // A label equal to the id is not repeated. The weekly window differs in case alone, and that is
  // enough to print "weekly (Weekly)".
  same.label = "five_hour";
  same.resets_at = "2026-07-29T12:00:00Z";
  same.is_binding = true;
  UsageWindow half = metered("weekly", 42.5);
  half.label = "Weekly";
  // In the text view false adds nothing to the line, unlike in JSON, where it is written out.
  half.is_binding = false;
  UsageWindow exhausted = metered("premium", 100);
  // Nothing is left and overage is not permitted, which yields "exhausted and blocked". The next
  // window is further over its limit, 13 of 10, but permits overage and so gets no such remark;
  // its unspecified unit also drops the words "AI credits".
  exhausted.usage.counters = QuotaCounter{300, 300, 0, false, false, QuotaUnit::ai_credits};
  UsageWindow over = metered("chat", 101);
  over.usage.counters = QuotaCounter{10, 13, -3, false, true, QuotaUnit::unspecified};
  UsageWindow unlimited;
  unlimited.id = "u";
  unlimited.usage.unlimited = true;
  IdentityEntry entry = available_entry({same, half, exhausted, over, unlimited});
  entry.variant = "work";
  entry.plan = "pro";
  entry.selector = IdentitySelector::env_path("CODEX_HOME", "/home/u/.codex-work");
  EXPECT_EQ(render_usage_report({"T", {entry}}),
            "usage as of T\n\n"
            "codex:work [CODEX_HOME=/home/u/.codex-work] · plan pro · auth subscription\n"
            "  five_hour: 100% used · resets 2026-07-29T12:00:00Z ← binding\n"
            "  weekly (Weekly): 42% used\n"
            "  premium: 100% used (300 of 300 AI credits used, 0 left · exhausted and blocked)\n"
            "  chat: 101% used (13 of 10 used, -3 left)\n"
            "  u: unlimited\n"
            "  reset credits: unknown — the harness's answer carried no summary\n");
}

TEST(UsageTextView, NotesAndReasons) {
  // The field `lines` holds what must follow the identity header. The header is put together in
  // the loop, so a new case needs just its own two lines.
  struct Case {
    Availability availability;
    AuthMode auth;
    ResetCredits credits;
    std::string lines;
  };
  const std::vector<Case> cases = {
      {Availability::unknown({ProbeNote::Kind::unprobed, ""}), AuthMode::unknown,
       ResetCredits::unknown(UnknownReason::no_answer),
       "  unknown: not probed\n  reset credits: unknown — the probe got no rate-limit answer to "
       "read them from\n"},
      {Availability::unknown({ProbeNote::Kind::binary_missing, "codex"}), AuthMode::api_key,
       ResetCredits::unknown(UnknownReason::unreadable, "why"),
       "  unknown: `codex` is not installed, so nothing could be probed\n  reset credits: unknown "
       "— unreadable: why\n"},
      {Availability::unavailable(UnavailableReason::api_key_auth), AuthMode::api_key,
       ResetCredits::reported(0, std::nullopt),
       "  no headroom to report: API-key auth — this harness exposes no plan headroom in this "
       "mode\n  reset credits: none available\n"},
      {Availability::unavailable(UnavailableReason::no_headroom_reader), AuthMode::subscription,
       ResetCredits::reported(0, std::nullopt),
       "  no headroom to report: a plan quota exists, but this CLI exposes no non-interactive "
       "reader for it\n  reset credits: none available\n"},
  };
  for (const Case& c : cases) {
    IdentityEntry entry;
    entry.harness = "codex";
    entry.auth_mode = c.auth;
    entry.availability = c.availability;
    entry.reset_credits = c.credits;
    const std::string text = render_usage_report({"T", {entry}});
    // Covers the modes used in the table; a case with another mode would need its own branch here,
    // or it would be expected to print "unknown".
    const std::string auth = c.auth == AuthMode::api_key        ? "api key"
                             : c.auth == AuthMode::subscription ? "subscription"
                                                                : "unknown";
    EXPECT_EQ(text, "usage as of T\n\ncodex [ambient] · auth " + auth + "\n" + c.lines);
  }
}

CreditGrant grant(std::string status, std::string type, std::optional<std::string> expires) {
  return CreditGrant{"id", std::move(status), std::move(type), "G", std::move(expires), {}, {}};
}

TEST(UsageTextView, ResetCreditVariants) {
  // Renders a report with one entry and returns what follows the last "  reset credits: ", a label
  // of 17 characters. If the label changes length, the 17 must change with it.
  const auto line = [](std::string harness, ResetCredits credits) {
    IdentityEntry entry;
    entry.harness = std::move(harness);
    entry.availability = Availability::available({});
    entry.reset_credits = std::move(credits);
    const std::string text = render_usage_report({"T", {entry}});
    return text.substr(text.rfind("  reset credits: ") + 17);
  };
  const CreditGrant early = grant("available", "codexRateLimits", "2026-01-01T00:00:00Z");
  const CreditGrant late = grant("available", "codexRateLimits", "2026-02-01T00:00:00Z");
  const CreditGrant never = grant("available", "codexRateLimits", std::nullopt);
  const CreditGrant expired = grant("expired", "codexRateLimits", "2025-01-01T00:00:00Z");
  const CreditGrant other_type = grant("available", "other", "2025-01-01T00:00:00Z");
  // The later grant comes first in the list, so taking the first element would fail. As 2 are
  // available and 2 are listed, the earliest date may be called the soonest.
  EXPECT_EQ(line("codex", ResetCredits::reported(2, std::vector{late, early})),
            "2 available · soonest expires 2026-01-01T00:00:00Z\n");
  // One of the two credits is not listed and might expire earlier, so the wording must stay weaker
  // than "soonest".
  EXPECT_EQ(line("codex", ResetCredits::reported(2, std::vector{late})),
            "2 available · earliest known expiry 2026-02-01T00:00:00Z (1 of 2 listed; "
            "account-wide soonest unknown)\n");
  EXPECT_EQ(line("codex", ResetCredits::reported(1, std::vector{never})),
            "1 available · none expire\n");
  EXPECT_EQ(line("codex", ResetCredits::reported(3, std::nullopt)),
            "3 available · expiry unknown (0 of 3 listed)\n");
  // Just the first grant is recognised: the second has another status and the third another type.
  // Both carry earlier dates, from 2025, which must not win, and they do not count as listed,
  // hence 1 of 2.
  EXPECT_EQ(line("codex", ResetCredits::reported(2, std::vector{early, expired, other_type})),
            "2 available · earliest known expiry 2026-01-01T00:00:00Z (1 of 2 listed; "
            "account-wide soonest unknown) · 2 listed with unrecognized status or type\n");
  // A count of zero does not suppress the remark about unrecognised grants.
  EXPECT_EQ(line("codex", ResetCredits::reported(0, std::vector{expired})),
            "none available · 1 listed with unrecognized status or type\n");
  // Only the codex kind knows a reset type.
  EXPECT_EQ(line("copilot", ResetCredits::reported(1, std::vector{early})),
            "1 available · expiry unknown (0 of 1 listed) · 1 listed with unrecognized status or "
            "type\n");
}

TEST(UsageTextView, PartitionKeepsOrder) {
  // The letters in the expiry field serve as tags. The recognised grants must come out as b, a,
  // which is input order; sorting by expiry would give a, b.
  const std::vector<CreditGrant> grants = {grant("available", "codexRateLimits", "b"),
                                           grant("x", "codexRateLimits", "c"),
                                           grant("available", "codexRateLimits", "a")};
  // The results are read through get(), as references to the grants, so the vector has to be a
  // named variable that outlives them.
  const PartitionedGrants parts = partition_credit_grants(grants, "codex");
  ASSERT_EQ(parts.recognised.size(), 2u);
  EXPECT_EQ(parts.recognised[0].get().expires_at, "b");
  EXPECT_EQ(parts.recognised[1].get().expires_at, "a");
  ASSERT_EQ(parts.others.size(), 1u);
  EXPECT_TRUE(partition_credit_grants(grants, "unknown-id").recognised.empty());
}

}  // namespace
}  // namespace tallyforge::domain
