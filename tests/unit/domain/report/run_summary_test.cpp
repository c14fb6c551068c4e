/*
 * Checks the one-line failure text a run ends with and the report it is read from. The tests build
 * harness results by hand, pass them through assemble_run_report, and compare the complete
 * sentence, so a change of wording fails here. A report without a fallback summary is described by
 * counts, and one with a summary is described as a chain. The later tests cover the pieces that
 * text rests on: the excerpt of captured output, the removal of control characters, and the fields
 * that assembly derives.
 */
#include "core/domain/report/run_summary.hpp"

#include <gtest/gtest.h>

namespace tallyforge::domain {
namespace {

// The harness name is the part of the id before the colon: "claude-code:w" gives "claude-code",
// and an id without a colon is taken whole because find returns npos. The name has to be cut
// before the id is moved from.
HarnessResult result(std::string id, Status status) {
  HarnessResult r;
  r.harness = id.substr(0, id.find(':'));
  r.harness_id = std::move(id);
  r.status = status;
  return r;
}

// The 2 is the schema retry limit, which has no effect here since no schema is set. The default of
// no fallback summary selects the counting form of the failure line.
RunReport report(std::vector<HarnessResult> results,
                 std::optional<FallbackSummary> fallback = std::nullopt) {
  RunReport facts;
  facts.prompt = "p";
  facts.fallback = std::move(fallback);
  return assemble_run_report(std::move(facts), 2, std::move(results));
}

TEST(RunSummary, CountsAndNothingInstalled) {
  // A skipped result alone is not enough to count as not installed; available must be false too,
  // which is why it is cleared by hand.
  HarnessResult missing = result("goose", Status::skipped);
  missing.available = false;
  HarnessResult broken = result("codex", Status::nonzero);
  const RunReport three = report({result("claude-code", Status::ok), broken, missing});
  // With false the missing goose is left out of the count, so only codex fails: 1 of 3. With true
  // it counts as well, giving 2 of 3. The total stays 3 in both.
  EXPECT_EQ(failure_summary_line(three, false),
            "tallyforge: 1/3 harness run(s) did not succeed (see results[].status and "
            "results[].error)");
  EXPECT_EQ(failure_summary_line(three, true),
            "tallyforge: 2/3 harness run(s) did not succeed (see results[].status and "
            "results[].error)");
  // goose appears twice but is listed once in the expected text, and the variant is listed by its
  // full id, qwen:a. The line switches from counts to this form when no result is available.
  const RunReport none = report({missing, missing, result("qwen:a", Status::skipped)});
  RunReport none_available = none;
  none_available.results[2].available = false;
  EXPECT_EQ(failure_summary_line(none_available, true),
            "tallyforge: no selected harness could be run \u2014 not installed: goose, qwen:a; "
            "nothing executed");
}

TEST(RunSummary, ChainForms) {
  // The members are the harness that ran, the candidates fallen through with reason and message,
  // and whether the chain stopped without work. No harness in the first place means the chain was
  // exhausted.
  FallbackSummary all_fell{std::nullopt,
                           {{"goose", SkipReason::not_installed, std::nullopt},
                            {"codex", SkipReason::auth, std::nullopt}},
                           false};
  EXPECT_EQ(failure_summary_line(report({}, all_fell), false),
            "tallyforge: no selected harness could be run \u2014 all 2 fallback candidate(s) "
            "failed to start (not-installed, auth); nothing executed");
  // A candidate that lost its app-server had started its turn.
  FallbackSummary lost_only{std::nullopt, {{"codex", SkipReason::app_server_lost, "gone"}}, false};
  EXPECT_EQ(failure_summary_line(report({}, lost_only), false),
            "tallyforge: no selected harness could finish \u2014 all 1 fallback candidate(s) "
            "started a turn and lost the app-server running it (app-server-lost)");
  // Mixing both kinds of failure changes the wording: one candidate did start a turn, so the line
  // says "finish" rather than "run", drops "nothing executed", and splits the total of 3 into 1
  // lost and 2 never started.
  all_fell.fell_through.push_back({"codex", SkipReason::app_server_lost, std::nullopt});
  EXPECT_EQ(failure_summary_line(report({}, all_fell), false),
            "tallyforge: no selected harness could finish \u2014 all 3 fallback candidate(s) fell "
            "through (not-installed, auth, app-server-lost): 1 started a turn and lost the "
            "app-server running it, 2 failed to start");

  // The summary names the registry id claude-code, while the line prints the result's own id with
  // its variant, claude-code:w.
  HarnessResult deferred = result("claude-code:w", Status::nonzero);
  deferred.exit_code = 3;
  deferred.failure_kind = FailureKind::tool_deferred;
  // The tab, the newline and the double space must each come out as one space, so that the message
  // stays on a single line.
  deferred.error = "harness deferred\ta call\n  twice";
  FallbackSummary stopped{"claude-code", {}, false};
  const std::string tail =
      " \u2014 so the chain stopped there and tried no candidate after it; it said: ";
  EXPECT_EQ(failure_summary_line(report({deferred}, stopped), false),
            "tallyforge: fallback harness `claude-code:w` ran but did not succeed (status "
            "nonzero, exit 3, failure_kind tool_deferred)" +
                tail + "harness deferred a call twice");

  // This flag alone changes the opening to "nothing to show for it". With the error cleared and no
  // captured output either, the line has to say that there was nothing to quote.
  stopped.stopped_without_work = true;
  deferred.error.reset();
  EXPECT_EQ(failure_summary_line(report({deferred}, stopped), false),
            "tallyforge: fallback harness `claude-code:w` failed with nothing to show for it "
            "\u2014 no tool call, no billed usage, and no cause it could classify (status "
            "nonzero, exit 3, failure_kind tool_deferred)" +
                tail + "nothing \u2014 it wrote no error, no stderr and no stdout");

  // There is no exit code or failure kind here, so the brackets hold just the status. With no
  // error set, the excerpt comes from stderr and is labelled as such.
  HarnessResult worked = result("codex", Status::timeout);
  worked.work = RunWork::done;
  worked.stderr_text = std::string(1000, 'e');
  stopped.stopped_without_work = false;
  // The quoted part is cut at 400 characters before the ellipsis: 9 for "(stderr) " and 391 of the
  // 1000 letters.
  EXPECT_EQ(failure_summary_line(report({worked}, stopped), false),
            "tallyforge: fallback harness `codex` did the task's work and did not succeed, for a "
            "cause it could not classify (status timeout)" +
                tail + "(stderr) " + std::string(391, 'e') + "\u2026");
}

TEST(RunSummary, ExcerptKeepsTheLastLinesThatFit) {
  // Text made up of blank lines yields no excerpt at all, not a bare label, which lets a caller
  // tell that there is nothing to quote.
  EXPECT_EQ(truncate_with_ellipsis(" \n \n", "(stderr) "), std::nullopt);
  EXPECT_EQ(truncate_with_ellipsis("a\n  b  \n\nc\n", "(stderr) "), "(stderr) a b c");
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "line " + std::to_string(i) + "\n";
  const std::optional<std::string> excerpt = truncate_with_ellipsis(many, "(stdout) ");
  ASSERT_TRUE(excerpt);
  EXPECT_TRUE(excerpt->starts_with("(stdout) \u2026line "));
  EXPECT_TRUE(excerpt->ends_with("line 1998 line 1999"));
  // size() counts bytes, and the ellipsis takes three in UTF-8, hence 400 plus 3. The label is
  // part of the 400.
  EXPECT_LE(excerpt->size(), 400u + 3u);
  // The last line is taken whole, however long.
  EXPECT_EQ(truncate_with_ellipsis("x\n" + std::string(500, 'y'), "(stderr) "),
            "(stderr) \u2026" + std::string(500, 'y'));
}

// Control characters are removed without a space in their place, including U+0085, which lies
// above ASCII. The accented letter just beyond that range stays.
TEST(RunSummary, StripControl) { EXPECT_EQ(strip_control("a\tb\nc\u0085d\u00e9"), "abcd\u00e9"); }

TEST(RunSummary, Assembly) {
  RunReport facts;
  facts.prompt = "first";
  facts.resume = "s1";
  facts.fork = true;
  facts.permission_mode = PermissionMode::bypass;
  // facts is passed as an lvalue because the second half of the test changes it and assembles
  // again. The limit of 4 is dropped while there is no schema, and an unset version is filled in
  // with the current one.
  RunReport without_schema = assemble_run_report(facts, 4, {});
  EXPECT_EQ(without_schema.tallyforge_version, "0.28.1");
  EXPECT_TRUE(without_schema.fork);
  EXPECT_TRUE(without_schema.bypass_permissions);
  EXPECT_EQ(without_schema.schema_max_retries, std::nullopt);
  // An empty object still counts as a schema, so the limit of 4 now appears. A version that is
  // already set is kept.
  facts.schema = nlohmann::json::object();
  facts.tallyforge_version = "0.25.1";
  // fork is still true in the facts, but without a session to resume there is nothing to fork, so
  // the report must say false.
  facts.resume.reset();
  RunReport with_schema = assemble_run_report(facts, 4, {});
  EXPECT_EQ(with_schema.schema_max_retries, 4u);
  EXPECT_EQ(with_schema.tallyforge_version, "0.25.1");
  EXPECT_FALSE(with_schema.fork);
}

}  // namespace
}  // namespace tallyforge::domain
