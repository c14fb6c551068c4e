/*
 * Fixes the written form of index entries and what the reader accepts, forgives and refuses.
 * run_entry and event_entry give the base values, while k_run_head and k_event_head hold the
 * matching text up to the members that vary. Tests append a tail to a head, or replace a part of a
 * full line, and compare the result with a changed base value or with an exact error. A last test
 * generates entries from awkward texts and sends each one through writer, reader and writer again.
 */
#include "core/domain/history/history_index.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tallyforge::domain {
namespace {

const std::string k_index_id = "0190f5a0-1c2d-7e3f-8a4b-5c6d7e8f9a0b";
// Must equal the text in k_run_head and the path that session_path builds, since the refused cases
// search the line for it.
const std::string k_path = "my-app/fix-20260729T120000Z-42.jsonl";

SessionPath session_path() { return *make_session_path("my-app", "fix-20260729T120000Z-42"); }

// Has no labels and no locator, so its line ends with recorded_at. Tests set those two fields on a
// copy.
RunIndexEntry run_entry() {
  return RunIndexEntry{
      .schema_version = "1.0",
      .history_id = *parse_history_id(k_index_id),
      .session_path = session_path(),
      .session = "fix-20260729T120000Z-42",
      .name = "fix",
      .project_slug = "my-app",
      .harness_id = "codex:work",
      .labels = {},
      .recorded_at = "2026-07-29T12:00:00Z",
      .locator = std::nullopt,
  };
}

// Shares the id and session path with run_entry, but its harness id has no variant part, as in
// k_event_head.
EventIndexEntry event_entry() {
  return EventIndexEntry{
      .schema_version = "1.0",
      .run_id = *parse_history_id(k_index_id),
      .event_index = 3,
      .session_path = session_path(),
      .project_slug = "my-app",
      .harness_id = "codex",
      .labels = {},
      .locator = std::nullopt,
  };
}

// Starts from an empty string, so the result holds this entry alone and can be compared byte for
// byte.
std::string written(const HistoryIndexEntry& entry) {
  std::string out;
  serialize_index_entry(entry, out);
  return out;
}

// Some cases cut this text at fixed positions. The opening {"kind":"run", takes 14 characters, the
// quoted schema version lies from 31 up to 36, and the id from 51 up to 87. A change to the text
// before those places means new numbers in the cases.
const std::string k_run_head =
    R"({"kind":"run","schema_version":"1.0","history_id":"0190f5a0-1c2d-7e3f-8a4b-5c6d7e8f9a0b",)"
    R"("session_path":"my-app/fix-20260729T120000Z-42.jsonl","session":"fix-20260729T120000Z-42",)"
    R"("name":"fix","project_slug":"my-app","harness_id":"codex:work",)";
const std::string k_event_head =
    R"({"kind":"event","schema_version":"1.0","run_id":"0190f5a0-1c2d-7e3f-8a4b-5c6d7e8f9a0b",)"
    R"("event_index":3,"session_path":"my-app/fix-20260729T120000Z-42.jsonl",)"
    R"("project_slug":"my-app","harness_id":"codex",)";

// A run without labels leaves the key out, while an event writes an empty object. Labels come out
// in key order: tier is given first here, but team is written first. A locator adds offset and
// length at the very end, and the offset may be as large as 18446744073709551615.
TEST(HistoryIndex, GoldenLinesRoundTrip) {
  RunIndexEntry labelled_run = run_entry();
  labelled_run.labels = {{"tier", "1"}, {"team", "c\xC3\xB6re \"q\" \\"}};
  labelled_run.locator = LineLocator{0, 1};
  EventIndexEntry located_event = event_entry();
  located_event.locator = LineLocator{18446744073709551615u, 812};
  EventIndexEntry labelled_event = event_entry();
  labelled_event.labels = {{"a", "1"}};
  const std::vector<std::pair<HistoryIndexEntry, std::string>> cases = {
      {run_entry(), k_run_head + R"("recorded_at":"2026-07-29T12:00:00Z"})"},
      {labelled_run, k_run_head +
                         "\"labels\":{\"team\":\"c\xC3\xB6re \\\"q\\\" \\\\\",\"tier\":\"1\"},"
                         R"("recorded_at":"2026-07-29T12:00:00Z","offset":0,"length":1})"},
      {event_entry(), k_event_head + R"("labels":{}})"},
      {located_event, k_event_head + R"("labels":{},"offset":18446744073709551615,"length":812})"},
      {labelled_event, k_event_head + R"("labels":{"a":"1"}})"},
  };
  for (const auto& [entry, golden] : cases) {
    SCOPED_TRACE(golden);
    EXPECT_EQ(written(entry), golden);
    std::expected<HistoryIndexEntry, support::JsonError> read = deserialize_index_entry(golden);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(*read, entry);
    // Writing the value just read must give the same bytes, so reading and storing an entry again
    // does not alter its line.
    EXPECT_EQ(written(*read), golden);
  }
}

TEST(HistoryIndex, WritersAppendAndAgree) {
  // The line feed put in first has to survive, which shows that the writer appends and does not
  // clear the buffer.
  std::string buffer = "\n";
  serialize_index_entry(HistoryIndexEntry(run_entry()), buffer);
  EXPECT_EQ(buffer, "\n" + written(run_entry()));
  std::string through_writer;
  support::JsonWriter writer(through_writer);
  serialize_index_entry(HistoryIndexEntry(event_entry()), writer);
  // Closes the JsonWriter before its text is compared with that of the string overload.
  EXPECT_TRUE(writer.finish().has_value());
  EXPECT_EQ(through_writer, written(event_entry()));
}

TEST(HistoryIndex, ReadsWhatTheWriterWouldNot) {
  const std::string tail = R"("recorded_at":"2026-07-29T12:00:00Z")";
  struct Case {
    std::string name;
    std::string line;
    HistoryIndexEntry expected;
  };
  // Applies a change to a fresh run_entry, so a case states only the fields in which it differs
  // from the plain entry.
  auto run_with = [](auto change) {
    RunIndexEntry e = run_entry();
    change(e);
    return HistoryIndexEntry(e);
  };
  const HistoryIndexEntry plain = run_entry();
  const HistoryIndexEntry located = run_with([](RunIndexEntry& e) {
    e.locator = LineLocator{10, 5};
  });
  const std::string run_body = k_run_head.substr(14);  // without {"kind":"run",
  // The reader is lenient in chosen places. Keys may come in another order, and unknown keys or
  // keys of the other kind are skipped, so a run may carry event_index -4. A bad locator costs the
  // locator and not the line: offset 10 with length 0, offset 1.5, offset 10.0 or a repeated
  // length all give an entry without one. A fraction of a second is dropped, so 12:00:00.5+00:00
  // reads as 12:00:00Z. Of two equal label keys the later one counts.
  const std::vector<Case> cases = {
      {"kind last", "{" + run_body + tail + R"(,"kind":"run"})", plain},
      {"newline and spaces", k_run_head + tail + "}\n", plain},
      {"leading space", "  " + k_run_head + tail + "} \r\n", plain},
      {"unknown and foreign keys",
       k_run_head + R"("run_id":1,"event_index":-4,"extra":{"x":[1]},)" + tail + "}", plain},
      {"repeated unknown key", k_run_head + R"("x":1,"x":2,)" + tail + "}", plain},
      {"locator", k_run_head + tail + R"(,"offset":10,"length":5})", located},
      {"locator reversed", k_run_head + R"("length":5,"offset":10,)" + tail + "}", located},
      {"offset alone", k_run_head + tail + R"(,"offset":10})", plain},
      {"length zero", k_run_head + tail + R"(,"offset":10,"length":0})", plain},
      {"length negative", k_run_head + tail + R"(,"offset":10,"length":-1})", plain},
      {"offset negative", k_run_head + tail + R"(,"offset":-1,"length":5})", plain},
      {"offset fraction", k_run_head + tail + R"(,"offset":1.5,"length":5})", plain},
      {"offset whole fraction", k_run_head + tail + R"(,"offset":10.0,"length":5})", plain},
      {"offset string", k_run_head + tail + R"(,"offset":"10","length":5})", plain},
      {"offset null", k_run_head + tail + R"(,"offset":null,"length":5})", plain},
      {"length twice", k_run_head + tail + R"(,"offset":10,"length":5,"length":5})", plain},
      {"other version", k_run_head.substr(0, 31) + R"("7.x")" + k_run_head.substr(36) + tail + "}",
       run_with([](RunIndexEntry& e) { e.schema_version = "7.x"; })},
      {"fraction dropped", k_run_head + R"("recorded_at":"2026-07-29t12:00:00.5+00:00"})", plain},
      {"empty session and name",
       R"({"kind":"run","schema_version":"1.0","history_id":")" + k_index_id +
           R"(","session_path":")" + k_path +
           R"(","session":"","name":"","project_slug":"my-app","harness_id":"codex:work",)" + tail +
           "}",
       run_with([](RunIndexEntry& e) {
         e.session = "";
         e.name = "";
       })},
      {"uppercase id",
       k_run_head.substr(0, 51) + "0190F5A0-1C2D-7E3F-8A4B-5C6D7E8F9A0B" + k_run_head.substr(87) +
           tail + "}",
       plain},
      {"event without labels", k_event_head.substr(0, k_event_head.size() - 1) + "}",
       event_entry()},
      {"labels repeated inside", k_event_head + R"("labels":{"a":"1","a":"2"}})",
       [] {
         EventIndexEntry e = event_entry();
         e.labels = {{"a", "2"}};
         return HistoryIndexEntry(e);
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<HistoryIndexEntry, support::JsonError> read = deserialize_index_entry(c.line);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(*read, c.expected);
  }
}

TEST(HistoryIndex, RefusedLines) {
  const std::string tail = R"("recorded_at":"2026-07-29T12:00:00Z")";
  const std::string line = k_run_head + tail + "}";
  // Works on a copy of the full line and replaces the first match. The text searched for must be
  // present, as std::string::replace throws std::out_of_range when find returns npos.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string out = line;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  struct Case {
    std::string name;
    std::string line;
    std::string error;
  };
  // The column tells where each check happens. The full line has 279 characters, so without the 13
  // of the kind member the missing field is reported at 266, the closing brace. A repeated kind is
  // reported after its value: 14 characters plus 12 for the second pair give 26. A bad label key
  // is reported at 273, the brace that ends the labels. The line feed in recorded_at is shown as a
  // space, which keeps the message on one line.
  const std::vector<Case> cases = {
      {"kind Run", replaced(R"("kind":"run")", R"("kind":"Run")"),
       "unknown variant `Run`, expected `run` or `event` at line 1 column 13"},
      {"kind runs", replaced(R"("kind":"run")", R"("kind":"runs")"),
       "unknown variant `runs`, expected `run` or `event` at line 1 column 14"},
      {"kind 1", replaced(R"("kind":"run")", R"("kind":1)"),
       "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {"no kind", replaced(R"("kind":"run",)", ""), "missing field `kind` at line 1 column 266"},
      {"kind twice", replaced(R"("kind":"run")", R"("kind":"run","kind":"run")"),
       "duplicate field `kind` at line 1 column 26"},
      {"array", R"(["run",{"kind":"run"}])",
       "invalid type: sequence, expected an index entry object at line 1 column 22"},
      {"null", "null", "invalid type: null, expected an index entry object at line 1 column 4"},
      {"missing recorded_at", k_run_head.substr(0, k_run_head.size() - 1) + "}",
       "missing field `recorded_at` at line 1 column 242"},
      {"missing history_id", replaced(R"("history_id":")" + k_index_id + R"(",)", ""),
       "missing field `history_id` at line 1 column 227"},
      {"name twice", replaced(R"("name":"fix")", R"("name":"fix","name":"fix")"),
       "duplicate field `name` at line 1 column 204"},
      {"bad history id", replaced(k_index_id, "nope"),
       "must be a canonical hyphenated UUID with a version between 1 and 8 and the RFC 4122 "
       "variant at line 1 column 56"},
      {"bad session path", replaced(k_path, "a/b/x.jsonl"),
       "must be `<project-slug>/<session>.jsonl`, relative to the history store at line 1 column "
       "117"},
      {"session path with NUL", replaced(k_path, "a\\u0000/x.jsonl"),
       "must be `<project-slug>/<session>.jsonl`, relative to the history store at line 1 column "
       "121"},
      {"bad recorded_at", replaced("2026-07-29T12:00:00Z", "2026-07-29T12:00:00+01:00"),
       "must be an RFC 3339 UTC instant (`2026-07-29T12:00:00Z`), got `2026-07-29T12:00:00+01:00` "
       "at line 1 column 283"},
      {"recorded_at with a line feed", replaced("2026-07-29T12:00:00Z", "2026-07-29\\n12:00:00Z"),
       "must be an RFC 3339 UTC instant (`2026-07-29T12:00:00Z`), got `2026-07-29 12:00:00Z` "
       "at line 1 column 279"},
      {"labels null", replaced(R"("recorded_at")", R"("labels":null,"recorded_at")"),
       "invalid type: null, expected a map at line 1 column 255"},
      {"bad label",
       replaced(R"("recorded_at")", R"("labels":{"k":"a\tb","a b":"x"},"recorded_at")"),
       "invalid history label key `a b`: expected 1-64 ASCII letters, digits, `.`, `_`, or `-`, "
       "beginning with a letter or digit at line 1 column 273"},
      {"session number", replaced(R"("session":"fix-20260729T120000Z-42")", R"("session":42)"),
       "invalid type: integer `42`, expected a string at line 1 column 155"},
      {"trailing value", line + " {}", "trailing characters at line 1 column 281"},
      {"trailing word", line + " x", "expected value at line 1 column 281"},
      {"syntax", line.substr(0, 40), "EOF while parsing a string at line 1 column 40"},
      {"event_index negative",
       replaced(R"("kind":"run")",
                R"("kind":"event","run_id":")" + k_index_id + R"(","event_index":-1)"),
       "invalid value: integer `-1`, expected u64 at line 1 column 80"},
      {"event_index fraction",
       replaced(R"("kind":"run")",
                R"("kind":"event","run_id":")" + k_index_id + R"(","event_index":2.0)"),
       "invalid type: floating point `2.0`, expected u64 at line 1 column 81"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<HistoryIndexEntry, support::JsonError> read = deserialize_index_entry(c.line);
    // Stops the test when a line is read after all, since the result would then hold no error to
    // compare.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text(), c.error);
  }
}

}  // namespace
}  // namespace tallyforge::domain

