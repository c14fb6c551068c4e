/*
 * Tests the history pointer, a one-line JSON record that says where a session's log lives and
 * which harness ran it. session_file_parts checks a store and file path and derives the project
 * and session from them; build_history_pointer joins those parts with an id, a selector and a
 * start time. Reading a line back runs the same consistency checks as validate_history_pointer, so
 * a pointer whose fields disagree is refused. The tests go from parts to validation, building,
 * reading and full round trips, and compare error texts exactly.
 */
#include "core/domain/history/history_pointer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tallyforge::domain {
namespace {

const std::string k_pointer_id = "0190f5a0-1c2d-7e3f-8a4b-5c6d7e8f9a0b";

// The parse result is dereferenced without a check, so the constant above has to remain a valid
// id.
HistoryId id() { return *parse_history_id(k_pointer_id); }

// As with id(), the text must parse; pass only known harness ids, with or without a variant.
HarnessSelector selector(std::string_view text) { return *parse_harness_selector(text); }

// Varies the four location fields and fixes the others to values that agree, such as harness
// `codex` with harness id `codex`. It checks nothing, so tests can also build pointers that should
// be refused.
HistoryPointer pointer(std::string_view dir, std::string_view file, std::string_view project_dir,
                       std::string_view session) {
  return HistoryPointer{
      .schema_version = "1.0",
      .history_id = id(),
      .history_dir = std::string(dir),
      .history_project = std::string(project_dir),
      .history_session = std::string(session),
      .history_file = std::string(file),
      .name = "fix",
      .project = "/work/app",
      .harness = "codex",
      .variant = std::nullopt,
      .harness_id = selector("codex"),
      .started = "2026-07-29T12:00:00Z",
      .labels = {},
  };
}

// The starting point for tests that break one field. The file must stay one directory below the
// store, with `p` and `x` matching its directory and stem.
HistoryPointer valid_pointer() { return pointer("/s", "/s/p/x.jsonl", "p", "x"); }

// The rules are tried in a fixed order: absolute store and file, absolute project, session name,
// stem, `.jsonl` ending, project directory name, and place below the store. Rows that break
// several rules show which is reported. A relative store with an empty name and a relative project
// gives the store error.
TEST(HistoryPointer, SessionFileParts) {
  struct Case {
    std::string store;
    std::string file;
    std::string name;
    std::string project;
    std::string error;  // empty: parts are p and the stem
    // The default spares most rows from naming a stem; `/s/p/a.b.jsonl` sets `a.b`, because only
    // the last extension is removed.
    std::string stem = "x";
  };
  // Paths are compared by their components as written. Doubled slashes, `.` and a trailing slash
  // make no difference, but `..` is not resolved: `/a/../s` does not match `/s`, and in
  // `/s/../x.jsonl` the parent `..` does not count as a project name.
  const std::vector<Case> cases = {
      {"/s", "/s/p/x.jsonl", "fix", "/w", ""},
      {"/s", "/s//p/./x.jsonl", "fix", "/w", ""},
      {"/s/", "/s/p/x.jsonl", "fix", "/w", ""},
      {"/s/.", "/s/p/x.jsonl/", "fix", "/w", ""},
      {"/s", "/s/p/a.b.jsonl", "fix", "/w", "", "a.b"},
      {"s", "/s/p/x.jsonl", "", "w", "the store and the session file must be absolute"},
      {"/s", "", "fix", "/w", "the store and the session file must be absolute"},
      {"/s", "/s/p/x.jsonl", "", "w", "the project directory must be absolute"},
      {"/s", "/s/p/x.jsonl", "", "", "the project directory must be absolute"},
      {"/s", "/s/p/x.jsonl", "", "/w", "the session name is empty"},
      {"/s", "/s/p/..", "fix", "/w", "the session file has no stem"},
      {"/s", "/", "fix", "/w", "the session file has no stem"},
      {"/s", "/s/p/x.json", "fix", "/w", "the session file is not a session log"},
      {"/s", "/s/p/x.JSONL", "fix", "/w", "the session file is not a session log"},
      {"/s", "/s/p/.jsonl", "fix", "/w", "the session file is not a session log"},
      {"/s", "/s/p/x", "fix", "/w", "the session file is not a session log"},
      {"/s", "/x.jsonl", "fix", "/w", "the session file's project directory has no name"},
      {"/s", "/s/../x.jsonl", "fix", "/w", "the session file's project directory has no name"},
      {"/s", "/s/x.jsonl", "fix", "/w",
       "the session file is not one project directory below the store"},
      {"/s", "/t/p/x.jsonl", "fix", "/w",
       "the session file is not one project directory below the store"},
      {"/s", "/s/q/p/x.jsonl", "fix", "/w",
       "the session file is not one project directory below the store"},
      {"/a/../s", "/s/p/x.jsonl", "fix", "/w",
       "the session file is not one project directory below the store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store + " " + c.file);
    // The same label goes in with every row and must come back untouched.
    std::expected<SessionFileParts, std::string> parts =
        session_file_parts(c.store, c.file, c.name, c.project, {{"team", "core"}});
    if (!c.error.empty()) {
      ASSERT_FALSE(parts.has_value());
      EXPECT_EQ(parts.error(), c.error);
      continue;
    }
    ASSERT_TRUE(parts.has_value()) << parts.error();
    // The store and file are returned as they were spelled, not tidied. `/s/` stays `/s/`,
    // although the comparison ignores the last slash.
    EXPECT_EQ(parts->history_dir, c.store);
    EXPECT_EQ(parts->history_file, c.file);
    EXPECT_EQ(parts->history_project, "p");
    EXPECT_EQ(parts->history_session, c.stem);
    EXPECT_EQ(parts->labels, (HistoryLabels{{"team", "core"}}));
  }
}

TEST(HistoryPointer, ValidateReportsTheFirstBrokenRule) {
  struct Case {
    std::string name;
    HistoryPointer pointer;
    std::string error;  // empty: valid
  };
  // Each row gets its own fresh valid pointer with one change, so no row depends on another and
  // the error can come only from that change.
  auto with = [](auto change) {
    HistoryPointer p = valid_pointer();
    change(p);
    return p;
  };
  auto version = [&](std::string v) {
    return with([v](HistoryPointer& p) { p.schema_version = v; });
  };
  // The version must be `1.` followed by digits, so `1.10` and `1.007` pass while `01.0` and
  // `1.0.1` do not. A version without a dot gets the shorter message, even when its number is 1.
  const std::vector<Case> cases = {
      {"1.0", version("1.0"), ""},
      {"1.10", version("1.10"), ""},
      {"1.007", version("1.007"), ""},
      {"1.x", version("1.x"), "schema_version `1.x` is not a 1.x pointer"},
      {"1.", version("1."), "schema_version `1.` is not a 1.x pointer"},
      {"1.0.1", version("1.0.1"), "schema_version `1.0.1` is not a 1.x pointer"},
      {"2.0", version("2.0"), "schema_version `2.0` is not a 1.x pointer"},
      {"01.0", version("01.0"), "schema_version `01.0` is not a 1.x pointer"},
      {"1", version("1"), "schema_version `1`"},
      {"2", version("2"), "schema_version `2`"},
      {"variant missing", with([](HistoryPointer& p) { p.harness_id = selector("codex:work"); }),
       "harness `codex` / variant `` do not spell harness_id `codex:work`"},
      {"variant given", with([](HistoryPointer& p) {
         // A variant is valid when harness, colon and variant together spell the harness id, here
         // `codex` and `work` for `codex:work`. A missing variant appears as empty backticks in
         // the error, and a variant given for plain `codex` is refused as well.
         p.harness_id = selector("codex:work");
         p.variant = "work";
       }),
       ""},
      {"variant differs", with([](HistoryPointer& p) {
         p.harness_id = selector("codex:work");
         p.variant = "play";
       }),
       "harness `codex` / variant `play` do not spell harness_id `codex:work`"},
      {"variant without colon", with([](HistoryPointer& p) { p.variant = "work"; }),
       "harness `codex` / variant `work` do not spell harness_id `codex`"},
      {"harness differs", with([](HistoryPointer& p) { p.harness = "claude"; }),
       "harness `claude` / variant `` do not spell harness_id `codex`"},
      {"relative store first", with([](HistoryPointer& p) {
         // Two rules are broken here, the relative store and the empty name. The store is
         // reported, in line with the order in session_file_parts.
         p.history_dir = "s";
         p.name = "";
       }),
       "the store and the session file must be absolute"},
      {"empty name", with([](HistoryPointer& p) { p.name = ""; }), "the session name is empty"},
      {"not a session log", with([](HistoryPointer& p) { p.history_file = "/s/p/x.json"; }),
       "the session file is not a session log"},
      {"session differs", with([](HistoryPointer& p) { p.history_session = "y"; }),
       "history_project `p` / history_session `y` do not name `/s/p/x.jsonl`"},
      {"project differs", with([](HistoryPointer& p) { p.history_project = "q"; }),
       "history_project `q` / history_session `x` do not name `/s/p/x.jsonl`"},
      {"spelled differently", pointer("/s/", "/s//p/./x.jsonl", "p", "x"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<HistoryPointer, HistoryPointerError> valid = validate_history_pointer(c.pointer);
    if (c.error.empty()) {
      ASSERT_TRUE(valid.has_value()) << valid.error().text();
      // The accepted pointer keeps its own spelling of the store. The last row relies on this:
      // `/s/` and `/s//p/./x.jsonl` name the same place as `p` and `x`, and validation does not
      // rewrite them.
      EXPECT_EQ(valid->history_dir, c.pointer.history_dir);
    } else {
      ASSERT_FALSE(valid.has_value());
      // Validation puts the same prefix before the text of every broken rule, including those from
      // session_file_parts.
      EXPECT_EQ(valid.error().text(), "not a history pointer: " + c.error);
    }
  }
}

// The project and session come from the file path, not from the caller: `my-app` is its directory
// and `fix-20260729T120000Z-42` its stem. The selector `codex:work` is split into harness and
// variant and also kept whole as the harness id.
TEST(HistoryPointer, BuildsFromPartsAndSelector) {
  std::expected<SessionFileParts, std::string> parts =
      session_file_parts("/state/history", "/state/history/my-app/fix-20260729T120000Z-42.jsonl",
                         "fix", "/work/my-app", {{"team", "core"}});
  ASSERT_TRUE(parts.has_value());
  std::expected<HistoryPointer, HistoryPointerError> built =
      build_history_pointer(*parts, id(), selector("codex:work"), "2026-07-29T12:00:00Z");
  ASSERT_TRUE(built.has_value()) << built.error().text();
  EXPECT_EQ(history_pointer_json(*built),
            R"({"schema_version":"1.0","history_id":"0190f5a0-1c2d-7e3f-8a4b-5c6d7e8f9a0b",)"
            R"("history_dir":"/state/history","history_project":"my-app",)"
            R"("history_session":"fix-20260729T120000Z-42",)"
            R"("history_file":"/state/history/my-app/fix-20260729T120000Z-42.jsonl",)"
            R"("name":"fix","project":"/work/my-app","harness":"codex","variant":"work",)"
            R"("harness_id":"codex:work","started":"2026-07-29T12:00:00Z",)"
            R"("labels":{"team":"core"}})");

  // The same parts serve for a second pointer. Without a colon in the selector the variant is
  // absent, not an empty string.
  std::expected<HistoryPointer, HistoryPointerError> plain =
      build_history_pointer(*parts, id(), selector("codex"), "2026-07-29T12:00:00Z");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->variant, std::nullopt);
  EXPECT_EQ(plain->harness, "codex");
}

// An absent variant and empty labels are left out of the line altogether, unlike the null fields
// of a run record.
TEST(HistoryPointer, GoldenLinesRoundTrip) {
  HistoryPointer labelled = valid_pointer();
  // The harness id and variant are changed together, since reading the line back would refuse a
  // pair that disagrees.
  labelled.harness_id = selector("codex:work");
  labelled.variant = "work";
  // Labels are written in key order, not in the order given, so `team` comes before `tier`.
  labelled.labels = {{"tier", "1"}, {"team", "core \"x\""}};
  const std::vector<std::pair<HistoryPointer, std::string>> cases = {
      {valid_pointer(),
       R"({"schema_version":"1.0","history_id":"0190f5a0-1c2d-7e3f-8a4b-5c6d7e8f9a0b",)"
       R"("history_dir":"/s","history_project":"p","history_session":"x",)"
       R"("history_file":"/s/p/x.jsonl","name":"fix","project":"/work/app","harness":"codex",)"
       R"("harness_id":"codex","started":"2026-07-29T12:00:00Z"})"},
      {labelled,
       R"({"schema_version":"1.0","history_id":"0190f5a0-1c2d-7e3f-8a4b-5c6d7e8f9a0b",)"
       R"("history_dir":"/s","history_project":"p","history_session":"x",)"
       R"("history_file":"/s/p/x.jsonl","name":"fix","project":"/work/app","harness":"codex",)"
       R"("variant":"work","harness_id":"codex:work","started":"2026-07-29T12:00:00Z",)"
       R"("labels":{"team":"core \"x\"","tier":"1"}})"},
  };
  for (const auto& [value, golden] : cases) {
    SCOPED_TRACE(golden);
    const std::string written = history_pointer_json(value);
    EXPECT_EQ(written, golden);
    std::expected<HistoryPointer, support::JsonError> read = parse_pointer_line(written);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(read->labels, value.labels);
    EXPECT_EQ(read->variant, value.variant);
    // Writing the parsed pointer again must give the same bytes, which also covers the fields not
    // compared one by one.
    EXPECT_EQ(history_pointer_json(*read), written);
  }
}

TEST(HistoryPointer, ReadingLines) {
  // The line is kept in pieces so that a row can drop, replace or insert one field. The pieces
  // without the closing brace are 268 characters long, and the expected columns are counted from
  // that; a change to any piece moves them.
  const std::string head =
      R"({"schema_version":"1.0","history_id":"0190f5a0-1c2d-7e3f-8a4b-5c6d7e8f9a0b",)"
      R"("history_dir":"/s","history_project":"p","history_session":"x",)";
  const std::string file = R"("history_file":"/s/p/x.jsonl",)";
  const std::string middle = R"("name":"fix","project":"/w","harness":"codex",)";
  const std::string tail = R"("harness_id":"codex","started":"2026-07-29T12:00:00Z")";
  const std::string line = head + file + middle + tail + "}";
  struct Case {
    std::string name;
    std::string line;
    std::string error;  // empty: accepted
  };
  // Columns start at 1, and a bad value is reported at its last character. The selector `nope`
  // ends at 234, before the bad start time is reached. A missing key is reported at the closing
  // brace: 268 less the 30 characters of the file field, plus the brace, gives 239. Checks made
  // after parsing carry no position. A null variant means none, but null labels are refused.
  const std::vector<Case> cases = {
      {"plain", line, ""},
      {"trailing white space", line + " \t\r\n", ""},
      {"unknown key", head + R"("extra":[1,{}],)" + file + middle + tail + "}", ""},
      {"variant null", head + file + middle + R"("variant":null,)" + tail + "}", ""},
      {"second value", line + " {}", "trailing characters at line 1 column 271"},
      {"labels null", head + file + middle + tail + R"(,"labels":null})",
       "invalid type: null, expected a map at line 1 column 282"},
      {"bad label", head + file + middle + tail + R"(,"labels":{"-x":"1"}})",
       "invalid history label key `-x`: expected 1-64 ASCII letters, digits, `.`, `_`, or `-`, "
       "beginning with a letter or digit at line 1 column 288"},
      {"repeated key", head + file + middle + tail + R"(,"name":"fix"})",
       "duplicate field `name` at line 1 column 281"},
      {"missing key", head + middle + tail + "}",
       "missing field `history_file` at line 1 column 239"},
      {"bad id", R"({"history_id":"nope",)" + line.substr(1),
       "must be a canonical hyphenated UUID with a version between 1 and 8 and the RFC 4122 "
       "variant at line 1 column 20"},
      {"bad selector", head + file + middle + R"("harness_id":"nope","started":"x"})",
       "expected a harness id, optionally qualified by `:<variant>` (`" + harness_ids() +
           "`; variant [A-Za-z0-9][A-Za-z0-9_-]{0,63}) at line 1 column 234"},
      {"bad started", head + file + middle + R"("harness_id":"codex","started":"noon"})",
       "must be an RFC 3339 UTC instant (`2026-07-29T12:00:00Z`), got `noon` at line 1 column 252"},
      {"not an object", "\"x\"",
       "invalid type: string \"x\", expected struct HistoryPointer at line 1 column 3"},
      {"check fails on reading", head + R"("history_file":"/s/p/x.json",)" + middle + tail + "}",
       "not a history pointer: the session file is not a session log"},
      {"session not the stem", head + R"("history_file":"/s/p/y.jsonl",)" + middle + tail + "}",
       "not a history pointer: history_project `p` / history_session `x` do not name "
       "`/s/p/y.jsonl`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Trailing white space is accepted but a second value is not: the full line has 269 characters
    // and a space follows, so the extra brace is at column 271.
    std::expected<HistoryPointer, support::JsonError> read = parse_pointer_line(c.line);
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().text();
      // No accepted row carries labels, so a missing key must read as an empty map.
      EXPECT_TRUE(read->labels.empty());
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().text(), c.error);
    }
  }
}

