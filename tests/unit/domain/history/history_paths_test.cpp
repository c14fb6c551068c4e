/*
 * Checks the rules for paths stored relative to the history store, which consist of one project
 * directory and one `.jsonl` file. Current paths are checked, parsed, built from parts, split and
 * joined to a store directory. Legacy paths go through a looser parser that also takes colons and
 * entries below `.index.d`. The last test reads the name and day out of a session id, the usual
 * stem of such a file.
 */
#include "core/domain/history/history_paths.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

namespace tallyforge::domain {
namespace {

// Every refused path gives this same text, whichever rule it broke; only a JSON value that is not
// a string gets a different one.
const std::string k_path_message =
    "must be `<project-slug>/<session>.jsonl`, relative to the history store";

// Exactly one separator is allowed, a slash or a backslash. A directory of `.`, `..` or `.index.d`
// is refused, while `..a` is an ordinary name. Colons are refused in both parts, the ending is
// case-sensitive and the stem may not be empty.
TEST(HistoryPaths, CheckSessionPath) {
  struct Case {
    std::string text;
    bool valid;
  };
  using namespace std::string_literals;
  const std::vector<Case> cases = {
      {"my-app/fix-the-login-20260729T120000Z-4242.jsonl", true},
      {"my-app\\fix-the-login-20260729T120000Z-4242.jsonl", true},
      {"web.app/x.jsonl", true},
      {"..a/x.jsonl", true},
      {"a/..x.jsonl", true},
      {"x.jsonl", false},
      {"a/b/x.jsonl", false},
      {"a\\b/x.jsonl", false},
      {"a/b\\x.jsonl", false},
      {"/x.jsonl", false},
      {"./x.jsonl", false},
      {"../x.jsonl", false},
      {"c:/x.jsonl", false},
      {"a/c:x.jsonl", false},
      {".index.d/x.jsonl", false},
      {"a/.jsonl", false},
      {"a/x.json", false},
      {"a/x.JSONL", false},
      {"a/", false},
      {"a/x.jsonl/", false},
      {"", false},
      // A NUL would cut the path when it is opened.
      {"a\0b/x.jsonl"s, false},
      {"a/x\0.jsonl"s, false},
  };
  // The check and the parser must agree on each row. An accepted path keeps its spelling, so a
  // backslash is not rewritten in text().
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(check_session_path(c.text), c.valid);
    std::expected<SessionPath, support::JsonError> parsed = parse_session_path(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid);
    if (parsed) {
      EXPECT_EQ(parsed->text(), c.text);
    } else {
      EXPECT_EQ(parsed.error().text(), k_path_message);
    }
  }
}

// Building applies the same rules as parsing, so bad parts give no path. Splitting removes just
// the final `.jsonl`: `p\s.t.jsonl` gives `p` and `s.t`.
TEST(HistoryPaths, MakeAndSplit) {
  std::optional<SessionPath> path = make_session_path("my-app", "fix-20260729T120000Z-1");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->text(), "my-app/fix-20260729T120000Z-1.jsonl");
  EXPECT_EQ(session_path_components(*path), (SessionPathParts{"my-app", "fix-20260729T120000Z-1"}));
  EXPECT_FALSE(make_session_path(".index.d", "s-20260729T120000Z-1").has_value());
  EXPECT_FALSE(make_session_path("..", "s-20260729T120000Z-1").has_value());
  EXPECT_FALSE(make_session_path("a", "").has_value());

  auto split = split_session_path("p\\s.t.jsonl");
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->first, "p");
  EXPECT_EQ(split->second, "s.t");
  EXPECT_FALSE(split_session_path("a/b/x.jsonl").has_value());
}

// The path is joined part by part, so a stored backslash still leads to a file inside the project
// directory on systems where a backslash is a plain character.
TEST(HistoryPaths, FileInStore) {
  std::expected<SessionPath, support::JsonError> path = parse_session_path("my-app\\x.jsonl");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(session_file_in_store(*path, "/state/history"),
            std::filesystem::path("/state/history/my-app/x.jsonl"));
  EXPECT_EQ(legacy_entry_file_in_store(LegacyPath{"c:", "x"}, "/state/history"),
            std::filesystem::path("/state/history/c:/x.jsonl"));
}

TEST(HistoryPaths, FromJsonValue) {
  EXPECT_EQ(session_path_from_json(nlohmann::json("a/x.jsonl"))->text(), "a/x.jsonl");
  EXPECT_EQ(session_path_from_json(nlohmann::json("a/x")).error().text(), k_path_message);
  EXPECT_EQ(session_path_from_json(nlohmann::json(3)).error().text(),
            "invalid type: integer `3`, expected a string");
}

// Anything below `.index.d/` is kept whole as an index entry, even when it ends in `.jsonl`, so
// that prefix takes precedence over the log form. Colons are allowed in either part here. Dot
// directories, extra levels, empty stems and NUL bytes are still refused.
TEST(HistoryPaths, LegacySessionPath) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::optional<LegacySessionPath> expected;
  };
  const std::vector<Case> cases = {
      {"c:/x.jsonl", LegacyPath{"c:", "x"}},
      {"p\\a:b.jsonl", LegacyPath{"p", "a:b"}},
      {".index.d/runs-2026-07-29.ndjson", PathInIndexDir{".index.d/runs-2026-07-29.ndjson"}},
      {".index.d/a/b", PathInIndexDir{".index.d/a/b"}},
      {".index.d/x.jsonl", PathInIndexDir{".index.d/x.jsonl"}},
      {"../x.jsonl", std::nullopt},
      {"./x.jsonl", std::nullopt},
      {"a/..jsonl", LegacyPath{"a", "."}},
      {"a/b/x.jsonl", std::nullopt},
      {"a/.jsonl", std::nullopt},
      {".index.d", std::nullopt},
      {"/x.jsonl", std::nullopt},
      {"a\0/x.jsonl"s, std::nullopt},
      {".index.d/\0"s, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::expected<LegacySessionPath, support::JsonError> parsed = parse_legacy_session_path(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(*parsed, *c.expected);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().text(), k_path_message);
    }
  }
}

// The name is whatever stands before the timestamp and may be empty, which differs from no value:
// that means the id has no valid timestamp or no dash before it.
TEST(HistoryPaths, SessionIdNameAndDay) {
  EXPECT_EQ(session_id_name("fix-the-login-20260729T120000Z-4242"), "fix-the-login");
  EXPECT_EQ(session_id_name("-20260729T120000Z-1"), "");
  EXPECT_EQ(session_id_name("fix-20260230T120000Z-1"), std::nullopt);
  EXPECT_EQ(session_id_name("20260729T120000Z-1"), std::nullopt);
  // Year 0999 gives no day, although the date itself exists.
  EXPECT_EQ(session_id_day("x-09991231T000000Z-1"), std::nullopt);
  // The time is dropped, so the last second of the day still belongs to 29 July.
  EXPECT_EQ(session_id_day("fix-the-login-20260729T235959Z-4242"),
            UtcDate{days_from_civil(2026, 7, 29)});
  EXPECT_EQ(session_id_day("fix-20260729T120060Z-1"), std::nullopt);
}

}  // namespace
}  // namespace tallyforge::domain