namespace tallyforge::domain {
namespace {

// Entries generated from awkward field texts: every one must write, read
// back equal and write again to the same bytes.
TEST(HistoryIndex, GeneratedEntriesRoundTrip) {
  // Covers text that needs escapes, including a raw control byte, next to multi-byte UTF-8 and the
  // byte 7F.
  const std::vector<std::string> texts = {"",
                                          "plain",
                                          "quote \" and \\ backslash",
                                          "tab\tnew\nline\x01",
                                          "\xC3\xA9t\xC3\xA9 \xE2\x80\xA8",
                                          "\x7F"};
  // The last set uses a key with a dot, an underscore and a dash, a key that is a lone digit, a
  // value with a no-break space and one of 256 characters.
  const std::vector<HistoryLabels> label_sets = {
      {}, {{"a", "1"}}, {{"z.y_x-w", "v = w, \xC2\xA0"}, {"0", std::string(256, 'x')}}};
  // The last locator has both numbers at their maximum. Their sum does not fit in 64 bits, and the
  // entry must still read back, so the reader may not refuse a locator for its end position.
  const std::vector<std::optional<LineLocator>> locators = {std::nullopt, LineLocator{0, 1},
                                                            LineLocator{UINT64_MAX, UINT64_MAX}};
  // Counts entries and also feeds event_index. Six texts, three label sets and three locators give
  // 54 rounds of two entries, so it ends at 108.
  std::size_t checked = 0;
  for (const std::string& text : texts) {
    for (const HistoryLabels& labels : label_sets) {
      for (const std::optional<LineLocator>& locator : locators) {
        RunIndexEntry run = run_entry();
        run.schema_version = text;
        run.session = text;
        run.harness_id = text;
        run.labels = labels;
        run.locator = locator;
        EventIndexEntry event = event_entry();
        event.project_slug = text;
        // Spreads the index over the high bits. The factor is 2^48 and the counter is at most 106
        // when an event is built, far below the 65536 at which the product would wrap.
        event.event_index = checked * 0x1000000000000ull;
        event.labels = labels;
        event.locator = locator;
        for (const HistoryIndexEntry& entry : {HistoryIndexEntry(run), HistoryIndexEntry(event)}) {
          const std::string line = written(entry);
          SCOPED_TRACE(line);
          // The writer must escape the line feed in the text, because each entry has to stay on a
          // single line.
          EXPECT_EQ(line.find('\n'), std::string::npos);
          std::expected<HistoryIndexEntry, support::JsonError> read = deserialize_index_entry(line);
          // The result is dereferenced below, so a refused line ends the test here, with the line
          // shown by the trace.
          ASSERT_TRUE(read.has_value()) << read.error().text();
          EXPECT_EQ(*read, entry);
          EXPECT_EQ(written(*read), line);
          ++checked;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tallyforge::domain