// The fraction is cut off, not rounded: 12:00:00.987 stays at second 00. The lowercase `z` is
// accepted on input and comes back as a capital.
TEST(HistoryPointer, StartedKeepsWholeSeconds) {
  HistoryPointer p = valid_pointer();
  std::string line = history_pointer_json(p);
  // Replaces the 9 characters of the time, which occur once in the line, in the start field.
  line.replace(line.find("12:00:00Z"), 9, "12:00:00.987z");
  std::expected<HistoryPointer, support::JsonError> read = parse_pointer_line(line);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->started, "2026-07-29T12:00:00Z");
}

// A pointer may also be an array of its fields in order. Labels come last and may be left out, so
// 12 or 13 elements are accepted, but an absent variant still needs its null to keep later fields
// in place.
TEST(HistoryPointer, PositionalArrayForm) {
  const std::string fields =
      R"("1.0","0190f5a0-1c2d-7e3f-8a4b-5c6d7e8f9a0b","/s","p","x","/s/p/x.jsonl","fix","/w",)"
      R"("codex",null,"codex","2026-07-29T12:00:00Z")";
  std::expected<HistoryPointer, support::JsonError> without_labels =
      deserialize_history_pointer("[" + fields + "]");
  ASSERT_TRUE(without_labels.has_value()) << without_labels.error().text();
  EXPECT_EQ(without_labels->history_file, "/s/p/x.jsonl");
  std::expected<HistoryPointer, support::JsonError> with_labels =
      deserialize_history_pointer("[" + fields + R"(,{"a":"1"}])");
  ASSERT_TRUE(with_labels.has_value()) << with_labels.error().text();
  EXPECT_EQ(with_labels->labels, (HistoryLabels{{"a", "1"}}));
  // The length error names the full 13 elements even though 12 are enough. Column 7 is the closing
  // bracket.
  EXPECT_EQ(deserialize_history_pointer(R"(["1.0"])").error().text(),
            "invalid length 1, expected struct HistoryPointer with 13 elements at line 1 column 7");
}

}  // namespace
}  // namespace tallyforge::domain

