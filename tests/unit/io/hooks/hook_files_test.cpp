/*
 * Checks that hook files changed for a mocked run can be put back as they were. The order of steps
 * matters: a dry run of install_hook names the files, snapshot_hook_files remembers them, the real
 * install writes them, and note_installed records the result. Restoring then uses the remembered
 * state to undo the install and the recorded one to notice files that somebody changed in between.
 * Many tests compare a tree listing taken before the install with one taken after the restore, and
 * both the ordinary restore and the one meant for signal handlers are covered.
 */
#include "core/io/hooks/hook_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/io/hooks/hook_install.hpp"
#include "tests/unit/io/hooks/tree_listing.hpp"
#include "tests/unit/temp_dir.hpp"

namespace tallyforge::io {
namespace {

using test_support::read_text;
using test_support::TempDir;
using test_support::tree_listing;

// The plugin name decides file names for harnesses that take plugins, such as
// `.opencode/plugin/tallyforge-mock.js` below.
const domain::HookInstall k_mock{.command = "tallyforge mock x",
                                 .matcher = std::nullopt,
                                 .timeout = std::nullopt,
                                 .plugin_name = "tallyforge-mock"};

// Snapshots what installing into `harness` would touch, installs, and
// returns the snapshot: the mocked run's order of steps.
domain::HookSnapshot snapshot_and_install(const TempDir& dir, std::string_view harness,
                                          domain::HookSnapshot snapshot = {}) {
  const HookInstallTarget target{
      .project_dir = dir.path().string(), .home = std::nullopt, .xdg_config_home = std::nullopt};
  const domain::HarnessSpec& spec = *domain::find_harness(harness);
  // With the last argument true nothing is written, but the results still name the files the real
  // install will touch. That is what lets the snapshot be taken first.
  auto planned = install_hook(target, spec, k_mock, true);
  EXPECT_TRUE(planned);
  std::vector<std::string> paths;
  for (const auto& result : *planned) paths.push_back(result.file);
  auto taken = snapshot_hook_files(files_written_through(paths));
  EXPECT_TRUE(taken);
  // Must add to the earlier snapshot rather than replace it. If a harness is installed twice, the
  // second snapshot already sees the hooked file, and the first one has to win.
  domain::extend_snapshot(snapshot, *taken);
  EXPECT_TRUE(install_hook(target, spec, k_mock, false));
  // Has to follow the install, because it records the files as the run left them. It is given just
  // this install's files, while the record goes into the combined snapshot.
  note_installed(snapshot, *taken);
  return snapshot;
}

TEST(HookFiles, RestoresTreesExactly) {
  // Each row builds a starting tree. The lambdas capture nothing, so they convert to the plain
  // function pointer.
  const struct {
    std::string_view name;
    void (*prepare)(const TempDir&);
  } rows[] = {
      {"nothing there", [](const TempDir&) {}},
      {"existing files",
       [](const TempDir& dir) {
         // The file written next has uneven spacing and a number spelt `1.50`, so JSON written out
         // afresh would not match it; the original bytes have to come back.
         std::filesystem::create_directories(dir / ".codex");
         ::chmod(dir.write(".codex/hooks.json", "{ \"hooks\" : {}, \"x\": 1.50 }").c_str(), 0604);
         ::chmod(dir.write("crush.json", "{}\n").c_str(), 0600);
       }},
      {"a linked settings file",
       [](const TempDir& dir) {
         dir.write("real.json", "{\"a\":1}");
         // The restore has to leave `crush.json` a link and put the old content back in
         // `real.json`.
         std::filesystem::create_symlink("real.json", dir / "crush.json");
       }},
      {"some directories there",
       [](const TempDir& dir) { std::filesystem::create_directories(dir / ".agents"); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    row.prepare(dir);
    const auto before = tree_listing(dir.path());
    domain::HookSnapshot snapshot;
    // "crush" comes twice: its second snapshot sees a file that already has the hook, and
    // restoring that state would leave the entry behind.
    for (std::string_view harness : {"codex", "crush", "goose", "opencode", "cursor", "crush"}) {
      snapshot = snapshot_and_install(dir, harness, std::move(snapshot));
    }
    // Guards the check at the end, which would also pass if the installs had changed nothing.
    ASSERT_NE(tree_listing(dir.path()), before);
    EXPECT_TRUE(restore_hook_files(snapshot).failures.empty());
    EXPECT_EQ(tree_listing(dir.path()), before);
  }
}

TEST(HookFiles, SignalRestoreDoesTheSame) {
  TempDir dir;
  std::filesystem::create_directories(dir / ".codex");
  ::chmod(dir.write(".codex/hooks.json", "{}").c_str(), 0640);
  const auto before = tree_listing(dir.path());
  domain::HookSnapshot snapshot = snapshot_and_install(dir, "codex");
  snapshot = snapshot_and_install(dir, "goose", std::move(snapshot));
  // A leftover at the pre-made name (a link, even) is cleared, not followed.
  const auto victim = TempDir();
  // Lives in a second temporary directory, so the tree comparison does not cover it and its
  // content is checked separately.
  const auto target = victim.write("victim", "mine");
  // The temporary name is chosen when the snapshot is taken and kept in it, which is why the test
  // can occupy it before the restore.
  std::filesystem::create_symlink(target, snapshot.files[0].signal_temp_path);
  restore_hook_files_from_signal(snapshot);
  EXPECT_EQ(tree_listing(dir.path()), before);
  // Writing through the link would have replaced this text with the remembered hook file.
  EXPECT_EQ(read_text(target), "mine");
}

TEST(HookFiles, AFileChangedSinceTheInstallationIsLeftAndNamed) {
  TempDir dir;
  std::filesystem::create_directories(dir / ".codex");
  dir.write(".codex/hooks.json", "{}");
  dir.write("crush.json", "{\"a\":1}");
  domain::HookSnapshot snapshot;
  for (std::string_view harness : {"codex", "crush", "cursor", "opencode"}) {
    snapshot = snapshot_and_install(dir, harness, std::move(snapshot));
  }
  const std::string codex = (dir / ".codex/hooks.json").string();
  const std::string crush = (dir / "crush.json").string();
  const std::string cursor = (dir / ".cursor/hooks.json").string();
  const std::string opencode = (dir / ".opencode/plugin/tallyforge-mock.js").string();
  // Edited; a link put where the run left a file; the run's file removed;
  // and one left as the run made it.
  const std::string edited = read_text(codex) + " ";
  // One added space is enough for the file to count as edited.
  dir.write(".codex/hooks.json", edited);
  std::filesystem::remove(crush);
  // The link's target does not exist, so the restore has to look at the link itself and not at
  // what it leads to.
  std::filesystem::create_symlink("elsewhere.json", crush);
  std::filesystem::remove(cursor);
  // The ordinary restore runs first, so the signal variant meets files that are already back in
  // place as well as the two that were left. The checks after the branch hold for both.
  for (const bool from_signal : {false, true}) {
    SCOPED_TRACE(from_signal);
    if (from_signal) {
      restore_hook_files_from_signal(snapshot);
    } else {
      const domain::HookRestoreResult result = restore_hook_files(snapshot);
      // The Cursor file is in neither list and is no failure: it did not exist before the run and
      // is gone again, so there is nothing to undo.
      EXPECT_EQ(result.edited, (std::vector<std::string>{codex, crush}));
      EXPECT_EQ(result.restored, std::vector<std::string>{opencode});
      EXPECT_TRUE(result.failures.empty());
    }
    EXPECT_EQ(read_text(codex), edited);
    EXPECT_EQ(std::filesystem::read_symlink(crush), "elsewhere.json");
    // The directories the run created are removed too, even where the file inside had already been
    // deleted.
    EXPECT_FALSE(std::filesystem::exists(dir / ".cursor"));
    EXPECT_FALSE(std::filesystem::exists(dir / ".opencode"));
  }
  EXPECT_EQ(domain::edited_hook_file_warning("/p/x.json"),
            "`/p/x.json` changed during the mocked run, so it was left as it is; the run's hook "
            "entry may still be in it");
}

TEST(HookFiles, AFileWrittenThroughALinkIsPutBack) {
  TempDir dir;
  const auto real = dir.write("real.json", "{\"a\":1}");
  ::chmod(real.c_str(), 0640);
  std::filesystem::create_symlink("real.json", dir / "crush.json");
  const auto before = tree_listing(dir.path());
  const std::vector<std::string> paths = {(dir / "crush.json").string()};
  // The path given is the link, but the state remembered is that of the file it leads to, as the
  // restored path below shows.
  domain::HookSnapshot snapshot = *snapshot_hook_files(paths);
  // What a writer that keeps links does.
  std::ofstream(dir / "crush.json", std::ios::trunc) << "{\"a\":1,\"hooks\":{}}";
  // The second argument is a copy, so the snapshot being updated and the one that lists the files
  // are separate objects.
  note_installed(snapshot, domain::HookSnapshot(snapshot));
  const domain::HookRestoreResult result = restore_hook_files(snapshot);
  // The result names the resolved file and not the link. canonical also resolves links in the path
  // of the temporary directory, which a plain comparison could trip over.
  EXPECT_EQ(result.restored, std::vector<std::string>{std::filesystem::canonical(real).string()});
  EXPECT_TRUE(result.edited.empty());
  EXPECT_EQ(tree_listing(dir.path()), before);
}

TEST(HookFiles, DirectoryWithTheUsersFileStays) {
  TempDir dir;
  domain::HookSnapshot snapshot = snapshot_and_install(dir, "cursor");
  // Created after the install, so the snapshot knows nothing of it. `.cursor` is no longer empty
  // once the hook file is gone; it has to stay, and that is not reported as a failure.
  dir.write(".cursor/mine", "x");
  EXPECT_TRUE(restore_hook_files(snapshot).failures.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / ".cursor/hooks.json"));
  EXPECT_EQ(read_text(dir / ".cursor/mine"), "x");
}

TEST(HookFiles, SnapshotRecordsDirectoriesOnceOutermostFirst) {
  TempDir dir;
  const std::string a = (dir / "a").string();
  // Four paths for three files, with shared parents that do not exist yet.
  const std::vector<std::string> paths = {a + "/b/one", a + "/b/two", a + "/c/three", a + "/b/one"};
  auto snapshot = snapshot_hook_files(paths);
  ASSERT_TRUE(snapshot);
  // A directory is listed before those inside it. Removing them has to go the other way, since a
  // directory must be empty first.
  EXPECT_EQ(snapshot->created_directories, (std::vector<std::string>{a, a + "/b", a + "/c"}));
  EXPECT_EQ(snapshot->files.size(), 3U);
  // These two files share a directory, so equal temporary names would collide.
  EXPECT_NE(snapshot->files[0].signal_temp_path, snapshot->files[1].signal_temp_path);
  // Nothing was installed, so the files are still missing; restoring that state succeeds without
  // work.
  EXPECT_TRUE(restore_hook_files(*snapshot).failures.empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(HookFiles, ExtendKeepsTheFirstState) {
  domain::HookSnapshot first{.files = {{.path = "f", .kind = domain::RememberedKind::missing}},
                             .created_directories = {"d"}};
  // Stands for a snapshot taken after a first install: `f` now exists with new content, and `g` is
  // seen for the first time.
  const domain::HookSnapshot second{
      .files = {{.path = "f", .kind = domain::RememberedKind::regular, .contents = "new"},
                {.path = "g", .kind = domain::RememberedKind::missing}},
      .created_directories = {"d", "e"}};
  domain::extend_snapshot(first, second);
  ASSERT_EQ(first.files.size(), 2U);
  // Had the later state won, a restore would write "new" back instead of removing the file.
  EXPECT_EQ(first.files[0].kind, domain::RememberedKind::missing);
  EXPECT_EQ(first.files[1].path, "g");
  EXPECT_EQ(first.created_directories, (std::vector<std::string>{"d", "e"}));
}

TEST(HookFiles, UnreadableFileIsRefusedAndFailuresAreReported) {
  TempDir dir;
  std::filesystem::create_directories(dir / "dir");
  // The path leads to a directory, which cannot be remembered as a file's content, so the whole
  // snapshot is refused.
  const std::vector<std::string> paths = {(dir / "dir").string()};
  auto refused = snapshot_hook_files(paths);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "could not read harness config `" + paths[0] + "`: not a regular file (a directory)");

  // 13 is EACCES on Linux, which is where "Permission denied" in the text comes from.
  const domain::HookRestoreFailure failure{.path = "/p/x.json",
                                           .error = domain::SystemError::from_errno(13)};
  EXPECT_EQ(domain::restore_failure_warning(failure),
            "could not restore `/p/x.json` after the mocked run: Permission denied (os error 13)");
  // A remembered file whose directory went away cannot be written back.
  const domain::HookSnapshot gone{.files = {{.path = (dir / "gone/x").string(),
                                             .kind = domain::RememberedKind::regular,
                                             .contents = "x",
                                             .mode = 0644,
                                             .directory = (dir / "gone").string(),
                                             .installed = domain::HookFileState{}}}};
  const auto failures = restore_hook_files(gone).failures;
  // The restore does not recreate the missing directory. It carries the system error back in the
  // result, so that a warning can name the file.
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_EQ(domain::restore_failure_warning(failures[0]),
            "could not restore `" + (dir / "gone/x").string() +
                "` after the mocked run: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tallyforge::io
