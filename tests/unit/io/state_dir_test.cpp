#include "core/io/state_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "tests/unit/temp_dir.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;

unsigned dir_mode(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777U;
}

class StateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* saved = std::getenv("XDG_STATE_HOME");
    if (saved != nullptr) m_saved = saved;
    ::setenv("XDG_STATE_HOME", (m_temp / "state").c_str(), 1);
  }
  void TearDown() override {
    if (m_saved) {
      ::setenv("XDG_STATE_HOME", m_saved->c_str(), 1);
    } else {
      ::unsetenv("XDG_STATE_HOME");
    }
  }

  test_support::TempDir m_temp{"tallyforge-state-dir"};
  std::optional<std::string> m_saved;
};

TEST_F(StateDirTest, TheRootIsCreatedPrivateAndAnExistingOneIsLeftAsItIs) {
  const fs::path root = m_temp / "state" / "tallyforge";
  ASSERT_EQ(state_root(), root);
  const mode_t old_mask = ::umask(022);
  EXPECT_FALSE(create_state_directory(root / "sessions" / "my-app"));
  EXPECT_EQ(dir_mode(root), 0700U);
  EXPECT_EQ(dir_mode(root / "sessions"), 0755U);
  EXPECT_TRUE(fs::is_directory(root / "sessions" / "my-app"));

  ASSERT_EQ(::chmod(root.c_str(), 0750), 0);
  EXPECT_FALSE(create_state_directory(root / "history"));
  EXPECT_EQ(dir_mode(root), 0750U);
  ::umask(old_mask);
}

TEST_F(StateDirTest, DirectoriesOutsideTheRootKeepTheUsualModes) {
  const mode_t old_mask = ::umask(022);
  EXPECT_FALSE(create_state_directory(m_temp / "shared" / "history"));
  EXPECT_EQ(dir_mode(m_temp / "shared"), 0755U);
  EXPECT_FALSE(fs::exists(m_temp / "state" / "tallyforge"));
  ::umask(old_mask);
}

TEST_F(StateDirTest, OpenedStateDirectoriesAreCheckedAllTheWayDown) {
  const fs::path root = m_temp / "state" / "tallyforge";
  const auto made = open_state_directory(root / "sessions" / "my-app");
  ASSERT_TRUE(made.has_value()) << made.error().text();
  for (const fs::path& dir : {root, root / "sessions", root / "sessions" / "my-app"}) {
    EXPECT_EQ(dir_mode(dir), 0700U) << dir;
  }

  // A link on the way is removed as a name; the directory it led to stays.
  fs::create_directories(m_temp / "elsewhere");
  fs::remove(root / "sessions" / "my-app");
  fs::create_directory_symlink(m_temp / "elsewhere", root / "sessions" / "my-app");
  ASSERT_TRUE(open_state_directory(root / "sessions" / "my-app").has_value());
  EXPECT_FALSE(fs::is_symlink(root / "sessions" / "my-app"));
  EXPECT_TRUE(fs::is_directory(m_temp / "elsewhere"));

  // Any directory on the way that others may write is refused by its path.
  for (const fs::path& wide : {root, root / "sessions"}) {
    ASSERT_EQ(::chmod(wide.c_str(), 0777), 0);
    const auto refused = open_state_directory(root / "sessions" / "my-app");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "refusing the state directory " + wide.string() +
                                          ": group or others may write to it (mode 0777)");
    ASSERT_EQ(::chmod(wide.c_str(), 0700), 0);
  }
}

TEST_F(StateDirTest, FindingMakesNothingAndChecksWhatExists) {
  const fs::path root = m_temp / "state" / "tallyforge";
  const fs::path dir = root / "sessions" / "my-app";
  const auto missing = find_state_directory(dir);
  ASSERT_TRUE(missing.has_value()) << missing.error().text();
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(fs::exists(m_temp / "state"));

  fs::create_directories(root / "sessions");
  EXPECT_FALSE(find_state_directory(dir)->has_value());
  EXPECT_FALSE(fs::exists(dir));
  ASSERT_EQ(::chmod((root / "sessions").c_str(), 0777), 0);
  const auto refused = find_state_directory(dir);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "refusing the state directory " + (root / "sessions").string() +
                                        ": group or others may write to it (mode 0777)");

  ASSERT_EQ(::chmod((root / "sessions").c_str(), 0755), 0);
  fs::create_directory(dir);
  const auto found = find_state_directory(dir);
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->path(), dir);
  EXPECT_EQ(dir_mode(root / "sessions"), 0700U);
}

TEST_F(StateDirTest, ARelativeStateHomeIsIgnored) {
  const char* home = std::getenv("HOME");
  ::setenv("XDG_STATE_HOME", "relative/state", 1);
  if (home != nullptr && *home != '\0') {
    EXPECT_EQ(state_root(), fs::path(home) / ".local" / "state" / "tallyforge");
  }
}

}  // namespace
}  // namespace tallyforge::io
