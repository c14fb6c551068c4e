/*
 * Pins the JSON that serialize_control_report writes for a ControlReport, comparing whole strings
 * so that key order and left-out keys count as much as values. Both tests go through one helper
 * that collects the writer's output in a string.
 */
#include "core/domain/report/control_report.hpp"

#include <gtest/gtest.h>

#include "core/support/json/json_write.hpp"

namespace tallyforge::domain {
namespace {

std::string control_report_json(const ControlReport& report) {
  std::string out;
  support::JsonWriter writer(out);
  serialize_control_report(report, writer);
  return out;
}

// An empty interrupt list is still written as [], while an unset app server leaves out its key
// instead of writing null.
TEST(ControlReport, NeverInterruptedHasEmptyListAndNoAppServer) {
  EXPECT_EQ(control_report_json({"/s/control/a.sock", ControlMechanism::opencode_http, {}, {}}),
            R"({"socket":"/s/control/a.sock","mechanism":"opencode-http","interrupts":[]})");
}

TEST(ControlReport, RecordsKeepOrderAndOnlyTheirOwnKeys) {
  // The four records differ in which optional keys they earn: reason for the refused one,
  // redirected for the third and fourth, redirection_lost for the fourth alone.
  const ControlReport report{
      "/s",
      ControlMechanism::codex_app_server,
      {InterruptRecord{false, false, RefusalReason::no_active_turn, "2026-07-29T12:00:00Z"},
       InterruptRecord{true, false, std::nullopt, "2026-07-29T12:00:01Z"},
       InterruptRecord{true, true, std::nullopt, "2026-07-29T12:00:02Z"},
       InterruptRecord{true, true, std::nullopt, "2026-07-29T12:00:03Z", true}},
      AppServerRef{4242, "codex-app-server:abc"}};
  EXPECT_EQ(
      control_report_json(report),
      R"({"socket":"/s","mechanism":"codex-app-server","interrupts":[)"
      R"({"outcome":"refused","verb":"interrupt","at":"2026-07-29T12:00:00Z","reason":"no_active_turn"},)"
      R"({"outcome":"served","verb":"interrupt","at":"2026-07-29T12:00:01Z"},)"
      R"({"outcome":"served","verb":"interrupt","at":"2026-07-29T12:00:02Z","redirected":true},)"
      R"({"outcome":"served","verb":"interrupt","at":"2026-07-29T12:00:03Z","redirected":true,)"
      R"("redirection_lost":true}],)"
      R"("app_server":{"pid":4242,"pool_key":"codex-app-server:abc"}})");
}

}  // namespace
}  // namespace tallyforge::domain
