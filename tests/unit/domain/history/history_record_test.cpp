/*
 * Checks how a harness result becomes a history record and when that record may be written as a
 * new run. The record tests start from one fixed target and a plain ok result, let a case change
 * the result, and pass both to build_run_record, which settles the schema version, error text,
 * work and events. The completeness table then hands the same record to run_telemetry_complete and
 * check_new_run_record, whose verdicts must agree. Helpers return by value, so a change made for
 * one case does not reach the next.
 */
#include "core/domain/history/history_record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/domain/history/history_line.hpp"
#include "core/support/text/utf8.hpp"
#include "tests/unit/domain/history/history_test_records.hpp"

namespace tallyforge::domain {
namespace {

NewRunTarget target() {
  NewRunTarget t;
  t.history_id = history_test::test_id();
  t.session = "fix-bug-20260729T120000Z-4242";
  t.name = "fix-bug";
  t.labels = {{"team", "core"}};
  t.project = "/home/u/proj";
  t.timestamp = "2026-07-29T12:00:00Z";
  t.permission_mode = PermissionMode::edit;
  t.model = "m1";
  // Fallback text: it reaches the record when the result carries no prompt of its own.
  t.prompt = "fix the bug";
  return t;
}

// Uses one text for both harness and harness_id, so a test of a variant such as codex:work has to
// set harness_id itself. No timing or duration is set, which for an ok codex run is already enough
// to be refused.
HarnessResult result(const char* harness = "claude-code") {
  HarnessResult r;
  r.harness = harness;
  r.harness_id = harness;
  r.status = Status::ok;
  return r;
}

// The two parts add up to 600 + 400 = 1000 ms, so a run duration of 1000 is the smallest that
// passes the completeness check. The start and finish lie 60 seconds apart and still pass with
// that duration, so the check does not demand that they match it.
ProviderMeasured provider_timing() {
  ProviderMeasured measured;
  measured.started_at = "2026-07-29T11:59:00.000Z";
  measured.finished_at = "2026-07-29T12:00:00.000Z";
  measured.model_ms = 600;
  measured.tool_ms = 400;
  return measured;
}

TEST(ToBoundedText, TrimsAndCutsToTheBound) {
  EXPECT_EQ(to_bounded_text("  a  ")->text(), "a");
  EXPECT_EQ(to_bounded_text(" \n \n "), std::nullopt);
  EXPECT_EQ(to_bounded_text(""), std::nullopt);
  // The bound is inclusive: 2048 characters stay as they are, without an ellipsis.
  std::string exact(2048, 'x');
  EXPECT_EQ(to_bounded_text(exact)->text(), exact);
  // The ellipsis takes one place inside the bound, so 3000 characters become 2047 plus the mark.
  // That is 2048 code points but 2050 bytes, since the mark takes three bytes in UTF-8.
  std::string cut = to_bounded_text(std::string(3000, 'y'))->text();
  EXPECT_EQ(cut, std::string(2047, 'y') + "\xe2\x80\xa6");
  EXPECT_EQ(support::count_code_points(cut), 2048u);
  // Two-byte characters show that the bound counts code points and not bytes: the input has 6000
  // bytes, and 2048 whole characters must remain.
  std::string wide;
  for (int i = 0; i < 3000; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(support::count_code_points(to_bounded_text(wide)->text()), 2048u);
}

TEST(BuildRunRecord, CopiesTheTargetAndTheResult) {
  HarnessResult r = result("codex");
  r.variant = "work";
  r.harness_id = "codex:work";
  r.prompt = "the result's prompt";
  r.exit_code = 0;
  r.duration_ms = 1000;
  r.usage.input_tokens = 7;
  // Codex needs this timing, together with the duration of 1000 set above, for the ok run to pass
  // check_new_run_record below. Provider timing does not raise the version, which stays at 1.1.
  r.telemetry = provider_timing();
  NormalizedRecord record = build_run_record(target(), r);
  const HistoryRunRecord& run = record.run;
  EXPECT_EQ(run.schema_version, "1.1");
  EXPECT_EQ(run.labels, (HistoryLabels{{"team", "core"}}));
  EXPECT_EQ(run.permission_mode, PermissionMode::edit);
  EXPECT_EQ(run.model, "m1");
  EXPECT_EQ(run.prompt, "the result's prompt");
  EXPECT_EQ(record.harness_id(), "codex:work");
  EXPECT_EQ(run.model_ms, HistoryMillis{600});
  EXPECT_EQ(run.finished_at, "2026-07-29T12:00:00.000Z");
  EXPECT_EQ(run.usage.input_tokens, 7u);
  EXPECT_FALSE(record.events);
  std::expected<HistoryRunRecord, std::string> line = check_new_run_record(record);
  ASSERT_TRUE(line) << line.error();

  // With the result's prompt gone, the prompt of the target is used instead.
  r.prompt.reset();
  EXPECT_EQ(build_run_record(target(), r).run.prompt, "fix the bug");
}

// One row of the version table. The change is applied to an ok claude-code result; nullopt in
// error or work means that the record must leave the field unset.
struct BuildCase {
  const char* name;
  std::function<void(HarnessResult&)> change;
  const char* version;
  std::optional<std::string> error;
  std::optional<RunWork> work;
};

// The version is the highest one that any content kept in the record asks for. Stdout-observed
// timing alone gives 1.2, but a cancelled run with the same timing gives 1.4. Content that is
// dropped does not count: work on an ok run is removed and the version stays at 1.1.
TEST(BuildRunRecord, DeclaresTheVersionItsContentNeeds) {
  const std::vector<BuildCase> cases = {
      {"nonzero with standard error only",
       [](HarnessResult& r) {
         // Standard error stands in for a missing error text on a failed run, trimmed to "boom".
         // The error text is what asks for 1.3, as a nonzero status alone leaves 1.1.
         r.status = Status::nonzero;
         r.stderr_text = "  boom\n";
       },
       "1.3", "boom", std::nullopt},
      {"ok with a blank error and standard error",
       [](HarnessResult& r) {
         // A blank error counts as no error, and an ok run does not take standard error in its
         // place.
         r.error = "  ";
         r.stderr_text = "noise";
       },
       "1.1", std::nullopt, std::nullopt},
      {"error text wins over standard error",
       [](HarnessResult& r) {
         r.status = Status::nonzero;
         r.error = " failed ";
         r.stderr_text = "noise";
       },
       "1.3", "failed", std::nullopt},
      {"timeout with work and server_overloaded",
       [](HarnessResult& r) {
         // The overload failure kind removes the work that the next case keeps for a plain
         // timeout, and asks for 1.9 itself.
         r.status = Status::timeout;
         r.work = RunWork::done;
         r.failure_kind = FailureKind::server_overloaded;
       },
       "1.9", std::nullopt, std::nullopt},
      {"timeout with work",
       [](HarnessResult& r) {
         r.status = Status::timeout;
         r.work = RunWork::done;
       },
       "1.7", std::nullopt, RunWork::done},
      {"ok with work", [](HarnessResult& r) { r.work = RunWork::none; }, "1.1", std::nullopt,
       std::nullopt},
      {"cancelled with stdout-observed timing",
       [](HarnessResult& r) {
         r.status = Status::cancelled;
         r.telemetry = StdoutObserved{5};
       },
       "1.4", std::nullopt, std::nullopt},
      {"ok with provider-measured timing",
       [](HarnessResult& r) { r.telemetry = provider_timing(); }, "1.1", std::nullopt,
       std::nullopt},
      {"stdout-observed timing", [](HarnessResult& r) { r.telemetry = StdoutObserved{5}; }, "1.2",
       std::nullopt, std::nullopt},
      {"partial invocation",
       [](HarnessResult& r) {
         r.status = Status::nonzero;
         r.telemetry = PartialInvocation{"2026-07-29T11:59:00.000Z"};
       },
       "1.3", std::nullopt, std::nullopt},
      {"app_server_lost and observed_model",
       [](HarnessResult& r) {
         // Minor versions must compare as numbers. The observed model asks for 1.8 and the failure
         // kind for 1.10; compared as text, 1.8 would wrongly come out higher.
         r.status = Status::nonzero;
         r.failure_kind = FailureKind::app_server_lost;
         r.observed_model = "m2";
       },
       "1.10", std::nullopt, std::nullopt},
      {"observed_model", [](HarnessResult& r) { r.observed_model = "m2"; }, "1.8", std::nullopt,
       std::nullopt},
      {"session_not_found",
       [](HarnessResult& r) { r.failure_kind = FailureKind::session_not_found; }, "1.5",
       std::nullopt, std::nullopt},
      {"input_too_large", [](HarnessResult& r) { r.failure_kind = FailureKind::input_too_large; },
       "1.6", std::nullopt, std::nullopt},
      {"model_mismatch", [](HarnessResult& r) { r.failure_kind = FailureKind::model_mismatch; },
       "1.8", std::nullopt, std::nullopt},
      {"events with timing sources do not count",
       [](HarnessResult& r) {
         // A timing source on an event leaves the version at 1.1, although the completeness check
         // refuses such an event below 1.2.
         ActionEvent e;
         e.kind = "tool_call";
         e.timing_source = TimingSource::stdout_observed;
         r.events = std::vector<ActionEvent>{e};
       },
       "1.1", std::nullopt, std::nullopt},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.name);
    HarnessResult r = result();
    c.change(r);
    NormalizedRecord record = build_run_record(target(), r);
    EXPECT_EQ(record.run.schema_version, c.version);
    // Unwraps the bounded text into a plain optional string, so a missing error and a wrong one
    // fail through the same comparison.
    EXPECT_EQ(
        record.run.error ? std::optional<std::string>(record.run.error->text()) : std::nullopt,
        c.error);
    EXPECT_EQ(record.run.work, c.work);
  }
}

// Without run timing, the status of a tool_result event is cleared while that of a tool_call
// stays. Both events start out completed, so the difference comes from the kind alone.
TEST(BuildRunRecord, StripsToolResultStatusWithoutMeasuredTiming) {
  ActionEvent call;
  call.kind = "tool_call";
  call.status = ToolCallStatus::completed;
  ActionEvent outcome = call;
  outcome.kind = "tool_result";
  HarnessResult r = result();
  r.events = std::vector<ActionEvent>{call, outcome};
  NormalizedRecord record = build_run_record(target(), r);
  EXPECT_EQ((*record.events)[0].status, ToolCallStatus::completed);
  EXPECT_EQ((*record.events)[1].status, std::nullopt);

  // Stdout-observed timing is enough to keep the status, even though it is no provider
  // measurement.
  r.telemetry = StdoutObserved{1};
  EXPECT_EQ((*build_run_record(target(), r).events)[1].status, ToolCallStatus::completed);
}

// Ids outside the set give false, including unknown and empty ones. A new harness therefore has to
// be added to the set before its ok runs can do without timing.
TEST(HarnessLacksTelemetry, HoldsForTheSixHarnessesWithoutAnEventDialect) {
  for (const char* id : {"claude-code", "goose", "qwen", "crush", "copilot", "cursor"}) {
    EXPECT_TRUE(harness_lacks_telemetry(id)) << id;
  }
  for (const char* id : {"codex", "opencode", "codex:work", "nobody", ""}) {
    EXPECT_FALSE(harness_lacks_telemetry(id)) << id;
  }
}

// The harness is part of the row because the same result can be judged differently: an ok run
// without timing passes for claude-code and fails for codex.
struct CompleteCase {
  const char* name;
  const char* harness;
  std::function<void(HarnessResult&)> change;
  bool complete;
};

// Has an id and a start but no finish or duration. That suffices for an interrupted call, while a
// completed one also needs its duration.
ActionEvent measured_call(ToolCallStatus status) {
  ActionEvent e;
  e.kind = "tool_call";
  e.tool_call_id = "c1";
  e.started_at = "2026-07-29T11:59:10.000Z";
  e.status = status;
  return e;
}

TEST(RunTelemetryComplete, DecidesWhetherANewRunIsWritten) {
  // A passing base with the duration exactly at the 1000 ms sum; the provider cases then spoil or
  // add one thing. The rows capture it by reference, so it must be declared before the table and
  // outlive it.
  auto provider_ok = [](HarnessResult& r) {
    r.telemetry = provider_timing();
    r.duration_ms = 1000;
  };
  const std::vector<CompleteCase> cases = {
      {"ok claude-code run without timing", "claude-code",
       [](HarnessResult& r) {
         ActionEvent e;
         e.kind = "tool_call";
         e.tool_call_id = "c1";
         r.events = std::vector<ActionEvent>{e};
       },
       true},
      {"ok codex run without timing", "codex", [](HarnessResult&) {}, false},
      {"ok opencode run without timing", "opencode", [](HarnessResult&) {}, false},
      {"ok claude-code run with a timed event", "claude-code",
       [](HarnessResult& r) {
         // A duration on a single event ends the exemption for runs without telemetry, and with no
         // run timing the record is then incomplete.
         ActionEvent e;
         e.kind = "tool_call";
         e.duration_ms = 3;
         r.events = std::vector<ActionEvent>{e};
       },
       false},
      {"nonzero codex run without timing", "codex",
       [](HarnessResult& r) { r.status = Status::nonzero; }, true},
      {"ok codex run with a failure kind", "codex",
       [](HarnessResult& r) { r.failure_kind = FailureKind::quota; }, true},
      {"ok goose run stdout-observed", "goose",
       [](HarnessResult& r) {
         // Observed timing is accepted for goose but not for codex, and it needs a run duration
         // beside it.
         r.telemetry = StdoutObserved{5};
         r.duration_ms = 9;
       },
       true},
      {"ok codex run stdout-observed", "codex",
       [](HarnessResult& r) {
         r.telemetry = StdoutObserved{5};
         r.duration_ms = 9;
       },
       false},
      {"stdout-observed without duration", "goose",
       [](HarnessResult& r) { r.telemetry = StdoutObserved{5}; }, false},
      {"provider-measured with complete tool calls", "codex",
       [&provider_ok](HarnessResult& r) {
         provider_ok(r);
         ActionEvent done = measured_call(ToolCallStatus::completed);
         done.finished_at = "2026-07-29T11:59:11.000Z";
         done.duration_ms = 1000;
         r.events = std::vector<ActionEvent>{done, measured_call(ToolCallStatus::interrupted)};
       },
       true},
      {"provider-measured tool call with an empty id", "codex",
       [&provider_ok](HarnessResult& r) {
         provider_ok(r);
         ActionEvent e = measured_call(ToolCallStatus::interrupted);
         // An empty id is treated like a missing one.
         e.tool_call_id = "";
         r.events = std::vector<ActionEvent>{e};
       },
       false},
      {"provider-measured completed call without duration", "codex",
       [&provider_ok](HarnessResult& r) {
         provider_ok(r);
         ActionEvent e = measured_call(ToolCallStatus::completed);
         e.finished_at = "2026-07-29T11:59:11.000Z";
         r.events = std::vector<ActionEvent>{e};
       },
       false},
      {"provider-measured result events are not examined", "codex",
       [&provider_ok](HarnessResult& r) {
         provider_ok(r);
         ActionEvent e;
         e.kind = "tool_result";
         r.events = std::vector<ActionEvent>{e};
       },
       true},
      {"provider-measured, duration below the sum", "codex",
       [&provider_ok](HarnessResult& r) {
         provider_ok(r);
         // One millisecond short of 600 + 400.
         r.duration_ms = 999;
       },
       false},
      {"provider-measured ok without finished_at", "codex",
       [&provider_ok](HarnessResult& r) {
         provider_ok(r);
         // Depends on provider_ok having run first, since std::get throws when the variant holds
         // another alternative.
         std::get<ProviderMeasured>(*r.telemetry).finished_at.reset();
       },
       false},
      {"partial invocation of a nonzero run", "codex",
       [](HarnessResult& r) {
         r.status = Status::nonzero;
         r.telemetry = PartialInvocation{"2026-07-29T11:59:00.000Z"};
         r.duration_ms = 10;
       },
       true},
      {"partial invocation of an ok run", "claude-code",
       [](HarnessResult& r) {
         // Partial timing does not fit an ok run. It fails even for claude-code, which would pass
         // with no timing at all.
         r.telemetry = PartialInvocation{"2026-07-29T11:59:00.000Z"};
         r.duration_ms = 10;
       },
       false},
      {"partial invocation with an empty start", "codex",
       [](HarnessResult& r) {
         r.status = Status::nonzero;
         r.telemetry = PartialInvocation{""};
         r.duration_ms = 10;
       },
       false},
      {"ok run with a tool_deferred error", "claude-code",
       [](HarnessResult& r) {
         // An ok run may carry an error when the failure kind explains it; the next case has an
         // error without a kind and is refused.
         r.failure_kind = FailureKind::tool_deferred;
         r.error = "deferred";
       },
       true},
      {"ok run with an error and no failure kind", "claude-code",
       [](HarnessResult& r) { r.error = "odd"; }, false},
  };
  for (const CompleteCase& c : cases) {
    SCOPED_TRACE(c.name);
    HarnessResult r = result(c.harness);
    c.change(r);
    NormalizedRecord record = build_run_record(target(), r);
    EXPECT_EQ(run_telemetry_complete(record), c.complete);
    std::expected<HistoryRunRecord, std::string> line = check_new_run_record(record);
    if (c.complete) {
      EXPECT_TRUE(line) << line.error();
    } else {
      // Has to stop the test here, because reading error() from an expected that holds a value is
      // undefined behaviour.
      ASSERT_FALSE(line);
      EXPECT_EQ(line.error(), "new history run lacks complete v1.0 telemetry");
    }
  }
}

TEST(RunTelemetryComplete, RefusesATimingSourceBelow12) {
  HarnessResult r = result();
  ActionEvent e;
  e.kind = "message";
  e.timing_source = TimingSource::stdout_observed;
  r.events = std::vector<ActionEvent>{e};
  // A failed run needs no run timing, which leaves the event's timing source as the reason for the
  // refusal.
  r.status = Status::nonzero;
  NormalizedRecord record = build_run_record(target(), r);
  ASSERT_EQ(record.run.schema_version, "1.1");
  EXPECT_FALSE(run_telemetry_complete(record));
  // Changing the version by hand turns the verdict, so the check reads the declared version and
  // does not work it out again from the content.
  record.run.schema_version = "1.2";
  EXPECT_TRUE(run_telemetry_complete(record));
}

// An absent event list and an empty one count the same. A timing source alone is not timing, but a
// finished_at is, whatever its text: "t" is no valid time and still counts.
TEST(RunWithoutTelemetry, LooksOnlyAtEventTimingFields) {
  NormalizedRecord record = normalize_run(history_test::minimal_run(), {});
  EXPECT_TRUE(run_without_telemetry(record));
  record.events = std::vector<ActionEvent>{};
  EXPECT_TRUE(run_without_telemetry(record));
  ActionEvent e;
  e.kind = "tool_call";
  e.tool_call_id = "x";
  e.timing_source = TimingSource::stdout_observed;
  record.events->push_back(e);
  EXPECT_TRUE(run_without_telemetry(record));
  record.events->back().finished_at = "t";
  EXPECT_FALSE(run_without_telemetry(record));
  record.run.observed_tool_ms = 1;
  EXPECT_TRUE(run_without_telemetry(record));
}

}  // namespace
}  // namespace tallyforge::domain
