/*
 * Checks that hook files can be put back after an installation changed them. Each test takes a
 * snapshot first, then plays the installation by writing files itself, and restores from the
 * snapshot. The order matters: a snapshot remembers what exists when it is taken.
 */
#include "core/io/mock/hook_layer_adapter.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/support/fs.hpp"
#include "tests/unit/temp_dir.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// The temporary stream closes at the end of the statement, so the bytes are on file for the next
// call. Missing parent directories are not created.
void write(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}
std::string read(const fs::path& file) {
  return support::read_file(file.string()).value_or("<none>");
}

TEST(HookSnapshot, RestoreRemovesWhatTheInstallationCreated) {
  TempDir dir;
  const fs::path hooks = dir / ".codex/hooks/deep/hooks.json";
  HookSnapshot snapshot = snapshot_hook_files({hooks.string()});
  // Lists the directories missing at snapshot time, outermost first.
  EXPECT_EQ(snapshot.created_dirs,
            (std::vector<std::string>{(dir / ".codex").string(), (dir / ".codex/hooks").string(),
                                      (dir / ".codex/hooks/deep").string()}));
  fs::create_directories(hooks.parent_path());
  write(hooks, "{}");
  // The user put a file of their own into one of the new directories.
  write(dir / ".codex/notes.txt", "mine");
  EXPECT_TRUE(restore_hook_files(snapshot).empty());
  EXPECT_FALSE(fs::exists(hooks));
  EXPECT_FALSE(fs::exists(dir / ".codex/hooks"));
  // The user's file keeps `.codex` in place, while the emptied directories below it go.
  EXPECT_EQ(read(dir / ".codex/notes.txt"), "mine");
}

TEST(HookSnapshot, AnExistingFileGetsItsBytesAndModeBack) {
  TempDir dir;
  const fs::path file = dir / "crush.json";
  write(file, "{\n  \"a\": 1\n}");
  ::chmod(file.c_str(), 0640);
  HookSnapshot snapshot = snapshot_hook_files({file.string()});
  write(file, "{\"a\":1,\"hooks\":{}}");
  // A second installation into the same file keeps the first remembrance.
  extend_snapshot(snapshot, snapshot_hook_files({file.string(), (dir / "new.json").string()}));
  // crush.json is counted once although both snapshots name it; new.json is the second entry,
  // remembered as absent.
  ASSERT_EQ(snapshot.files.size(), 2U);
  write(dir / "new.json", "x");
  EXPECT_TRUE(restore_hook_files(snapshot).empty());
  EXPECT_EQ(read(file), "{\n  \"a\": 1\n}");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777U, 0640U);
  EXPECT_FALSE(fs::exists(dir / "new.json"));
  // No temporary sibling is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1U);
  // Restoring with nothing installed in between changes nothing.
  EXPECT_TRUE(restore_hook_files(snapshot).empty());
  EXPECT_EQ(read(file), "{\n  \"a\": 1\n}");
}

}  // namespace
}  // namespace tallyforge::io
