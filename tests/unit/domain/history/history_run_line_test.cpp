/*
 * Pins the JSON line of a run record in both directions. The writer must reproduce two fixture
 * lines byte for byte, and the readers must turn those lines back into equal records. Tables of
 * edited values then fix which inputs are refused, with their exact messages, and a generated
 * round trip covers mixtures of optional fields. The text, value and nested readers are tested
 * apart because they differ in error positions and in how integers beyond 64 bits reach them.
 */
#include "core/domain/history/history_run_line.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/domain/history/history_line.hpp"
#include "core/support/json/json_read.hpp"
#include "core/support/json/json_write.hpp"
#include "tests/unit/domain/history/history_test_records.hpp"

namespace tallyforge::domain {
namespace {

using history_test::fixture_line;
using history_test::minimal_run;
using history_test::minimal_run_value;
using nlohmann::json;

// Goes through HistoryLine and not the bare record, which is why the output starts with a type
// member that is not among the record's own keys.
std::string run_text(const HistoryRunRecord& run) { return history_line_text(HistoryLine(run)); }

// Must stay equal to run_line_full.jsonl field by field, as both the writer and the reader test
// compare against it. The values are picked to strain the format as well as to fill it.
HistoryRunRecord full_run() {
  HistoryRunRecord run = minimal_run();
  run.schema_version = "1.10";
  run.labels = {{"team", "core"}, {"env", "ci"}};
  run.project = "/home/u/pr\xc3\xb6j";
  run.harness = "codex";
  run.variant = "work";
  run.harness_id = "codex:work";
  run.model = "gpt-5";
  run.observed_model = "gpt-5-mini";
  // Quotes, a newline and a control character all have to be escaped, or the record would not stay
  // valid JSON on one line.
  run.prompt = "fix \"the\" bug\n\x01";
  run.permission_mode = PermissionMode::auto_;
  run.status = Status::timeout;
  run.exit_code = -1;
  // The largest 128-bit value, which does not fit the 64-bit integers of the JSON library.
  run.duration_ms = support::k_uint128_max;
  run.started_at = "2026-07-29T11:59:00.000Z";
  run.finished_at = "2026-07-29T12:00:00.000Z";
  run.model_ms = 600;
  run.tool_ms = 400;
  run.time_to_first_token_ms = 120;
  run.observed_tool_ms = 50;
  run.text = "done \xe2\x9c\x93";
  run.text_source = "result";
  // Filled by position, so the order of the members in Usage matters here. The zero must be
  // written as 0 and not as null, and the tiny cost tests how small fractions are formatted.
  run.usage = {10, 20, 0, std::numeric_limits<std::uint64_t>::max(), 0.00001};
  run.session_id = "s-1";
  run.failure_kind = FailureKind::app_server_lost;
  run.work = RunWork::done;
  run.error = validate_bounded_text("boom\ttwice");
  return run;
}

TEST(RunLineWriter, WritesTheMinimalLineWithItsNulls) {
  EXPECT_EQ(run_text(minimal_run()), fixture_line("run_line_minimal.jsonl"));
}

TEST(RunLineWriter, WritesEveryFieldInKeyOrder) {
  std::string text = run_text(full_run());
  EXPECT_EQ(text, fixture_line("run_line_full.jsonl"));
  // The ordered parser is needed because the library's default object sorts its keys, which would
  // hide a wrong order.
  std::expected<nlohmann::ordered_json, support::JsonError> ordered =
      support::parse_ordered_json(text);
  ASSERT_TRUE(ordered);
  std::vector<std::string> keys;
  for (auto member = ordered->begin(); member != ordered->end(); ++member)
    keys.push_back(member.key());
  // Stops the test before the lookups by index below. The 31 members are the type plus 30 record
  // keys.
  ASSERT_EQ(keys.size(), 31u);
  EXPECT_EQ(keys[0], "type");
  // Shifted by one because the type comes first.
  for (std::size_t i = 0; i < k_run_record_keys.size(); ++i)
    EXPECT_EQ(keys[i + 1], k_run_record_keys[i]);
}

// JSON has no form for infinity, so null is written. The brace in the searched text ties the match
// to the last member of usage. A whole cost keeps its fraction, 2.0 and not 2, and so stays a
// floating point number.
TEST(RunLineWriter, WritesANonFiniteCostAsNull) {
  HistoryRunRecord run = minimal_run();
  run.usage.cost_usd = std::numeric_limits<double>::infinity();
  EXPECT_NE(run_text(run).find("\"cost_usd\":null}"), std::string::npos);
  run.usage.cost_usd = 2.0;
  EXPECT_NE(run_text(run).find("\"cost_usd\":2.0}"), std::string::npos);
}

// Reads the same fixtures that the writer tests produce, so a change of format has to be made in
// writer, reader and fixture together.
TEST(RunLineReader, ReadsTheGoldenLinesBackToTheirRecords) {
  std::expected<HistoryRunRecord, std::string> full =
      deserialize_history_run_record(fixture_line("run_line_full.jsonl"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, full_run());
  std::expected<HistoryRunRecord, std::string> minimal =
      deserialize_history_run_record(fixture_line("run_line_minimal.jsonl"));
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(*minimal, minimal_run());
}

// One edit of the minimal record and the outcome expected from the value reader.
struct ValueCase {
  const char* name;
  json changes;  // members set on the minimal record
  std::vector<std::string> erase;
  std::string error;  // empty: accepted
};

// Erases before it sets, so a case can take out a key and put another in its place, as the one
// with "Status" does. A set member replaces the old one whole: a usage change leaves none of the
// former usage members.
json with_changes(const ValueCase& c) {
  json value = minimal_run_value();
  for (const std::string& key : c.erase) value.erase(key);
  for (auto member = c.changes.begin(); member != c.changes.end(); ++member) {
    value[member.key()] = *member;
  }
  return value;
}

// These messages carry no line and column, since the reader is given a parsed value and not text.
// Numbers out of range are an invalid value, while numbers with a fraction are an invalid type:
// 1e3 is refused for a duration although it is whole.
TEST(RunLineReader, RefusesWhatTheFieldsDoNotAdmit) {
  const std::string label_key_error =
      "invalid history label key `-x`: expected 1-64 ASCII letters, digits, `.`, `_`, or `-`, "
      "beginning with a letter or digit";
  // A nested brace list of pairs that start with a string becomes a JSON object, so {{"a", 1}} is
  // a map with one key. Texts with a NUL are built with an explicit length, because a plain
  // literal would end at the NUL. When several keys are missing, the first in key order is
  // reported: session before prompt, whatever the order of erasing.
  const std::vector<ValueCase> cases = {
      {"labels null", {{"labels", nullptr}}, {}, "invalid type: null, expected a map"},
      {"labels not strings",
       {{"labels", {{"a", 1}}}},
       {},
       "invalid type: integer `1`, expected a string"},
      {"labels bad key", {{"labels", {{"-x", "1"}, {"ok", "1"}}}}, {}, label_key_error},
      {"usage null", {{"usage", nullptr}}, {}, "invalid type: null, expected struct Usage"},
      {"usage token negative",
       {{"usage", {{"input_tokens", -1}}}},
       {},
       "invalid value: integer `-1`, expected u64"},
      {"usage cost text",
       {{"usage", {{"cost_usd", "1"}}}},
       {},
       "invalid type: string \"1\", expected f64"},
      {"error empty", {{"error", ""}}, {}, "must be non-empty and at most 2048 characters"},
      {"error 2049",
       {{"error", std::string(2049, 'e')}},
       {},
       "must be non-empty and at most 2048 characters"},
      {"work capitals",
       {{"work", "Done"}},
       {},
       "unknown variant `Done`, expected `done` or `none`"},
      {"work empty", {{"work", ""}}, {}, "unknown variant ``, expected `done` or `none`"},
      {"work partial",
       {{"work", "partial"}},
       {},
       "unknown variant `partial`, expected `done` or `none`"},
      {"status unknown",
       {{"status", "Ok"}},
       {},
       "unknown variant `Ok`, expected one of `ok`, `nonzero`, `timeout`, `cancelled`, "
       "`spawn-error`, "
       "`skipped`, `planned`"},
      {"status map with value",
       {{"status", {{"ok", 1}}}},
       {},
       "invalid type: integer `1`, expected unit value"},
      {"permission mode null",
       {{"permission_mode", nullptr}},
       {},
       "invalid type: null, expected string or map"},
      {"duration negative",
       {{"duration_ms", -1}},
       {},
       "invalid value: integer `-1`, expected u128"},
      {"duration fraction",
       {{"duration_ms", 1.5}},
       {},
       "invalid type: floating point `1.5`, expected u128"},
      {"duration exponent",
       {{"duration_ms", 1e3}},
       {},
       "invalid type: floating point `1000.0`, expected u128"},
      {"exit code too big",
       {{"exit_code", 2147483648LL}},
       {},
       "invalid value: integer `2147483648`, expected i32"},
      {"exit code too small",
       {{"exit_code", -2147483649LL}},
       {},
       "invalid value: integer `-2147483649`, expected i32"},
      {"history id",
       {{"history_id", "0190f5a8-7b1c-7d2e-cf3a-4b5c6d7e8f90"}},
       {},
       "must be a canonical hyphenated UUID with a version between 1 and 8 and the RFC 4122 "
       "variant"},
      {"project with NUL",
       {{"project", std::string("/a\0b", 4)}},
       {},
       "must be a text without NUL characters"},
      {"session with NUL",
       {{"session", std::string("s\0", 2)}},
       {},
       "must be a text without NUL characters"},
      {"prompt null", {{"prompt", nullptr}}, {}, "invalid type: null, expected a string"},
      {"status under another case", {{"Status", "ok"}}, {"status"}, "missing field `status`"},
      {"first missing key in key order", {}, {"prompt", "session"}, "missing field `session`"},
      {"name required", {}, {"name"}, "missing field `name`"},
      {"usage required", {}, {"usage"}, "missing field `usage`"},
      // Accepted.
      {"error of 2048", {{"error", std::string(2048, 'e')}}, {}, ""},
      {"error of 2048 four-byte characters",
       {{"error",
         [] {
           // Makes 2048 characters of four bytes, 8192 bytes in all. It is accepted, so the limit
           // counts characters; 2049 are refused here and not shortened.
           std::string text;
           for (int i = 0; i < 2048; ++i) text += "\xf0\x9f\x98\x80";
           return text;
         }()}},
       {},
       ""},
      {"work done", {{"work", "done"}}, {}, ""},
      {"work none", {{"work", "none"}}, {}, ""},
      {"work in map form", {{"work", {{"none", nullptr}}}}, {}, ""},
      {"exit code -1", {{"exit_code", -1}}, {}, ""},
      {"duration 2^64-1", {{"duration_ms", std::numeric_limits<std::uint64_t>::max()}}, {}, ""},
      {"extra members", {{"events", json::array()}, {"note", "x"}, {"type", "run"}}, {}, ""},
      {"labels empty", {{"labels", json::object()}}, {}, ""},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<HistoryRunRecord, std::string> read =
        deserialize_history_run_record_value(with_changes(c));
    if (c.error.empty()) {
      EXPECT_TRUE(read) << read.error();
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
  // A value that is neither an object nor an array is refused before any field is looked at.
  std::expected<HistoryRunRecord, std::string> string_value =
      deserialize_history_run_record_value(json("run"));
  ASSERT_FALSE(string_value);
  EXPECT_EQ(string_value.error(), "invalid type: string \"run\", expected struct HistoryRunRecord");
}

// Null and missing are one state once read, so the difference cannot survive a rewrite: both forms
// come out as the minimal fixture line.
TEST(RunLineReader, NullAndMissingOptionalKeysReadTheSameAndWriteBackAsBefore) {
  json with_nulls = minimal_run_value();
  for (const char* key :
       {"variant", "harness_id", "model", "observed_model", "exit_code", "duration_ms",
        "started_at", "finished_at", "model_ms", "tool_ms", "time_to_first_token_ms",
        "observed_tool_ms", "text", "text_source", "session_id", "failure_kind", "work", "error"}) {
    with_nulls[key] = nullptr;
  }
  with_nulls["labels"] = json::object();
  // A null inside usage reads as unset, and an unknown member there is skipped without an error.
  with_nulls["usage"] = {{"input_tokens", nullptr}, {"other", "skipped"}};
  std::expected<HistoryRunRecord, std::string> read =
      deserialize_history_run_record_value(with_nulls);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, minimal_run());
  EXPECT_EQ(run_text(*read), fixture_line("run_line_minimal.jsonl"));
}

// Reading accepts upper-case hex digits, but the id is held in one form. Rewriting such a line
// therefore changes its bytes though not its meaning.
TEST(RunLineReader, UpperCaseHistoryIdIsWrittenBackInLowerCase) {
  json value = minimal_run_value();
  value["history_id"] = "0190F5A8-7B1C-7D2E-8F3A-4B5C6D7E8F90";
  std::expected<HistoryRunRecord, std::string> read = deserialize_history_run_record_value(value);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(run_text(*read), fixture_line("run_line_minimal.jsonl"));
}

TEST(RunLineReader, TextReaderTakesMillisecondsBeyond64BitsAndRefusesRepeatedKeys) {
  std::string line = fixture_line("run_line_minimal.jsonl");
  // Edits a copy, so each use starts from the untouched fixture line. If the searched text is
  // absent, find returns npos and replace throws, so a changed fixture cannot turn an edit into a
  // silent no-op.
  auto replace = [&line](const std::string& from, const std::string& to) {
    std::string text = line;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // This is 2^64, the first value beyond 64 bits. The expected value is widened before 1 is added,
  // because the sum in 64 bits would wrap to 0.
  std::expected<HistoryRunRecord, std::string> big = deserialize_history_run_record(
      replace("\"duration_ms\":null", "\"duration_ms\":18446744073709551616"));
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(*big->duration_ms,
            static_cast<HistoryMillis>(std::numeric_limits<std::uint64_t>::max()) + 1);

  // This is 2^128, one more than the type can hold. The error points at the last column of the
  // line and not at the number.
  std::string too_big_text =
      replace("\"duration_ms\":null", "\"duration_ms\":340282366920938463463374607431768211456");
  std::expected<HistoryRunRecord, std::string> too_big =
      deserialize_history_run_record(too_big_text);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(),
            "invalid value: integer `340282366920938463463374607431768211456`, expected u128 at "
            "line 1 column " +
                std::to_string(too_big_text.size()));

  // Column 23 is the closing quote of the second "status" key. The repeat is reported even though
  // most required fields are missing too, so it is found while the text is still being read.
  std::string text = R"({"status":"ok","status":"nonzero"})";
  std::expected<HistoryRunRecord, std::string> repeated = deserialize_history_run_record(text);
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error(), "duplicate field `status` at line 1 column 23");

  std::expected<HistoryRunRecord, std::string> negative =
      deserialize_history_run_record(replace("\"duration_ms\":null", "\"duration_ms\":-1"));
  ASSERT_FALSE(negative);
  // The first 43 characters end just before the position, which this check leaves open.
  EXPECT_EQ(negative.error().substr(0, 43), "invalid value: integer `-1`, expected u128 ");
}

// Elements are matched to fields by position in key order, so a new key in the middle would shift
// the meaning of stored arrays. The last two, work and error, may be left off, which makes 28
// elements the shortest form accepted.
TEST(RunLineReader, ReadsTheArrayForm) {
  json array = json::array({"1.1",
                            history_test::k_id_text,
                            "fix-bug-20260729T120000Z-4242",
                            "fix-bug",
                            json::object(),
                            "/home/u/proj",
                            "2026-07-29T12:00:00Z",
                            "claude-code",
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr,
                            "fix the bug",
                            "default",
                            "ok",
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr,
                            json::object(),
                            nullptr,
                            nullptr});
  ASSERT_EQ(array.size(), 28u);
  std::expected<HistoryRunRecord, std::string> read = deserialize_history_run_record_value(array);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, minimal_run());

  // Adds work and then error, reaching the full 30 elements.
  json with_error = array;
  with_error.push_back("none");
  with_error.push_back("went wrong");
  read = deserialize_history_run_record_value(with_error);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->work, RunWork::none);

