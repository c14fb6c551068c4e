/*
 * Tests which history lines are accepted under the schema version they declare. The lower layers
 * come first: reading version texts, spelling harness ids, and `run_record_fits_schema`, which
 * decides whether a run record uses just what its version allows. The `parse_history_line` tests
 * then feed JSON text through the same rules and check the error returned. Nearly everything
 * starts from one minimal run at version 1.1, as a record or as JSON, and changes little, so an
 * outcome points to the change.
 */
#include "core/domain/history/history_line.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/unit/domain/history/history_test_records.hpp"

namespace tallyforge::domain {
namespace {

using history_test::fixture_line;
using history_test::k_id_text;
using history_test::minimal_run;
using nlohmann::json;

TEST(SchemaVersion, ReadsTheElevenVersionsByTheirMinorNumber) {
  // Each text is read to a number and written back, so the two functions must be inverses over 1.0
  // to 1.10.
  for (unsigned minor = 0; minor <= 10; ++minor) {
    std::string text = "1." + std::to_string(minor);
    EXPECT_EQ(parse_schema_minor(text), minor) << text;
    EXPECT_EQ(schema_version_text(minor), text);
  }
  // The spelling has to be exact: leading zeros, spaces and a missing minor number are refused,
  // and so is 1.11, the first version past the known range.
  for (const char* text : {"1.11", "2.0", "1", "1.01", "01.1", " 1.2", "", "1.2 "}) {
    EXPECT_EQ(parse_schema_minor(text), std::nullopt) << text;
  }
  // Minor numbers are compared as numbers. As text, `1.10` would sort before `1.9` and `1.2`, and
  // newer lines would lose what they may contain.
  EXPECT_TRUE(schema_at_least("1.10", "1.9"));
  EXPECT_TRUE(schema_at_least("1.10", "1.2"));
  EXPECT_FALSE(schema_at_least("1.9", "1.10"));
  // An unknown version on either side gives false, even where 1.11 would be the larger number.
  EXPECT_FALSE(schema_at_least("1.11", "1.0"));
  EXPECT_FALSE(schema_at_least("1.3", "1.11"));
}

TEST(HarnessIdMatches, SpellsTheIdFromHarnessAndVariant) {
  using Opt = std::optional<std::string>;
  EXPECT_TRUE(harness_id_matches("codex", Opt(), Opt("codex")));
  EXPECT_TRUE(harness_id_matches("codex", Opt("work"), Opt("codex:work")));
  // An absent id is accepted, since harness and variant already determine it.
  EXPECT_TRUE(harness_id_matches("codex", Opt("work"), Opt()));
  EXPECT_FALSE(harness_id_matches("codex", Opt("work"), Opt("codex")));
  EXPECT_FALSE(harness_id_matches("codex", Opt(), Opt("codex:work")));
  // The variant is checked even when there is no id to compare. A leading dash and a length of 65
  // both fail.
  EXPECT_FALSE(harness_id_matches("codex", Opt("-work"), Opt()));
  EXPECT_FALSE(harness_id_matches("codex", Opt(std::string(65, 'w')), Opt()));
}

// One row of the table: `change` edits a fresh minimal run in place, and `admitted` is the verdict
// expected afterwards.
struct GateCase {
  const char* name;
  std::function<void(HistoryRunRecord&)> change;
  bool admitted;
};

// Fills in a fully measured run: start, finish, model time and tool time. The two times add up to
// 600 + 400 = 1000, so the duration passed in decides whether the parts fit into the whole: 1000
// passes and 999 does not. The version is left at that of the base record.
void provider(HistoryRunRecord& r, HistoryMillis duration) {
  r.started_at = "2026-07-29T11:59:00.000Z";
  r.finished_at = "2026-07-29T12:00:00.000Z";
  r.model_ms = 600;
  r.tool_ms = 400;
  r.duration_ms = duration;
}

// Builds a run that started but has no finish and no model or tool time. Duration and first token
// are both 500, the limit case, since the first token may not come after the end.
void partial(HistoryRunRecord& r, const char* version) {
  r.schema_version = version;
  // A failing status keeps the helper usable as it is; with `ok`, this shape also needs a suitable
  // failure kind.
  r.status = Status::nonzero;
  r.started_at = "2026-07-29T11:59:00.000Z";
  r.duration_ms = 500;
  r.time_to_first_token_ms = 500;
}

TEST(RunRecordFitsSchema, AdmitsOnlyWhatTheDeclaredVersionAllows) {
  // Many rows come in pairs on either side of a version, so a limit moved by one makes a row fail.
  // The rest combine fields that are each allowed alone but not together.
  const std::vector<GateCase> cases = {
      {"base record", [](HistoryRunRecord&) {}, true},
      {"declares 1.0", [](HistoryRunRecord& r) { r.schema_version = "1.0"; }, true},
      {"declares 1.11", [](HistoryRunRecord& r) { r.schema_version = "1.11"; }, false},
      {"declares 2.0", [](HistoryRunRecord& r) { r.schema_version = "2.0"; }, false},
      {"app_server_lost at 1.10",
       [](HistoryRunRecord& r) {
         // This failure kind needs 1.10. The next row takes it one version back, where it must be
         // refused.
         r.schema_version = "1.10";
         r.failure_kind = FailureKind::app_server_lost;
       },
       true},
      {"app_server_lost at 1.9",
       [](HistoryRunRecord& r) {
         r.schema_version = "1.9";
         r.failure_kind = FailureKind::app_server_lost;
       },
       false},
      {"server_overloaded at 1.9",
       [](HistoryRunRecord& r) {
         // Older than `app_server_lost`: 1.9 already admits it.
         r.schema_version = "1.9";
         r.failure_kind = FailureKind::server_overloaded;
       },
       true},
      {"model_mismatch at 1.7",
       [](HistoryRunRecord& r) {
         // Still refused at 1.7, although `work` is admitted at that version.
         r.schema_version = "1.7";
         r.failure_kind = FailureKind::model_mismatch;
       },
       false},
      {"input_too_large at 1.6",
       [](HistoryRunRecord& r) {
         r.schema_version = "1.6";
         r.failure_kind = FailureKind::input_too_large;
       },
       true},
      {"untrusted_directory at 1.5",
       [](HistoryRunRecord& r) {
         // Not known at 1.5, whereas `input_too_large` in the row above passes at 1.6.
         r.schema_version = "1.5";
         r.failure_kind = FailureKind::untrusted_directory;
       },
       false},
      {"session_not_found at 1.4",
       [](HistoryRunRecord& r) {
         r.schema_version = "1.4";
         r.failure_kind = FailureKind::session_not_found;
       },
       false},
      {"quota at 1.0",
       [](HistoryRunRecord& r) {
         // Belongs to the oldest set of failure kinds, so no later version is needed.
         r.schema_version = "1.0";
         r.failure_kind = FailureKind::quota;
       },
       true},
      {"observed_tool_ms at 1.10",
       [](HistoryRunRecord& r) {
         // The observed tool time needs a duration beside it, here 9 for 5 milliseconds of tools.
         r.schema_version = "1.10";
         r.observed_tool_ms = 5;
         r.duration_ms = 9;
       },
       true},
      {"observed_tool_ms at 1.1",
       [](HistoryRunRecord& r) {
         // The version is not set, so the 1.1 of the base record applies, which is too old for
         // this field.
         r.observed_tool_ms = 5;
         r.duration_ms = 9;
       },
       false},
      {"observed_tool_ms without duration",
       [](HistoryRunRecord& r) {
         // The base record has no duration, so the field stands alone and is refused for that, not
         // for its version.
         r.schema_version = "1.2";
         r.observed_tool_ms = 5;
       },
       false},
      {"observed_tool_ms with started_at",
       [](HistoryRunRecord& r) {
         // At 1.3 a failed run may have a start without a finish, but not together with an
         // observed tool time.
         r.schema_version = "1.3";
         r.status = Status::nonzero;
         r.observed_tool_ms = 5;
         r.duration_ms = 9;
         r.started_at = "2026-07-29T11:59:00.000Z";
       },
       false},
      {"cancelled at 1.3",
       [](HistoryRunRecord& r) {
         // The status itself depends on the version: refused here, admitted from 1.4 in the next
         // row.
         r.schema_version = "1.3";
         r.status = Status::cancelled;
       },
       false},
      {"cancelled at 1.4",
       [](HistoryRunRecord& r) {
         r.schema_version = "1.4";
         r.status = Status::cancelled;
       },
       true},
      {"ok with error and tool_deferred at 1.3",
       [](HistoryRunRecord& r) {
         // A successful run may carry an error text if its failure kind explains it, as
         // `tool_deferred` does. The next two rows show that `quota` does not, and that having no
         // kind at all does not either.
         r.schema_version = "1.3";
         r.error = validate_bounded_text("deferred");
         r.failure_kind = FailureKind::tool_deferred;
       },
       true},
      {"ok with error and quota at 1.3",
       [](HistoryRunRecord& r) {
         r.schema_version = "1.3";
         r.error = validate_bounded_text("quota");
         r.failure_kind = FailureKind::quota;
       },
       false},
      {"ok with error and no failure kind",
       [](HistoryRunRecord& r) {
         r.schema_version = "1.3";
         r.error = validate_bounded_text("odd");
       },
       false},
      {"nonzero with error at 1.3",
       [](HistoryRunRecord& r) {
         r.schema_version = "1.3";
         r.status = Status::nonzero;
         r.error = validate_bounded_text("exit 1");
       },
       true},
      {"nonzero with error at 1.2",
       [](HistoryRunRecord& r) {
         // The same failed run with an error passes at 1.3 in the row above; 1.2 is too old for
         // the field.
         r.schema_version = "1.2";
         r.status = Status::nonzero;
         r.error = validate_bounded_text("exit 1");
       },
       false},
      {"work with ok at 1.10",
       [](HistoryRunRecord& r) {
         // `work` does not go with a successful run, even at the newest version.
         r.schema_version = "1.10";
         r.work = RunWork::done;
       },
       false},
      {"work with timeout at 1.7",
       [](HistoryRunRecord& r) {
         // With a timeout the field is admitted from 1.7, and the row after this one shows 1.6
         // refusing it.
         r.schema_version = "1.7";
         r.status = Status::timeout;
         r.work = RunWork::none;
       },
       true},
      {"work with timeout at 1.6",
       [](HistoryRunRecord& r) {
         r.schema_version = "1.6";
         r.status = Status::timeout;
         r.work = RunWork::none;
       },
       false},
      {"observed_model at 1.8",
       [](HistoryRunRecord& r) {
         // Admitted from 1.8; the next row checks 1.7 as the last version without it.
         r.schema_version = "1.8";
         r.observed_model = "m";
       },
       true},
      {"observed_model at 1.7",
       [](HistoryRunRecord& r) {
         r.schema_version = "1.7";
         r.observed_model = "m";
       },
       false},
      {"provider measured, duration equal to the sum",
       [](HistoryRunRecord& r) { provider(r, 1000); }, true},
      {"provider measured, duration below the sum", [](HistoryRunRecord& r) { provider(r, 999); },
       false},
      {"provider measured at 1.0",
       [](HistoryRunRecord& r) {
         // Full measurement needs no newer version, so 1.0 accepts it as well.
         provider(r, 1000);
         r.schema_version = "1.0";
       },
       true},
      {"provider measured ok without finished_at",
       [](HistoryRunRecord& r) {
         // A successful run that was measured must have a finish. The next row drops it too, but a
         // run that timed out is allowed to lack one.
         provider(r, 1000);
         r.finished_at.reset();
       },
       false},
      {"provider measured timeout without finished_at",
       [](HistoryRunRecord& r) {
         provider(r, 1000);
         r.finished_at.reset();
         r.status = Status::timeout;
       },
       true},
      {"provider measured without tool_ms",
       [](HistoryRunRecord& r) {
         // Model and tool time belong together; with just one of them the sum cannot be compared
         // with the duration.
         provider(r, 1000);
         r.tool_ms.reset();
       },
       false},
      {"provider measured with an empty start",
       [](HistoryRunRecord& r) {
         // The field is present but empty, and that is not accepted in place of a start time.
         provider(r, 1000);
         r.started_at = "";
       },
       false},
      {"provider measured, sum beyond 128 bits",
       [](HistoryRunRecord& r) {
         // The largest 128-bit value plus 1 does not fit into 128 bits. With the duration at that
         // maximum too, the record must still be admitted, so the overflow may not turn into a
         // refusal.
         provider(r, support::k_uint128_max);
         r.model_ms = support::k_uint128_max;
         r.tool_ms = 1;
       },
       true},
      {"partial invocation at 1.3", [](HistoryRunRecord& r) { partial(r, "1.3"); }, true},
      {"partial invocation, first token after the end",
       [](HistoryRunRecord& r) {
         // One millisecond past the duration of 500 is enough to be refused.
         partial(r, "1.3");
         r.time_to_first_token_ms = 501;
       },
       false},
      {"partial invocation at 1.2", [](HistoryRunRecord& r) { partial(r, "1.2"); }, false},
      {"partial invocation ok without failure kind",
       [](HistoryRunRecord& r) {
         partial(r, "1.3");
         r.status = Status::ok;
       },
       false},
      {"partial invocation ok with rate_limit",
       [](HistoryRunRecord& r) {
         // A successful status is allowed for this shape once a failure kind such as `rate_limit`
         // is given; the row before has none and fails.
         partial(r, "1.3");
         r.status = Status::ok;
         r.failure_kind = FailureKind::rate_limit;
       },
       true},
      {"partial invocation without duration",
       [](HistoryRunRecord& r) {
         // The first-token time goes as well, so what remains is a start with no duration, and
         // that is refused.
         partial(r, "1.3");
         r.duration_ms.reset();
         r.time_to_first_token_ms.reset();
       },
       false},
      {"finished_at without started_at",
       [](HistoryRunRecord& r) { r.finished_at = "2026-07-29T12:00:00.000Z"; }, false},
      {"only duration at 1.0",
       [](HistoryRunRecord& r) {
         // A duration with no start or finish is the simplest timing and is valid from the first
         // version on.
         r.schema_version = "1.0";
         r.duration_ms = 10;
       },
       true},
      {"codex with its own id",
       [](HistoryRunRecord& r) {
         r.harness = "codex";
         r.harness_id = "codex";
       },
       true},
      {"codex variant with its id",
       [](HistoryRunRecord& r) {
         r.harness = "codex";
         r.variant = "work";
         r.harness_id = "codex:work";
       },
       true},
      {"codex variant with the bare id",
       [](HistoryRunRecord& r) {
         // An id without the variant part contradicts the variant field, so the record is refused
         // though each field is valid alone.
         r.harness = "codex";
         r.variant = "work";
         r.harness_id = "codex";
       },
       false},
      {"variant beginning with a dash",
       [](HistoryRunRecord& r) {
         r.harness = "codex";
         r.variant = "-work";
       },
       false},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for every row keeps one change from leaking into the next.
    HistoryRunRecord run = minimal_run();
    c.change(run);
    EXPECT_EQ(run_record_fits_schema(run), c.admitted);
  }
}

// The `type` member tells run lines from event lines; the shared minimal value lacks the one a run
// line needs, so it is added here.
json run_line_value() {
  json value = history_test::minimal_run_value();
  value["type"] = "run";
  return value;
}

TEST(ParseHistoryLine, ReadsRunAndEventLinesAndRefusesTheRest) {
  std::expected<HistoryLine, std::string> run =
      parse_history_line(fixture_line("run_line_minimal.jsonl"));
  ASSERT_TRUE(run) << run.error();
  // Ties the fixture text to the in-memory record, so the tests built on either start from the
  // same run.
  EXPECT_EQ(std::get<HistoryRunRecord>(*run), minimal_run());

  std::expected<HistoryLine, std::string> event =
      parse_history_line(fixture_line("event_line.jsonl"));
  ASSERT_TRUE(event) << event.error();
  EXPECT_TRUE(std::holds_alternative<HistoryEventLine>(*event));

  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // The type is matched exactly, including case and JSON type; `Run` and the number 1 are both
  // unknown.
  json capital = run_line_value();
  capital["type"] = "Run";
  json numeric = run_line_value();
  numeric["type"] = 1;
  json legacy = run_line_value();
  legacy.erase("type");
  // The record reads without trouble, but `cancelled` needs 1.4. The refusal thus comes from the
  // same version rules as in the table above.
  json cancelled = run_line_value();
  cancelled["status"] = "cancelled";
  cancelled["schema_version"] = "1.3";
  // `timing_source` is the one member of this event that 1.1 does not allow; raising the version
  // to 1.2 at the end of the test makes the same line pass.
  json event_timing = {
      {"type", "event"},
      {"schema_version", "1.1"},
      {"run_id", k_id_text},
      {"harness", "codex"},
      {"event", {{"kind", "tool_call"}, {"index", 1}, {"timing_source", "stdout_observed"}}}};
  // Taken to 1.2 first, so that `timing_source` is no longer a reason to refuse and the mismatched
  // id is the one left.
  json event_bad_id = event_timing;
  event_bad_id["schema_version"] = "1.2";
  event_bad_id["harness_id"] = "claude-code";
  // `timing_source` is dropped so that the version alone is wrong.
  json event_version = event_timing;
  event_version["schema_version"] = "2.0";
  event_version["event"].erase("timing_source");
  // The `v1.0` in these messages is fixed text and does not follow the version the line declares.
  // A field the reader finds missing keeps its own message. For the second value, a line of n
  // characters is followed by a space at n + 1, so the brace is at column n + 2.
  const std::vector<Case> cases = {
      {"type with a capital", capital.dump(), "invalid history schema v1.0 line"},
      {"type a number", numeric.dump(), "invalid history schema v1.0 line"},
      {"an array", "[1,2]", "invalid history schema v1.0 line"},
      {"a legacy record without type", legacy.dump(), "invalid history schema v1.0 line"},
      {"cancelled at 1.3", cancelled.dump(), "invalid history schema v1.0 run line"},
      {"timing_source at 1.1", event_timing.dump(), "invalid history schema v1.0 event line"},
      {"event harness_id not spelled from harness", event_bad_id.dump(),
       "invalid history schema v1.0 event line"},
      {"event of version 2.0", event_version.dump(), "invalid history schema v1.0 event line"},
      {"record reader error passes through", R"({"type":"run"})", "missing field `schema_version`"},
      {"second value after the line", run_line_value().dump() + " {}",
       "trailing characters at line 1 column " +
           std::to_string(run_line_value().dump().size() + 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<HistoryLine, std::string> read = parse_history_line(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }

  // The copies for the other cases were made earlier, so this change affects `event_timing` alone.
  event_timing["schema_version"] = "1.2";
  EXPECT_TRUE(parse_history_line(event_timing.dump()));
}

TEST(ParseHistoryLine, TakesSurroundingWhiteSpaceAndTheLaterOfARepeatedKey) {
  std::string line = fixture_line("run_line_minimal.jsonl");
  std::expected<HistoryLine, std::string> spaced = parse_history_line(line + " \r\n");
  ASSERT_TRUE(spaced) << spaced.error();

  std::string repeated = line;
  // Inserts before the final brace, so the second `status` follows the first. This relies on the
  // fixture line ending in that brace with no line break.
  repeated.insert(repeated.size() - 1, R"(,"status":"nonzero")");
  std::expected<HistoryLine, std::string> read = parse_history_line(repeated);
  ASSERT_TRUE(read) << read.error();
  // The later value wins, in keeping with ordinary JSON objects, and the line is not refused for
  // the repeat.
  EXPECT_EQ(std::get<HistoryRunRecord>(*read).status, Status::nonzero);

  // Reading from a stream must give the same record as reading the text directly.
  std::istringstream stream(line + "\n");
  std::expected<HistoryLine, std::string> from_stream = read_history_line(stream);
  ASSERT_TRUE(from_stream) << from_stream.error();
  EXPECT_EQ(*from_stream, *spaced);
}

TEST(ParseHistoryLine, SessionLinesHoldMillisecondsUpTo64Bits) {
  std::string line = fixture_line("run_line_minimal.jsonl");
  // Replaces the null duration in the fixture text itself, so the digits reach the parser
  // unchanged. The fixture has to contain exactly this spelling; otherwise `find` returns `npos`
  // and `replace` throws.
  auto with_duration = [&line](const std::string& number) {
    std::string text = line;
    const std::string from = "\"duration_ms\":null";
    text.replace(text.find(from), from.size(), "\"duration_ms\":" + number);
    return text;
  };
  // This is 2 to the power of 64 minus 1. Writing the record gives back the same text, so no digit
  // is lost and the order of members is kept.
  std::string max64 = with_duration("18446744073709551615");
  std::expected<HistoryLine, std::string> read = parse_history_line(max64);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(history_line_text(*read), max64);

  // The field can hold 128 bits, but the JSON parser stores an integer beyond 64 bits as a double.
  // One more than the maximum therefore arrives as a floating point number and is refused by type
  // instead of being rounded silently.
  std::expected<HistoryLine, std::string> beyond =
      parse_history_line(with_duration("18446744073709551616"));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), "invalid type: floating point `1.8446744073709552e19`, expected u128");
}

TEST(ParseHistoryLine, ADeclared11ReadsLikeA10) {
  json v10 = run_line_value();
  v10["schema_version"] = "1.0";
  json v11 = run_line_value();
  std::expected<HistoryLine, std::string> a = parse_history_line(v10.dump());
  std::expected<HistoryLine, std::string> b = parse_history_line(v11.dump());
  ASSERT_TRUE(a && b);
  // The declared version is kept in the record as written, so it is the one expected difference.
  // Once it is evened out, the rest must be equal.
  std::get<HistoryRunRecord>(*a).schema_version = "1.1";
  EXPECT_EQ(*a, *b);
}

}  // namespace
}  // namespace tallyforge::domain