namespace tallyforge::domain {
namespace {

// Combines four names, three selectors and two label sets into 24 pointers, and takes each through
// parts, building, writing and reading.
TEST(HistoryPointer, GeneratedPointersRoundTrip) {
  // These names need JSON escapes or hold bytes beyond ASCII. Each also serves as a directory
  // name, so none may contain a slash; that would add a level below the store and
  // session_file_parts would refuse it.
  const std::vector<std::string> names = {"fix", "quote \" \\", "tab\tline\n\x01",
                                          "\xC3\xA9t\xC3\xA9 \xE2\x80\xA8"};
  const std::vector<std::string> selectors = {"codex", "codex:work", "claude-code:a_b-9"};
  const std::vector<HistoryLabels> label_sets = {{}, {{"a", "1"}, {"b.c", "x = y, z"}}};
  for (const std::string& name : names) {
    for (const std::string& text : selectors) {
      for (const HistoryLabels& labels : label_sets) {
        std::expected<SessionFileParts, std::string> parts = session_file_parts(
            "/st\xC3\xB8re/h", "/st\xC3\xB8re/h/" + name + "/s-20260729T120000Z-1.jsonl", name,
            "/w/" + name, labels);
        ASSERT_TRUE(parts.has_value()) << parts.error();
        std::expected<HistoryPointer, HistoryPointerError> built =
            build_history_pointer(*parts, id(), selector(text), "2026-07-29T12:00:00Z");
        ASSERT_TRUE(built.has_value()) << built.error().text();
        const std::string line = history_pointer_json(*built);
        SCOPED_TRACE(line);
        // One pointer is one line, so the line feed in the third name has to be written as an
        // escape.
        EXPECT_EQ(line.find('\n'), std::string::npos);
        std::expected<HistoryPointer, support::JsonError> read = parse_pointer_line(line);
        ASSERT_TRUE(read.has_value()) << read.error().text();
        EXPECT_EQ(read->name, name);
        // The project was derived from the path, so this shows that splitting the path leaves
        // unusual characters intact.
        EXPECT_EQ(read->history_project, name);
        EXPECT_EQ(read->harness_id, selector(text));
        EXPECT_EQ(history_pointer_json(*read), line);
      }
    }
  }
}

}  // namespace
}  // namespace tallyforge::domain
