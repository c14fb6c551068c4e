/*
 * Checks the on-disk record from which a later process can undo a mocked run's hook installation
 * when that run ended without doing so. The fixture points XDG_STATE_HOME at a temporary
 * directory, so records are written and looked for there. install_recorded plans, snapshots,
 * saves, installs and saves again; resetting the record it returns then plays the part of a run
 * that is gone. Fresh records from record_for find and repair what is left, and tree listings show
 * whether the project changed.
 */
#include "core/io/mock/mocked_run_record.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>

#include "core/io/hooks/hook_files.hpp"
#include "core/io/hooks/hook_install.hpp"
#include "tests/unit/io/hooks/tree_listing.hpp"
#include "tests/unit/temp_dir.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::TempDir;
using test_support::tree_listing;

// Points the state directory at a directory of the test for its length.
class RecordStateHome {
 public:
  explicit RecordStateHome(const fs::path& home) {
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("XDG_STATE_HOME")) m_old = old;
    ::setenv("XDG_STATE_HOME", home.c_str(), 1);
  }
  ~RecordStateHome() {
    if (m_old) {
      ::setenv("XDG_STATE_HOME", m_old->c_str(), 1);
    } else {
      ::unsetenv("XDG_STATE_HOME");
    }
  }
  RecordStateHome(const RecordStateHome&) = delete;
  RecordStateHome& operator=(const RecordStateHome&) = delete;

 private:
  // Empty when the variable was unset, which differs from set to an empty string; the destructor
  // then unsets it.
  std::optional<std::string> m_old;
};

class MockedRunRecordTest : public ::testing::Test {
 protected:
  fs::path records() const { return m_state.path() / "tallyforge" / "mock-runs"; }

  // Installs the codex mock hook into `project` the way a mocked run does,
  // keeping the record up to date; the record is returned still held.
  std::optional<MockedRunRecord> install_recorded(const TempDir& project) const {
    const HookInstallTarget target{.project_dir = project.path().string(),
                                   .home = std::nullopt,
                                   .xdg_config_home = std::nullopt};
    const domain::HookInstall entry{.command = "tallyforge mock codex",
                                    .matcher = std::nullopt,
                                    .timeout = std::nullopt,
                                    .plugin_name = "tallyforge-mock"};
    const domain::HarnessSpec& spec = *domain::find_harness("codex");
    // The final `true` only plans: the results name the files that would change, which must be
    // snapshotted before the real call below passes `false`.
    const auto planned = install_hook(target, spec, entry, true);
    std::vector<std::string> paths;
    for (const auto& result : *planned) paths.push_back(result.file);
    const domain::HookSnapshot taken = *snapshot_hook_files(paths);
    // `taken` keeps the state before the installation; this copy is the one note_installed updates
    // and the record saves.
    domain::HookSnapshot snapshot = taken;
    std::optional<MockedRunRecord> record = record_for(project);
    // Saved before anything is installed, so a run that dies halfway still leaves a record to undo
    // it. The second save adds what the installation put in place.
    EXPECT_TRUE(record && record->save(snapshot));
    EXPECT_TRUE(install_hook(target, spec, entry, false));
    note_installed(snapshot, taken);
    EXPECT_TRUE(record->save(snapshot));
    return record;
  }

  // The record this process would keep for `project`, through which the
  // project's other records are looked at.
  static std::optional<MockedRunRecord> record_for(const TempDir& project) {
    auto record = MockedRunRecord::for_project(project.path());
    EXPECT_TRUE(record.has_value()) << record.error().message();
    return record ? *std::move(record) : std::nullopt;
  }

  // Declared before m_home, whose initializer needs this path; on destruction the variable is put
  // back before this object goes away.
  TempDir m_state;
  RecordStateHome m_home{m_state.path()};
};

