/*
 * Checks TempFiles against the real filesystem, with TMPDIR pointed at a directory of the test's
 * own. The tests cover what a caller relies on: a created file is private and disappears with its
 * TempFiles object, a name that is already taken leads to a different name instead of a write, and
 * a failure reports the path it tried. The variable is process-wide, so the fixture must put it
 * back after each test.
 */
#include "core/io/run/temp_files.hpp"

#include "tests/unit/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;

// Points TMPDIR at a fresh directory for the test and restores it after.
class TempFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TMPDIR")) m_old = old;
    ::setenv("TMPDIR", m_dir.c_str(), 1);
  }
  void TearDown() override {
    if (m_old) {
      ::setenv("TMPDIR", m_old->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  test_support::TempDir m_temp{"tallyforge-tmp-test"};
  const fs::path& m_dir = m_temp.path();
  // Empty when TMPDIR was unset, so that TearDown unsets it again and does not leave an empty
  // value.
  std::optional<std::string> m_old;
};

TEST_F(TempFilesTest, PrivateFilesGoneWithTheirOwner) {
  std::string path;
  {
    TempFiles files;
    auto created = files.create("tallyforge-input-codex-1-0.txt", "system text");
    ASSERT_TRUE(created) << created.error().error.text();
    path = *created;
    EXPECT_EQ(path, (m_dir / "tallyforge-input-codex-1-0.txt").string());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner
    // alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "system text");
    EXPECT_EQ(files.paths(), std::vector<std::string>{path});
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(TempFilesTest, WhatIsAlreadyThereIsNeverWrittenThroughButAvoided) {
  const fs::path target = m_dir / "victim";
  { std::ofstream(target) << "keep"; }
  // Opening this name for writing would follow the link and overwrite the target's text.
  fs::create_symlink(target, m_dir / "tallyforge-input-codex-1-0.txt");
  { std::ofstream(m_dir / "tallyforge-taken") << "old"; }

  TempFiles files;
  for (const char* name : {"tallyforge-input-codex-1-0.txt", "tallyforge-taken"}) {
    SCOPED_TRACE(name);
    auto created = files.create(name, "secret");
    ASSERT_TRUE(created) << created.error().error.text();
    const std::string taken = fs::path(*created).filename().string();
    const std::string stem = fs::path(name).stem().string();
    EXPECT_NE(taken, name);
    EXPECT_TRUE(taken.starts_with(stem + "-")) << taken;
    // The 9 extra characters are a dash and eight more, put before the extension: the 16
    // characters of tallyforge-taken become 25.
    EXPECT_EQ(taken.size(), std::string_view(name).size() + 9) << taken;
    EXPECT_EQ(fs::path(taken).extension(), fs::path(name).extension());
    std::ifstream in(*created);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "secret");
  }
  EXPECT_EQ(files.paths().size(), 2u);
  std::ifstream victim(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(victim)), {}), "keep");
  std::ifstream taken(m_dir / "tallyforge-taken");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(taken)), {}), "old");
}

TEST_F(TempFilesTest, AFailureNamesTheTemporaryFile) {
  ::setenv("TMPDIR", (m_dir / "missing").c_str(), 1);
  TempFiles files;
  auto created = files.create("tallyforge-input-codex-1-0.txt", "system text");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().path, (m_dir / "missing/tallyforge-input-codex-1-0.txt").string());
  EXPECT_EQ(created.error().error.code, ENOENT);
  // A file that could not be created is not listed.
  EXPECT_TRUE(files.paths().empty());
}

}  // namespace
}  // namespace tallyforge::io
