/*
 * Runs the history clear and migrate commands against a temporary store and checks their status,
 * printed text and effect on disk. A helper redirects standard output around a lambda, which
 * leaves the command's result in a variable of the test. The clear test makes three calls on one
 * store, and each relies on what the call before it left there.
 */
#include "app/commands/history_maintenance.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/unit/temp_dir.hpp"

namespace tallyforge::app {
namespace {

namespace fs = std::filesystem;

// Runs `body` with descriptor 1 pointed at a temporary file; returns what
// it printed.
template <class Body>
std::string maintenance_capture_stdout(Body body) {
  std::FILE* file = std::tmpfile();
  // Pushes out text still buffered from before, which would otherwise land in the capture.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(::fileno(file), STDOUT_FILENO);
  body();
  // Must come before descriptor 1 is restored, or buffered output would miss the file.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string captured;
  // The duplicated descriptor shares its offset with the file, so after the writes reading would
  // start at the end.
  std::rewind(file);
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, file)) {
    captured.append(buffer, n);
  }
  std::fclose(file);
  return captured;
}

class HistoryMaintenanceCommandTest : public ::testing::Test {
 protected:
  HistoryMaintenanceCommandTest() {
    fs::create_directories(m_store / "proj");
    m_temp.write("store/proj/s1.jsonl", "{}\n");
  }

  // Declared before m_store, whose initializer uses it.
  test_support::TempDir m_temp{"tallyforge-history-maintenance"};
  fs::path m_store = m_temp / "store";
};

TEST_F(HistoryMaintenanceCommandTest, ClearIsADryRunUntilYes) {
  const std::string file = (m_store / "proj/s1.jsonl").string();
  HistoryClearArgs args;
  domain::Result<int> status;
  std::string printed = maintenance_capture_stdout(
      [&] { status = history_clear_command(args, m_store, std::string("proj")); });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(printed, "dry run: would remove 1 session file\n  " + file +
                         "\nnothing was deleted; re-run with --yes to delete\n");
  EXPECT_TRUE(fs::exists(file));

  args.yes = true;
  args.format = domain::EmitFormat::compact_json;
  printed = maintenance_capture_stdout(
      [&] { status = history_clear_command(args, m_store, std::nullopt); });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(printed, R"({"removed":1,"files":[")" + file + R"("],"dry_run":false})" + "\n");
  EXPECT_FALSE(fs::exists(m_store / "proj"));

  // The project folder went with the call above, so the same arguments now give an error and print
  // nothing.
  printed = maintenance_capture_stdout(
      [&] { status = history_clear_command(args, m_store, std::string("proj")); });
  EXPECT_EQ(printed, "");
  EXPECT_EQ(status.error().message(), "could not access history under `" +
                                          (m_store / "proj").string() +
                                          "`: No such file or directory (os error 2)");
}

TEST_F(HistoryMaintenanceCommandTest, MigrateOfAMissingStorePrintsAnEmptyReport) {
  HistoryMigrateArgs args;
  domain::Result<int> status;
  EXPECT_EQ(maintenance_capture_stdout(
                [&] { status = history_migrate_command(args, m_temp / "missing"); }),
            "migrated 0 session files\n");
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace tallyforge::app
