/*
 * Covers the stored form of a named session: the path of its file, its JSON text, and the record
 * made after a turn. The project and the session name become slugs in a relative path, and
 * rendered text has to parse back to an equal record. Reading and checking the format are separate
 * steps, so an older record can be parsed and then turned down by current_session_record.
 */
#include "core/domain/session/session_record.hpp"

#include <gtest/gtest.h>

#include "core/domain/session/session_binding.hpp"

namespace tallyforge::domain {
namespace {

// Describes the same record as k_record, so the two must change together. Indentation, key order
// and the final newline are part of the comparison.
const std::string k_stored =
    "{\n"
    "  \"schema_version\": \"0.2\",\n"
    "  \"name\": \"review\",\n"
    "  \"project\": \"/home/u/app\",\n"
    "  \"harness\": \"codex:work\",\n"
    "  \"token\": \"t-1\",\n"
    "  \"created\": \"2026-07-29T12:00:00Z\",\n"
    "  \"updated\": \"2026-07-29T12:05:00Z\"\n"
    "}\n";

const SessionRecord k_record{"0.2",
                             "review",
                             "/home/u/app",
                             "codex:work",
                             "t-1",
                             "2026-07-29T12:00:00Z",
                             "2026-07-29T12:05:00Z"};

TEST(SessionRecordFile, PathIsProjectSlugThenSessionSlug) {
  EXPECT_EQ(session_file_relative_path("/home/u/src/my app", "Review PR"),
            "home-u-src-my-app/review-pr.json");
  // A project that slugs to nothing, or to a parent reference, stays inside.
  EXPECT_EQ(session_file_relative_path("/..", "s"), "project/s.json");
  // Each part has its own default when its slug comes out empty: "project" for the directory and
  // "session" for the file.
  EXPECT_EQ(session_file_relative_path("/", "!!"), "project/session.json");
  // The byte 0xff cannot occur in valid UTF-8. It merges with the slash before it into a single
  // hyphen.
  EXPECT_EQ(session_file_relative_path("/srv/\xff"
                                       "x",
                                       "a"),
            "srv-x/a.json");
}

TEST(SessionRecordFile, RendersPrettyInFieldOrderAndReadsBack) {
  EXPECT_EQ(render_session_record(k_record), k_stored);
  EXPECT_EQ(parse_session_record(k_stored), k_record);
}

TEST(SessionRecordFile, ReadsOnlyWholeRecords) {
  struct Row {
    std::string name;
    std::string text;
    bool is_record;
  };
  // Holds every field but the token, so the rows can leave it out, mistype it or repeat it.
  const std::string fields =
      R"("schema_version":"0.2","name":"review","project":"/p","harness":"codex","created":"c","updated":"u")";
  // The object form tolerates unknown keys but not a missing or repeated token. The array form
  // goes by position and fails with six values. The harness has to be registered and its variant
  // well formed, so both "nope" and "codex:-x" are refused.
  const std::vector<Row> rows = {
      {"an extra key", "{" + fields + R"(,"token":"t","extra":1})", true},
      {"the array form", R"(["0.2","review","/p","codex","t","c","u"])", true},
      {"trailing white space", "{" + fields + R"(,"token":"t"})" + " \t\r\n", true},
      {"an older format still reads", R"(["0.1","review","/p","codex","t","c","u"])", true},
      {"no token", "{" + fields + "}", false},
      {"a number for the token", "{" + fields + R"(,"token":7})", false},
      {"a harness no registry knows", R"(["0.2","review","/p","nope","t","c","u"])", false},
      {"an invalid variant", R"(["0.2","review","/p","codex:-x","t","c","u"])", false},
      {"text after the closing brace", "{" + fields + R"(,"token":"t"} x)", false},
      {"a repeated key", "{" + fields + R"(,"token":"t","token":"u"})", false},
      {"an array of six", R"(["0.2","review","/p","codex","t","c"])", false},
      {"not JSON", "review", false},
      {"empty", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_session_record(row.text).has_value(), row.is_record);
  }
  // A record of another format counts as no binding.
  EXPECT_FALSE(
      current_session_record(parse_session_record(R"(["0.1","review","/p","codex","t","c","u"])")));
  EXPECT_TRUE(current_session_record(k_record));
}

TEST(SessionRecordFile, CreationTimeSurvivesOnlyThroughTheEarlierRecord) {
  // The clock is an argument in seconds since the Unix epoch, which keeps the times fixed: 60
  // becomes 00:01:00.
  const SessionRecord fresh =
      make_session_record("/home/u/app", "codex", "Review", "t-2", nullptr, 60);
  EXPECT_EQ(fresh, (SessionRecord{"0.2", "review", "/home/u/app", "codex", "t-2",
                                  "1970-01-01T00:01:00Z", "1970-01-01T00:01:00Z"}));
  // The earlier record supplies created, while updated takes the new clock value of 120 seconds.
  const SessionRecord later =
      make_session_record("/home/u/app", "codex", "Review", "t-3", &fresh, 120);
  EXPECT_EQ(later.created, "1970-01-01T00:01:00Z");
  EXPECT_EQ(later.updated, "1970-01-01T00:02:00Z");
  // A time before the epoch is clamped to zero instead of giving a date in 1969.
  EXPECT_EQ(make_session_record("/p", "codex", "r", "t", nullptr, -5).created,
            "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace tallyforge::domain
