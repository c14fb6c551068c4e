/*
 * Holds the fast index reader to the general one. A table of lines, and then lines made by the
 * writer, go through fast_expect_agreement, which runs read_written_index_entry,
 * deserialize_index_entry_json and the combined deserialize_index_entry on the same text. The
 * general reader sets the standard; each case adds only whether the fast reader should recognise
 * the line. An empty result from the fast reader says nothing about validity, as it covers both
 * odd but readable lines and malformed ones.
 */
#include "core/domain/history/history_index_fast.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallyforge::domain {
namespace {

const std::string k_fast_id = "0190f5a0-1c2d-7e3f-8a4b-5c6d7e8f9a0b";

// Both heads end in a comma, so a case can append further members and the closing brace. The id is
// spelled out again here and must stay equal to k_fast_id, which the id cases search for.
const std::string k_fast_run_head =
    R"({"kind":"run","schema_version":"1.0","history_id":"0190f5a0-1c2d-7e3f-8a4b-5c6d7e8f9a0b",)"
    R"("session_path":"my-app/fix-20260729T120000Z-42.jsonl","session":"fix-20260729T120000Z-42",)"
    R"("name":"fix","project_slug":"my-app","harness_id":"codex:work",)";
const std::string k_fast_recorded = R"("recorded_at":"2026-07-29T12:00:00Z")";
// Built from the two strings above, which must stay defined first: strings at namespace scope in
// one file are initialised in order of definition.
const std::string k_fast_run = k_fast_run_head + k_fast_recorded + "}";
const std::string k_fast_event_head =
    R"({"kind":"event","schema_version":"1.0","run_id":"0190f5a0-1c2d-7e3f-8a4b-5c6d7e8f9a0b",)"
    R"("event_index":3,"session_path":"my-app/fix-20260729T120000Z-42.jsonl",)"
    R"("project_slug":"my-app","harness_id":"codex",)";

// Replaces the first match only, so the searched text has to be exact enough to hit the intended
// place: "fix" with both quotes finds the name and passes over the session, which goes on after
// fix. A missing match is reported and the line returned unchanged. EXPECT is used because ASSERT
// cannot stand in a function that returns a value.
std::string fast_replaced(std::string line, std::string_view from, std::string_view to) {
  const std::size_t at = line.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) line.replace(at, from.size(), to);
  return line;
}

// Whatever the fast reader takes, it takes exactly as the general reader
// does; whatever it leaves, the combined reader answers as the general one,
// errors included.
void fast_expect_agreement(const std::string& line, bool recognised) {
  SCOPED_TRACE(line);
  const std::expected<HistoryIndexEntry, support::JsonError> general =
      deserialize_index_entry_json(line);
  const std::optional<HistoryIndexEntry> fast = read_written_index_entry(line);
  EXPECT_EQ(fast.has_value(), recognised);
  if (fast) {
    // A line the fast reader takes but the general one refuses fails here, before the general
    // result is dereferenced. ASSERT leaves just this helper, so the caller goes on to its next
    // case.
    ASSERT_TRUE(general.has_value()) << general.error().text();
    EXPECT_EQ(*fast, *general);
  }
  const std::expected<HistoryIndexEntry, support::JsonError> combined =
      deserialize_index_entry(line);
  // Once both agree on success or failure, the checks below can read the same side of each result.
  ASSERT_EQ(combined.has_value(), general.has_value());
  if (general) {
    EXPECT_EQ(*combined, *general);
  } else {
    EXPECT_EQ(combined.error().text(), general.error().text());
  }
}