  // Drops failure_kind, which was null. A position before the last two must be present even when
  // its field is optional.
  json short_array = array;
  short_array.erase(short_array.size() - 1);
  read = deserialize_history_run_record_value(short_array);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "invalid length 27, expected struct HistoryRunRecord with 30 elements");

  // A 31st element is refused even though it is null.
  with_error.push_back(nullptr);
  read = deserialize_history_run_record_value(with_error);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "invalid length 31, expected fewer elements in array");
}

// The JSON value cannot hold the 128-bit duration, so the parser keeps such integers beside it.
// The path says where the record sits in the document and must match the member handed in, so that
// the duration can be found again.
TEST(RunLineReader, ReadsARecordInsideADocumentWithBigIntegers) {
  std::string text = R"({"record":)" + fixture_line("run_line_full.jsonl") + "}";
  std::expected<support::JsonWithBigIntegers, support::JsonError> parsed =
      support::parse_json_with_big_integers(text);
  ASSERT_TRUE(parsed);
  std::expected<HistoryRunRecord, std::string> read =
      deserialize_history_run_record_in(parsed->value["record"], parsed->big_integers, "/record");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->duration_ms, support::k_uint128_max);
}

// A record with a pseudo-random choice of its optional fields.
HistoryRunRecord generated_run(std::mt19937& random) {
  // Tests the lowest bit of the next number. All draws come from the caller's engine, and the
  // number of draws depends on earlier results, so adding or moving a field changes all records
  // generated after it.
  auto coin = [&random] { return (random() & 1u) != 0; };
  HistoryRunRecord run = minimal_run();
  auto maybe_text = [&](std::optional<std::string>& field, const char* text) {
    if (coin()) field = text;
  };
  // Picks either a value below 2^32 or one within 2^32 of the 128-bit maximum, so both ordinary
  // and oversized integers occur.
  auto maybe_ms = [&](std::optional<HistoryMillis>& field) {
    if (coin()) field = coin() ? HistoryMillis{random()} : support::k_uint128_max - random();
  };
  if (coin()) run.labels = {{"k", "v \xe2\x80\x94 w"}, {"a.b", "="}};
  maybe_text(run.variant, "work");
  maybe_text(run.harness_id, "claude-code:work");
  maybe_text(run.model, "m\"1");
  maybe_text(run.observed_model, "m\\2");
  // Draws from 2^31 upwards turn negative in the cast, for example 4294967295 becomes -1, so both
  // signs occur.
  if (coin()) run.exit_code = static_cast<std::int32_t>(random());
  maybe_ms(run.duration_ms);
  maybe_text(run.started_at, "2026-07-29T12:00:00.000Z");
  // An empty text that is present must stay distinct from null.
  maybe_text(run.finished_at, "");
  maybe_ms(run.model_ms);
  maybe_ms(run.tool_ms);
  maybe_ms(run.time_to_first_token_ms);
  maybe_ms(run.observed_tool_ms);
  maybe_text(run.text, "line\r\nnext\x7f");
  maybe_text(run.text_source, "stdout");
  if (coin()) run.usage.input_tokens = random();
  if (coin()) run.usage.cache_write_tokens = std::numeric_limits<std::uint64_t>::max();
  if (coin()) run.usage.cost_usd = static_cast<double>(random()) / 1e7;
  maybe_text(run.session_id, "");
  // The remainder keeps the cast within the table of names. This relies on the enumerators
  // counting up from zero with one name each, as do the status and permission mode casts below.
  // The version stays at that of the minimal record whatever is set, so the round trip also shows
  // that reading does not weigh content against the version.
  if (coin()) run.failure_kind = static_cast<FailureKind>(random() % k_failure_kind_names.size());
  if (coin()) run.work = coin() ? RunWork::done : RunWork::none;
  if (coin()) run.error = validate_bounded_text("\xe2\x80\xa6 failed");
  run.status = static_cast<Status>(random() % k_status_names.size());
  run.permission_mode = static_cast<PermissionMode>(random() % k_permission_mode_names.size());
  return run;
}

TEST(RunLineRoundTrip, WriteReadWriteIsByteIdentical) {
  // A fixed seed gives the same 300 records in each run, so a failure can be repeated; the trace
  // prints the line concerned.
  std::mt19937 random(20260729);
  for (int i = 0; i < 300; ++i) {
    HistoryRunRecord run = generated_run(random);
    std::string first = run_text(run);
    SCOPED_TRACE(first);
    std::expected<HistoryRunRecord, std::string> read = deserialize_history_run_record(first);
    ASSERT_TRUE(read) << read.error();
    // Comparing bytes alone is not enough: a field lost by both writer and reader would still give
    // two equal lines, and this comparison of records catches it.
    EXPECT_EQ(*read, run);
    EXPECT_EQ(run_text(*read), first);
  }
}

}  // namespace
}  // namespace tallyforge::domain
