/*
 * Fixes the names of the result enums, the mapping from failure kinds to skip reasons, and the
 * arithmetic of usage sums. The names go through a shared round-trip helper, and the refusal test
 * pins the full error message of the readers. The mapping test walks the failure-kind name table
 * by index instead of listing pairs, so an added kind is covered as soon as it is in that table.
 */
#include "core/domain/report/result_values.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

#include "tests/unit/enum_round_trip.hpp"

namespace tallyforge::domain {
namespace {

using support::read_enum_name;
using test_support::expect_round_trip;

// FailureKind is spelled with underscores, while Status and SkipReason use hyphens: the same cause
// is rate_limit as a failure and rate-limit as a skip.
TEST(ResultValues, EveryValueCarriesItsNameInDeclarationOrder) {
  expect_round_trip<Status>({{Status::ok, "ok"},
                             {Status::nonzero, "nonzero"},
                             {Status::timeout, "timeout"},
                             {Status::cancelled, "cancelled"},
                             {Status::spawn_error, "spawn-error"},
                             {Status::skipped, "skipped"},
                             {Status::planned, "planned"}});
  expect_round_trip<FailureKind>({{FailureKind::auth, "auth"},
                                  {FailureKind::rate_limit, "rate_limit"},
                                  {FailureKind::model_not_found, "model_not_found"},
                                  {FailureKind::quota, "quota"},
                                  {FailureKind::session_not_found, "session_not_found"},
                                  {FailureKind::tool_deferred, "tool_deferred"},
                                  {FailureKind::untrusted_directory, "untrusted_directory"},
                                  {FailureKind::input_too_large, "input_too_large"},
                                  {FailureKind::model_mismatch, "model_mismatch"},
                                  {FailureKind::server_overloaded, "server_overloaded"},
                                  {FailureKind::app_server_lost, "app_server_lost"}});
  expect_round_trip<SkipReason>({{SkipReason::not_installed, "not-installed"},
                                 {SkipReason::spawn_error, "spawn-error"},
                                 {SkipReason::auth, "auth"},
                                 {SkipReason::quota, "quota"},
                                 {SkipReason::session_not_found, "session-not-found"},
                                 {SkipReason::untrusted_directory, "untrusted-directory"},
                                 {SkipReason::input_too_large, "input-too-large"},
                                 {SkipReason::model_mismatch, "model-mismatch"},
                                 {SkipReason::model_not_found, "model-not-found"},
                                 {SkipReason::rate_limit, "rate-limit"},
                                 {SkipReason::server_overloaded, "server-overloaded"},
                                 {SkipReason::app_server_lost, "app-server-lost"}});
  expect_round_trip<RunWork>({{RunWork::done, "done"}, {RunWork::none, "none"}});
  expect_round_trip<SessionPhase>(
      {{SessionPhase::create, "create"}, {SessionPhase::continue_, "continue"}});
  expect_round_trip<BatchStrategy>(
      {{BatchStrategy::speed, "speed"}, {BatchStrategy::min_tokens, "min-tokens"}});
  EXPECT_EQ(skip_reason_name(SkipReason::app_server_lost), "app-server-lost");
}

TEST(ResultValues, ReadersRefuseTheOtherFamilysSpelling) {
  // The readers run while this table is being filled, so the loop only compares strings. Matching
  // is exact: neither a hyphen for an underscore nor a capital letter is forgiven, and the message
  // lists the accepted names.
  const struct {
    std::string name;
    std::string error;
    std::string expected;
  } cases[] = {
      {"snake_case status", read_enum_name<Status>("spawn_error").error(),
       "unknown variant `spawn_error`, expected one of `ok`, `nonzero`, `timeout`, `cancelled`, "
       "`spawn-error`, `skipped`, `planned`"},
      {"capitalised status", read_enum_name<Status>("OK").error(),
       "unknown variant `OK`, expected one of `ok`, `nonzero`, `timeout`, `cancelled`, "
       "`spawn-error`, `skipped`, `planned`"},
      {"kebab-case failure kind", read_enum_name<FailureKind>("rate-limit").error(),
       "unknown variant `rate-limit`, expected one of `auth`, `rate_limit`, `model_not_found`, "
       "`quota`, `session_not_found`, `tool_deferred`, `untrusted_directory`, "
       "`input_too_large`, `model_mismatch`, `server_overloaded`, `app_server_lost`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error, c.expected);
  }
}

TEST(ResultValues, EachFailureKindButToolDeferredHasTheSameSkipReason) {
  // The cast needs the name table and the enum to share one order, with values counting up from
  // zero.
  for (std::size_t i = 0; i < k_failure_kind_names.size(); ++i) {
    const auto kind = static_cast<FailureKind>(i);
    SCOPED_TRACE(std::string(k_failure_kind_names[i]));
    const std::optional<SkipReason> reason = skip_reason_for(kind);
    // This is the one failure without a skip reason, so there is no name to compare below.
    if (kind == FailureKind::tool_deferred) {
      EXPECT_FALSE(reason.has_value());
      continue;
    }
    ASSERT_TRUE(reason.has_value());
    // The expected name is derived, not listed: session_not_found must map to the reason named
    // session-not-found.
    std::string kebab(k_failure_kind_names[i]);
    std::replace(kebab.begin(), kebab.end(), '_', '-');
    EXPECT_EQ(skip_reason_name(*reason), kebab);
  }
}

TEST(Usage, SumsStartAtTheFirstValueAndSaturate) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  Usage usage;
  EXPECT_TRUE(usage.empty());
  // The first value added to an unset sum becomes the sum, and the second is added to it: 3, then
  // 7.
  add_to_sum(usage.input_tokens, 3);
  add_to_sum(usage.input_tokens, 4);
  add_to_sum(usage.cost_usd, 0.5);
  add_to_sum(usage.cost_usd, 0.25);
  // Fields that were not added to stay unset instead of becoming zero. The costs 0.5 and 0.25 are
  // exact in binary, so 0.75 can be compared without a tolerance.
  EXPECT_EQ(usage, (Usage{7, std::nullopt, std::nullopt, std::nullopt, 0.75}));
  EXPECT_FALSE(usage.empty());

  add_to_sum(usage.output_tokens, max - 1);
  // Plain unsigned addition would wrap round to 3 here; the sum stops at the maximum instead.
  add_to_sum(usage.output_tokens, 5);
  EXPECT_EQ(usage.output_tokens, max);
  // A full sum stays full, even when the largest possible value is added.
  add_to_sum(usage.output_tokens, max);
  EXPECT_EQ(usage.output_tokens, max);
}

}  // namespace
}  // namespace tallyforge::domain