TEST_F(MockedRunRecordTest, OnlyARecordWhoseRunIsGoneIsRepaired) {
  TempDir project;
  TempDir other;
  fs::create_directories(project / ".codex");
  project.write(".codex/hooks.json", "{\"hooks\": {}}\n");
  const auto before = tree_listing(project.path());
  std::optional<MockedRunRecord> record = install_recorded(project);
  const auto installed = tree_listing(project.path());
  // If the installation changed nothing, the comparisons below would pass without proving
  // anything.
  ASSERT_NE(installed, before);
  struct stat status {};
  ASSERT_EQ(::stat(record->path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(records().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);

  // Its run still holds it.
  EXPECT_FALSE(record_for(project)->has_abandoned_runs());
  record_for(project)->recover_abandoned_runs();
  EXPECT_EQ(tree_listing(project.path()), installed);

  // The run is gone (its descriptor closed without removing the record):
  // another project's repair leaves it alone, this project's puts it back.
  record.reset();
  record_for(other)->recover_abandoned_runs();
  EXPECT_EQ(tree_listing(project.path()), installed);
  EXPECT_TRUE(record_for(project)->has_abandoned_runs());
  ::testing::internal::CaptureStderr();
  record_for(project)->recover_abandoned_runs();
  // The warning names this process's id because the run being repaired was recorded by this same
  // process.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tallyforge: warning: restored `" + (project / ".codex/hooks.json").string() +
                "` as it was before mocked run " + std::to_string(::getpid()) +
                ", which ended without restoring it\n");
  EXPECT_EQ(tree_listing(project.path()), before);
  EXPECT_TRUE(fs::is_empty(records()));
}

TEST_F(MockedRunRecordTest, ARemovedRecordLeavesNothingToRepair) {
  TempDir project;
  std::optional<MockedRunRecord> record = install_recorded(project);
  record->remove();
  record.reset();
  EXPECT_FALSE(record_for(project)->has_abandoned_runs());
  // The project began empty, so this file came from the installation: remove() drops the record
  // and undoes nothing.
  EXPECT_TRUE(fs::exists(project / ".codex/hooks.json"));
}

TEST_F(MockedRunRecordTest, WhatIsNotARecordIsNeverFollowedNorActedOnButRemoved) {
  TempDir project;
  std::optional<MockedRunRecord> record = install_recorded(project);
  const std::string name = fs::path(record->path()).filename().string();
  // Keeps everything up to and including the first dash, so the names made below count as this
  // project's. For a name like `ab-7.json`, find gives 2 and the prefix is `ab-`.
  const std::string prefix = name.substr(0, name.find('-') + 1);
  record.reset();
  const std::string valid = read_text(records() / name);
  fs::remove(records() / name);

  // A link to a valid record, a record that does not parse, and one larger
  // than any record.
  TempDir elsewhere;
  const fs::path link = records() / (prefix + "1.json");
  fs::create_symlink(elsewhere.write("record.json", valid), link);
  const fs::path garbage = records() / (prefix + "2.json");
  std::ofstream(garbage) << "{\"pid\": 2}";
  const fs::path huge = records() / (prefix + "3.json");
  std::ofstream(huge) << valid;
  // One byte over the limit: 64 << 20 is 67108864, so the file is extended to 67108865 bytes.
  fs::resize_file(huge, (std::uintmax_t{64} << 20) + 1);
  const auto installed = tree_listing(project.path());

  EXPECT_TRUE(record_for(project)->has_abandoned_runs());
  ::testing::internal::CaptureStderr();
  record_for(project)->recover_abandoned_runs();
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(tree_listing(project.path()), installed);
  for (const auto& [file, why] : {std::pair{link, "it is a symbolic link"},
                                  std::pair{garbage, "it is not a mocked-run record"},
                                  std::pair{huge, "it is larger than 64 MiB"}}) {
    EXPECT_NE(
        warnings.find("tallyforge: warning: could not use the recovery record `" + file.string() +
                      "` of an earlier mocked run: " + why + "; it was removed\n"),
        std::string::npos)
        << warnings;
    // symlink_status looks at the link itself, so a link left behind is noticed even if its target
    // is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  }
  EXPECT_EQ(read_text(elsewhere / "record.json"), valid);
  EXPECT_FALSE(record_for(project)->has_abandoned_runs());
}

}  // namespace
}  // namespace tallyforge::io
