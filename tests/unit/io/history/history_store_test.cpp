/*
 * Checks three parts of the history store: which daily segment an index entry is appended to, what
 * opening a session creates and names, and how the history directory is chosen. The append test
 * works on entries built by hand around a midnight in UTC, while the session test starts from a
 * prompt and compares the derived names with the paths on disk.
 */
#include "core/io/history/history_store.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/domain/history/history_time.hpp"
#include "core/support/fs.hpp"
#include "tests/unit/temp_dir.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;

// The ten other bytes are fixed, so ids from here differ by their time alone and two calls with
// the same millisecond return the same id.
domain::HistoryId id_minted_at(std::uint64_t unix_millis) {
  return domain::HistoryId{support::uuid_v7(unix_millis, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10})};
}

domain::SessionPath session_path() {
  return *domain::make_session_path("my-app", "s-20260729T235959Z-1");
}

class HistoryStoreTest : public ::testing::Test {
 protected:
  test_support::TempDir m_temp{"tallyforge-history-store"};
};

// 2026-07-29T23:59:59.999Z, and the first millisecond of the next day.
constexpr std::uint64_t k_last_millisecond = 1785369599999;

// The run's id is minted in the last millisecond of July 29 and the event's one millisecond later,
// on July 30. They must land in different segments although they share a session.
TEST_F(HistoryStoreTest, EntriesGoToTheDayTheirIdWasMinted) {
  const domain::RunIndexEntry run{
      .schema_version = "1.0",
      .history_id = id_minted_at(k_last_millisecond),
      .session_path = session_path(),
      .session = "s-20260729T235959Z-1",
      .name = "s",
      .project_slug = "my-app",
      .harness_id = "claude-code",
      .labels = {},
      .recorded_at = "2026-07-30T00:00:03Z",  // the run ended after midnight
      .locator = domain::LineLocator{0, 10},
  };
  // The session path carries a stamp of July 29, yet the entry belongs to July 30, so the session
  // name has no say when the id has a time.
  const domain::EventIndexEntry event{
      .schema_version = "1.0",
      .run_id = id_minted_at(k_last_millisecond + 1),
      .event_index = 0,
      .session_path = session_path(),
      .project_slug = "my-app",
      .harness_id = "claude-code",
      .labels = {},
      .locator = std::nullopt,
  };
  const PrivateDir store = PrivateDir::open(m_temp.path(), "history").value();
  // The test never makes `.index.d` or the segments itself; they have to come from these calls.
  ASSERT_TRUE(append_index_entry(store, run));
  ASSERT_TRUE(append_index_entry(store, event));
  const fs::path index = m_temp.path() / ".index.d";
  EXPECT_TRUE(fs::exists(index / "runs-2026-07-29.ndjson"));
  EXPECT_TRUE(fs::exists(index / "events-2026-07-30.ndjson"));
  const std::string line = support::read_file((index / "runs-2026-07-29.ndjson").string()).value();
  EXPECT_TRUE(line.starts_with("{\"kind\":\"run\",\"schema_version\":\"1.0\",")) << line;
  // The locator comes last in the line, and the newline closes it so that the next append starts a
  // line of its own.
  EXPECT_TRUE(line.ends_with("\"offset\":0,\"length\":10}\n")) << line;
}

TEST_F(HistoryStoreTest, OpeningMakesTheDirectoriesButNoSessionFile) {
  fs::create_directories(m_temp / "work");
  auto session = open_history_session(m_temp / "store", m_temp / "work", "Fix the Login", {});
  ASSERT_TRUE(session) << session.error().text();
  const HistorySession& opened = **session;
  EXPECT_EQ(opened.session_name, "fix-the-login");
  EXPECT_TRUE(opened.session_id.starts_with("fix-the-login-")) << opened.session_id;
  // The session file is built on the resolved store path, so the expected path is made canonical
  // too; a temp directory reached through a link would otherwise not match.
  EXPECT_EQ(opened.session_file,
            fs::canonical(m_temp / "store") / opened.project_slug / (opened.session_id + ".jsonl"));
  // The session path is relative to the store, which is the form index entries carry.
  EXPECT_EQ(opened.session_path.text(), opened.project_slug + "/" + opened.session_id + ".jsonl");
  EXPECT_TRUE(fs::is_directory(m_temp / "store" / opened.project_slug));
  // Opening prepares the project directory only, so a session that records nothing leaves no empty
  // file behind.
  EXPECT_FALSE(fs::exists(opened.session_file));
}

// A given path is returned as it stands, relative or not. The default may be absent, so the empty
// string is compared with the result for nullopt and the name is checked only when there is one.
TEST(HistoryDir, AnEmptyExplicitDirectoryMeansTheDefault) {
  EXPECT_EQ(default_history_dir(std::string("/srv/history")), fs::path("/srv/history"));
  EXPECT_EQ(default_history_dir(std::string("relative")), fs::path("relative"));
  const std::optional<fs::path> fallback = default_history_dir(std::nullopt);
  EXPECT_EQ(default_history_dir(std::string()), fallback);
  if (fallback) {
    EXPECT_EQ(fallback->filename(), "history");
  }
}

}  // namespace
}  // namespace tallyforge::io
