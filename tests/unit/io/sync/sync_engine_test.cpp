/*
 * Runs sync_all on a small TOML config in a temporary directory, then checks the returned report
 * and the hook installs it asked for. The installer handed in writes nothing: it appends what it
 * was given to a vector in the fixture and answers with a `created` result. Tests read that vector
 * in call order, next to the per-harness results, after sync_all has returned.
 */
#include "core/io/sync/sync_engine.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/unit/temp_dir.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;
using domain::SyncStatus;

struct InstallCall {
  std::optional<fs::path> project_dir;
  bool check;
  std::string harness;
  std::string command;
};

class SyncEngineTest : public ::testing::Test {
 protected:
  SyncOptions options(std::string_view toml, std::vector<std::string> harness) {
    SyncOptions result;
    result.config = {m_dir.write("tallyforge.toml", std::string(toml))};
    result.cwd = m_dir.path();
    result.harness = std::move(harness);
    return result;
  }

  // The lambda captures `this`, so the installer must not outlive the fixture.
  HookInstaller recorder() {
    return
        [this](
            const HookScope& scope, const domain::HarnessSpec& spec,
            const domain::HookEntry& entry) -> domain::Result<std::vector<domain::HookFileResult>> {
          m_calls.push_back({scope.project_dir, scope.check, std::string(spec.id), entry.command});
          // The harness filter is applied and cleared before an entry gets here, so an installer
          // need not filter again.
          EXPECT_FALSE(entry.harnesses.has_value());
          return std::vector<domain::HookFileResult>{
              {"hook-" + std::string(spec.id), SyncStatus::created}};
        };
  }

  test_support::TempDir m_dir{"tallyforge-sync-engine"};
  std::vector<InstallCall> m_calls;
};

TEST_F(SyncEngineTest, InstallsTheHooksOfEachHarnessWithItsIdFilledIn) {
  // The first hook is for claude-code, the second has no list and goes to both harnesses, and the
  // third has an empty list, which matches none. That gives gate and log for claude-code and log
  // for goose: three calls.
  const char* toml =
      "[[hooks]]\ncommand = \"gate {harness} --x {harness}\"\nharnesses = [\"claude-code\"]\n"
      "[[hooks]]\ncommand = \"log\"\n"
      "[[hooks]]\ncommand = \"never\"\nharnesses = []\n"
      "[harness.claude-code.variant.work]\nmodel = \"m\"\n";
  auto report = sync_all(options(toml, {"claude-code:work", "goose"}), false, recorder());
  ASSERT_TRUE(report.has_value()) << report.error().message();
  ASSERT_EQ(m_calls.size(), 3u);
  EXPECT_EQ(m_calls[0].command, "gate claude-code --x claude-code");
  EXPECT_EQ(m_calls[0].harness, "claude-code");
  EXPECT_EQ(m_calls[0].project_dir, m_dir.path());
  EXPECT_EQ(m_calls[1].command, "log");
  EXPECT_EQ(m_calls[2].harness, "goose");
  ASSERT_EQ(report->results.size(), 2u);
  EXPECT_EQ(report->results[0].harness, "claude-code");
  // The config has no settings table for claude-code, so its settings are skipped while its two
  // hook results are still reported.
  EXPECT_EQ(report->results[0].status, SyncStatus::skipped);
  EXPECT_EQ(report->results[0].hooks,
            (std::vector<domain::HookFileResult>{{"hook-claude-code", SyncStatus::created},
                                                 {"hook-claude-code", SyncStatus::created}}));
}

TEST_F(SyncEngineTest, GlobalAndCheckReachTheInstaller) {
  SyncOptions global = options("[[hooks]]\ncommand = \"x\"\n", {"opencode"});
  global.global = true;
  global.check = true;
  auto report = sync_all(global, false, recorder());
  ASSERT_TRUE(report.has_value()) << report.error().message();
  ASSERT_EQ(m_calls.size(), 1u);
  EXPECT_FALSE(m_calls[0].project_dir.has_value());
  EXPECT_TRUE(m_calls[0].check);
  EXPECT_TRUE(report->check);
}

TEST_F(SyncEngineTest, SettingsThatCannotRenderNameTheHarnessTable) {
  // TOML has `inf` but JSON does not, so rendering fails, and the message names the table instead
  // of a file.
  auto report = sync_all(options("[harness.qwen.settings]\nx = inf\n", {}), false, recorder());
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().message(),
            "cannot sync into `[harness.qwen]`: settings table is not representable as JSON: the "
            "float `inf` at line 2 has no JSON form (tallyforge only rewrites files it can parse, "
            "so it never destroys content it does not understand)");
  EXPECT_FALSE(fs::exists(m_dir / ".claude"));
}

TEST_F(SyncEngineTest, HarnessesKeyChoosesTheSelection) {
  // A harness listed twice is synced once, and `exclude` does not remove one that `harnesses`
  // names.
  auto report = sync_all(options("harnesses = [\"crush\", \"crush\"]\nexclude = [\"crush\"]\n", {}),
                         false, recorder());
  ASSERT_TRUE(report.has_value()) << report.error().message();
  ASSERT_EQ(report->results.size(), 1u);
  EXPECT_EQ(report->results[0].harness, "crush");
}

}  // namespace
}  // namespace tallyforge::io
