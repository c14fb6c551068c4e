/*
 * Tests where session records are kept, how they are written and how they are read back. Every
 * test points the state variables at values of its own and restores the old ones, so the user's
 * real records are not touched. The file tests share a fixture that derives the sessions directory
 * and one record's path from a temporary state home; they then write or damage that path and check
 * the modes, the names left in the directory and the state reported.
 */
#include "core/io/session/session_store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <algorithm>
#include <map>

#include "core/support/fs.hpp"
#include "tests/unit/temp_dir.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;

// Sets the variables for one test and puts the old values back after it.
class ScopedEnv {
 public:
  // A value of nullopt unsets the variable, which differs from an empty string. The environment
  // belongs to the whole process, so tests using this must not run in parallel threads.
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      // The old value is copied before the variable is set, because setenv may invalidate the
      // pointer getenv returned.
      m_saved[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : m_saved) set(name, value);
  }
  // A copy would restore the old values a second time, possibly over a later change.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> m_saved;
};

// Keeps the permission, set-id and sticky bits and drops the file type. A failed stat gives 0,
// which equals none of the modes the tests expect.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777U;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SessionStore, SessionsDirectory) {
  struct Row {
    std::string name;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<fs::path> explicit_dir;
    std::optional<fs::path> expected;
  };
  // An empty explicit directory counts as none given, just as an empty or relative XDG_STATE_HOME
  // does; each then falls through to HOME. With HOME empty as well there is no directory at all.
  const std::vector<Row> rows = {
      {"an explicit directory as given", "/x", "/home/u", fs::path("rel/dir"), fs::path("rel/dir")},
      {"XDG_STATE_HOME", "/x", "/home/u", std::nullopt, fs::path("/x/tallyforge/sessions")},
      {"an empty XDG_STATE_HOME", "", "/home/u", fs::path(""),
       fs::path("/home/u/.local/state/tallyforge/sessions")},
      {"a relative XDG_STATE_HOME is ignored", "state", "/home/u", std::nullopt,
       fs::path("/home/u/.local/state/tallyforge/sessions")},
      {"neither", "", "", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv env({{"XDG_STATE_HOME", row.xdg}, {"HOME", row.home}});
    EXPECT_EQ(sessions_dir(row.explicit_dir), row.expected);
  }
}

class SessionStoreFiles : public ::testing::Test {
 protected:
  // Gives nullopt both for a failed read and for a read that found no record; only the failed read
  // also fails the test.
  std::optional<domain::SessionRecord> read_back() const {
    auto read = read_session_file(m_sessions, m_path);
    EXPECT_TRUE(read.has_value()) << read.error().text();
    return read ? read->record : std::nullopt;
  }

  // The order of these members matters. The variable is set from the temporary directory before
  // `sessions_dir` reads it, and it is restored before that directory is destroyed.
  test_support::TempDir m_temp{"tallyforge-session-store"};
  ScopedEnv m_env{{{"XDG_STATE_HOME", (m_temp / "state").string()}}};
  fs::path m_sessions = *sessions_dir(std::nullopt);
  fs::path m_path = session_file_path(m_sessions, "/home/u/my app", "Review");
};

TEST_F(SessionStoreFiles, WritesAPrivateRecordAndNoTemporaryFile) {
  // The project's slashes and space become dashes without a leading one, and the session name is
  // lowercased.
  EXPECT_EQ(m_path, m_temp / "state/tallyforge/sessions/home-u-my-app/review.json");
  // Under mask 022 default modes would come out as 0755 and 0644, so the 0700 and 0600 below must
  // be asked for by the writer.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(
      write_session_file(m_sessions, m_path, "/home/u/my app", "codex", "Review", "t-1", nullptr));
  ::umask(old_mask);
  for (const fs::path& dir : {m_temp / "state/tallyforge", m_sessions, m_path.parent_path()}) {
    EXPECT_EQ(mode_of(dir), 0700U) << dir;
  }
  EXPECT_EQ(mode_of(m_path), 0600U);
  EXPECT_EQ(names_in(m_path.parent_path()), std::vector<std::string>{"review.json"});

  const std::optional<domain::SessionRecord> record = read_back();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->token, "t-1");
  EXPECT_EQ(record->harness, "codex");
  EXPECT_EQ(record->project, "/home/u/my app");
  // The raw text is checked as well, since parsing would not notice lost indentation or a missing
  // final newline.
  const std::string text = *support::read_file(m_path.string());
  EXPECT_TRUE(text.ends_with("}\n")) << text;
  EXPECT_NE(text.find("\n  \"token\": \"t-1\",\n"), std::string::npos) << text;
}

TEST_F(SessionStoreFiles, AnEarlierRecordKeepsItsCreationTime) {
  domain::SessionRecord earlier{
      "0.2", "review", "/p", "codex", "old", "2001-01-01T00:00:00Z", "2001-01-01T00:00:00Z"};
  // The earlier record supplies only the creation time here; the token and the update time are
  // new.
  ASSERT_TRUE(write_session_file(m_sessions, m_path, "/p", "codex", "Review", "new", &earlier));
  const std::optional<domain::SessionRecord> record = read_back();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->created, "2001-01-01T00:00:00Z");
  EXPECT_NE(record->updated, "2001-01-01T00:00:00Z");
  EXPECT_EQ(record->token, "new");
}

TEST_F(SessionStoreFiles, FailuresLeaveNoTemporaryFile) {
  // The record's place is a directory: the rename fails.
  fs::create_directories(m_path / "inside");
  const auto failed = write_session_file(m_sessions, m_path, "/p", "codex", "Review", "t", nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what, "rename");
  // The one name left is the blocking directory itself, so the temporary file was removed after
  // the failed rename.
  EXPECT_EQ(names_in(m_path.parent_path()), std::vector<std::string>{"review.json"});
  // A directory in the record's place still reads without an error and simply yields no record.
  EXPECT_EQ(read_back(), std::nullopt);

  // A file where the sessions directory belongs: nothing can be created.
  const fs::path blocked = m_temp / "file";
  // The descriptor closes at the end of the statement; only the empty file it created is needed.
  support::Fd(::open(blocked.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  EXPECT_FALSE(
      write_session_file(blocked, blocked / "p" / "s.json", "/p", "codex", "s", "t", nullptr));
}

TEST_F(SessionStoreFiles, ReadingMakesNothingAndTellsAbsentFromDamaged) {
  auto read = read_session_file(m_sessions, m_path);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->state, RecordState::absent);
  EXPECT_FALSE(fs::exists(m_temp / "state"));

  fs::create_directories(m_path.parent_path());
  // Opening a FIFO for reading normally waits for a writer, and none ever comes, so a reader that
  // did not guard against this would hang here. It must report the record as damaged instead.
  ASSERT_EQ(::mkfifo(m_path.c_str(), 0600), 0);
  read = read_session_file(m_sessions, m_path);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->state, RecordState::damaged);
  EXPECT_EQ(read->record, std::nullopt);
}

}  // namespace
}  // namespace tallyforge::io
