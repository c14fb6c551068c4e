/*
 * Checks when a fallback chain moves on to its next candidate and when a run counts as failed.
 * fall_through_reason turns a result's status and failure kind into a reason to move on, or none.
 * record_fall_through applies that to a growing summary: it returns true after noting a candidate
 * that fell through, and false once a result settles the chain. The exit rules then judge the
 * results, by the last one for a chain and by each of them for a fan-out.
 */
#include "core/domain/run/fallback_chain.hpp"

#include <gtest/gtest.h>

namespace tallyforge::domain {
namespace {

// The id carries a variant while the harness does not, so a test can tell which of the two ends up
// in a summary.
HarnessResult harness_result(Status status, std::optional<FailureKind> kind = std::nullopt) {
  HarnessResult r;
  r.harness = "codex";
  r.harness_id = "codex:work";
  r.status = status;
  r.failure_kind = kind;
  r.error = "said";
  return r;
}

TEST(FallbackChain, FallThroughTable) {
  using enum Status;
  using enum FailureKind;
  struct Row {
    Status status;
    std::optional<FailureKind> kind;
    std::optional<SkipReason> reason;  // without model fallback
    std::optional<SkipReason> with_model_fallback;
  };
  // The status is weighed before the kind. An ok exit falls through for four kinds only, and a
  // nonzero exit for more. A spawn error hides its kind, and a skipped harness counts as not
  // installed unless the kind is auth. Timeouts, cancelled and planned runs settle the chain
  // whatever their kind. model_not_found is the one kind where the two columns differ.
  const std::vector<Row> rows = {
      {ok, auth, SkipReason::auth, SkipReason::auth},
      {ok, rate_limit, SkipReason::rate_limit, SkipReason::rate_limit},
      {ok, quota, SkipReason::quota, SkipReason::quota},
      {ok, server_overloaded, SkipReason::server_overloaded, SkipReason::server_overloaded},
      {ok, session_not_found, {}, {}},
      {ok, std::nullopt, {}, {}},
      {nonzero, session_not_found, SkipReason::session_not_found, SkipReason::session_not_found},
      {nonzero, untrusted_directory, SkipReason::untrusted_directory,
       SkipReason::untrusted_directory},
      {nonzero, input_too_large, SkipReason::input_too_large, SkipReason::input_too_large},
      {nonzero, model_mismatch, SkipReason::model_mismatch, SkipReason::model_mismatch},
      {nonzero, app_server_lost, SkipReason::app_server_lost, SkipReason::app_server_lost},
      {nonzero, model_not_found, {}, SkipReason::model_not_found},
      {nonzero, tool_deferred, {}, {}},
      {nonzero, std::nullopt, {}, {}},
      {spawn_error, std::nullopt, SkipReason::spawn_error, SkipReason::spawn_error},
      {spawn_error, quota, SkipReason::spawn_error, SkipReason::spawn_error},
      {skipped, std::nullopt, SkipReason::not_installed, SkipReason::not_installed},
      {skipped, auth, SkipReason::auth, SkipReason::auth},
      {skipped, rate_limit, SkipReason::not_installed, SkipReason::not_installed},
      {timeout, rate_limit, {}, {}},
      {cancelled, auth, {}, {}},
      {planned, std::nullopt, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(support::enum_name(row.status)) + " " +
                 (row.kind ? std::string(support::enum_name(*row.kind)) : "none"));
    const HarnessResult r = harness_result(row.status, row.kind);
    EXPECT_EQ(fall_through_reason(r, false), row.reason);
    EXPECT_EQ(fall_through_reason(r, true), row.with_model_fallback);
  }
}

TEST(FallbackChain, WorkAlwaysSettles) {
  HarnessResult r = harness_result(Status::nonzero, FailureKind::auth);
  // A nonzero exit with an auth failure would fall through by the table above, but three input
  // tokens are proof of work, so the chain stops at this harness.
  r.usage.input_tokens = 3;
  FallbackSummary summary;
  EXPECT_FALSE(record_fall_through(r, false, summary));
  EXPECT_EQ(summary.ran, "codex");
  EXPECT_FALSE(summary.stopped_without_work);
  EXPECT_TRUE(summary.fell_through.empty());
}

TEST(FallbackChain, SummaryNamesRegistryIds) {
  FallbackSummary summary;
  EXPECT_TRUE(record_fall_through(harness_result(Status::skipped), false, summary));
  // Without a failure kind this result settles the chain. Since its work is marked as none, the
  // summary also records that the chain stopped without work.
  HarnessResult idle = harness_result(Status::nonzero);
  idle.work = RunWork::none;
  EXPECT_FALSE(record_fall_through(idle, false, summary));
  ASSERT_EQ(summary.fell_through.size(), 1u);
  // The entry names codex, not codex:work, and carries the result's error text along as its
  // message.
  EXPECT_EQ(summary.fell_through[0],
            (FallThrough{"codex", SkipReason::not_installed, std::string("said")}));
  EXPECT_EQ(summary.ran, "codex");
  EXPECT_TRUE(summary.stopped_without_work);
}

TEST(FallbackChain, ExitRules) {
  HarnessResult good = harness_result(Status::ok);
  HarnessResult invalid = harness_result(Status::ok);
  invalid.schema_valid = false;
  HarnessResult deferred = harness_result(Status::ok, FailureKind::tool_deferred);
  HarnessResult missing = harness_result(Status::skipped);
  missing.available = false;
  HarnessResult planned = harness_result(Status::planned);

  // With false the chain has failed even though its one result is good. With true the last result
  // decides: a missing harness before a good one is forgiven, but an answer that breaks the schema
  // in last place is not.
  EXPECT_TRUE(chain_failed(std::vector<HarnessResult>{good}, false));
  EXPECT_FALSE(chain_failed(std::vector<HarnessResult>{missing, good}, true));
  EXPECT_TRUE(chain_failed(std::vector<HarnessResult>{good, invalid}, true));

  // An empty fan-out has not failed. The flag matters for harnesses that are not installed, which
  // fail the run only when it is true. A deferred tool call and an invalid answer count as
  // failures despite their ok status.
  EXPECT_FALSE(fan_out_failed({}, true));
  EXPECT_FALSE(fan_out_failed(std::vector<HarnessResult>{good, planned, missing}, false));
  EXPECT_TRUE(fan_out_failed(std::vector<HarnessResult>{good, missing}, true));
  EXPECT_TRUE(fan_out_failed(std::vector<HarnessResult>{deferred}, false));
  EXPECT_TRUE(fan_out_failed(std::vector<HarnessResult>{invalid}, false));
  EXPECT_TRUE(fan_out_failed(std::vector<HarnessResult>{harness_result(Status::cancelled)}, false));
}

}  // namespace
}  // namespace tallyforge::domain