TEST(HistoryIndexFast, AgreesWithTheGeneralReader) {
  struct Case {
    std::string name;
    std::string line;
    bool recognised;
  };
  const std::string event_labels = R"("labels":{})";
  // The flag marks the edge of what the fast reader takes. It accepts the writer's key order with
  // no space between members, any schema version text, and offsets up to 18446744073709551615; one
  // more falls back. An escape, a moved key or an unknown key falls back too, even though the
  // general reader can read them. The "kind last" case cuts the 14 characters of {"kind":"run",
  // and the final brace, then adds the kind at the end.
  const std::vector<Case> cases = {
      // The writer's own shapes.
      {"run minimal", k_fast_run, true},
      {"run labelled and located",
       k_fast_run_head + R"("labels":{"team":"core","tier":"1"},)" + k_fast_recorded +
           R"(,"offset":0,"length":1})",
       true},
      {"event minimal", k_fast_event_head + event_labels + "}", true},
      {"event located at the largest offset",
       k_fast_event_head + event_labels + R"(,"offset":18446744073709551615,"length":812})", true},
      {"event labelled", k_fast_event_head + R"("labels":{"a":"1","b":"x y"}})", true},
      {"event without labels", k_fast_event_head.substr(0, k_fast_event_head.size() - 1) + "}",
       true},
      {"non-ASCII text",
       fast_replaced(k_fast_run_head, R"("name":"fix")", "\"name\":\"f\xC3\xA9x \xE2\x80\xA8\"") +
           "\"labels\":{\"who\":\"\xC3\xB6\"}," + k_fast_recorded + "}",
       true},
      {"trailing white space", k_fast_run + " \t\r\n", true},
      {"other schema version", fast_replaced(k_fast_run, R"("1.0")", R"("7.x")"), true},
      {"empty texts", fast_replaced(k_fast_run, R"("name":"fix")", R"("name":"")"), true},
      {"uppercase id", fast_replaced(k_fast_run, k_fast_id, "0190F5A0-1C2D-7E3F-8A4B-5C6D7E8F9A0B"),
       true},
      {"fraction and offset in the instant",
       fast_replaced(k_fast_run, "2026-07-29T12:00:00Z", "2026-07-29t12:00:00.5+00:00"), true},
      {"label repeated inside",
       k_fast_event_head + R"("labels":{"a":"1","a":"2"},"offset":4,"length":9})", true},

      // Other shapes fall back and read as before.
      {"escape in a string", fast_replaced(k_fast_run, R"("fix")", R"("f\"ix")"), false},
      {"unicode escape", fast_replaced(k_fast_run, R"("fix")", R"("f\u00e9x")"), false},
      {"kind last", "{" + k_fast_run.substr(14, k_fast_run.size() - 15) + R"(,"kind":"run"})",
       false},
      {"unknown key", fast_replaced(k_fast_run, R"("recorded_at")", R"("x":[1],"recorded_at")"),
       false},
      {"leading space", " " + k_fast_run, false},
      {"space after a colon", fast_replaced(k_fast_run, R"("name":)", R"("name": )"), false},
      {"labels elsewhere",
       fast_replaced(k_fast_run, R"("session":)", R"("labels":{"a":"1"},"session":)"), false},
      {"locator reversed", k_fast_run_head + k_fast_recorded + R"(,"length":5,"offset":10})",
       false},
      {"offset alone", k_fast_run_head + k_fast_recorded + R"(,"offset":10})", false},
      {"length zero", k_fast_run_head + k_fast_recorded + R"(,"offset":10,"length":0})", false},
      {"offset fraction", k_fast_run_head + k_fast_recorded + R"(,"offset":1.5,"length":5})",
       false},
      {"offset negative", k_fast_run_head + k_fast_recorded + R"(,"offset":-1,"length":5})", false},
      {"offset past 64 bits",
       k_fast_run_head + k_fast_recorded + R"(,"offset":18446744073709551616,"length":5})", false},
      {"invalid UTF-8", fast_replaced(k_fast_run, R"("fix")", "\"f\xC3x\""), false},

      // Malformed lines are refused with the general reader's error.
      {"bad history id", fast_replaced(k_fast_run, k_fast_id, "nope"), false},
      {"bad session path", fast_replaced(k_fast_run, "my-app/", "a/b/"), false},
      {"bad label",
       fast_replaced(k_fast_run, R"("recorded_at")", R"("labels":{"a b":"x"},"recorded_at")"),
       false},
      {"bad instant", fast_replaced(k_fast_run, "12:00:00Z", "12:00:00+01:00"), false},
      {"kind twice", fast_replaced(k_fast_run, R"("kind":"run")", R"("kind":"run","kind":"run")"),
       false},
      {"kind Run", fast_replaced(k_fast_run, R"("kind":"run")", R"("kind":"Run")"), false},
      {"truncated", k_fast_run.substr(0, 120), false},
      {"trailing word", k_fast_run + " x", false},
      {"raw tab in a string", fast_replaced(k_fast_run, R"("fix")", "\"f\tix\""), false},
      {"event_index negative", fast_replaced(k_fast_event_head, ":3,", ":-1,") + event_labels + "}",
       false},
      {"event_index fraction",
       fast_replaced(k_fast_event_head, ":3,", ":2.0,") + event_labels + "}", false},
      {"event_index leading zero",
       fast_replaced(k_fast_event_head, ":3,", ":03,") + event_labels + "}", false},
      {"event_index past 64 bits",
       fast_replaced(k_fast_event_head, ":3,", ":18446744073709551616,") + event_labels + "}",
       false},
      {"labels null", k_fast_event_head + R"("labels":null})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fast_expect_agreement(c.line, c.recognised);
  }
}

// The writer's lines over awkward texts: taken by the fast reader unless the
// writer had to escape something, and read the same either way.
TEST(HistoryIndexFast, WrittenLinesReadTheSame) {
  // JSON requires escapes for the quote, the backslash and the tab, while the non-ASCII text may
  // stand as raw UTF-8. The list so gives lines on both sides of the fast reader's limit.
  const std::vector<std::string> texts = {
      "", "plain", "quote \" and \\", "tab\t", "\xC3\xA9t\xC3\xA9 \xE2\x80\xA8", "\x7F"};
  for (const std::string& text : texts) {
    RunIndexEntry run{.schema_version = text,
                      .history_id = *parse_history_id(k_fast_id),
                      .session_path = *make_session_path("my-app", "fix-20260729T120000Z-42"),
                      .session = text,
                      .name = text,
                      .project_slug = "my-app",
                      .harness_id = text,
                      .labels = {{"k", "v"}},
                      .recorded_at = "2026-07-29T12:00:00Z",
                      .locator = LineLocator{7, 70}};
    // The project slug takes the awkward text while the session path keeps my-app, so these lines
    // also show that the readers do not require the two to match.
    EventIndexEntry event{.schema_version = "1.0",
                          .run_id = run.history_id,
                          .event_index = 12,
                          .session_path = run.session_path,
                          .project_slug = text,
                          .harness_id = text,
                          .labels = {},
                          .locator = std::nullopt};
    for (const HistoryIndexEntry& entry : {HistoryIndexEntry(run), HistoryIndexEntry(event)}) {
      // A new string for each entry, because serialize_index_entry appends to what it is given.
      std::string line;
      serialize_index_entry(entry, line);
      // The expected flag comes from the written line itself: a backslash means that the writer
      // escaped something. The plain text has none and must be recognised; the tab is written as
      // an escape and must fall back.
      fast_expect_agreement(line, line.find('\\') == std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tallyforge::domain
