// `init` as a user runs it: the starter file is written once, never
// clobbered without --force, and loads back as configuration.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/support/fs.hpp"
#include "tests/e2e/sandbox.hpp"

namespace tallyforge::e2e {
namespace {

namespace fs = std::filesystem;

std::string read_whole_file(const fs::path& path) {
  auto text = support::read_file(path.string());
  return text ? *text : "<unreadable>";
}

// gtest builds a new fixture object for every test, so each starts in its own sandbox without an
// earlier starter file.
class InitTest : public ::testing::Test {
 protected:
  Sandbox m_sandbox;
  // Where `init` writes when it is given no path.
  fs::path target() const { return m_sandbox.work() / "tallyforge.toml"; }
};

TEST_F(InitTest, WritesTheStarterOnceAndRefusesTheSecondTime) {
  const ProcessResult first = m_sandbox.run({.args = {"init"}});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "wrote tallyforge.toml\n");
  EXPECT_EQ(first.err, "");
  const std::string written = read_whole_file(target());
  // The starter's exact size in bytes, repeated in the two --force tests; editing the starter's
  // text means changing all three.
  EXPECT_EQ(written.size(), 1769u);

  const ProcessResult second = m_sandbox.run({.args = {"init"}});
  EXPECT_EQ(second.exit_code, 2);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err,
            "tallyforge: tallyforge.toml already exists; pass --force to overwrite it (nothing "
            "was written)\n");
  // Compares the content, not just the size, so a rewrite of equal length would be caught.
  EXPECT_EQ(read_whole_file(target()), written);
}

TEST_F(InitTest, TheStarterLoadsBackAsConfiguration) {
  // The path is echoed as typed, with its `./`, while config is given plain `a.toml`; both runs
  // share a working directory and mean the same file.
  ASSERT_EQ(m_sandbox.run({.args = {"init", "./a.toml"}}).out, "wrote ./a.toml\n");
  const ProcessResult loaded =
      m_sandbox.run({.args = {"config", "--config", "a.toml", "--compact"}});
  ASSERT_EQ(loaded.exit_code, 0) << loaded.err;
  const auto view = nlohmann::json::parse(loaded.out);
  EXPECT_EQ(view["config_files"], nlohmann::json({"a.toml"}));
  EXPECT_EQ(view["harnesses"]["value"], nlohmann::json({"codex", "claude-code"}));
  // The source shows that the value was taken from the file and is not a built-in default.
  EXPECT_EQ(view["run_mode"]["source"], "a.toml");
}

TEST_F(InitTest, ForceReplacesAnEditedFileWhole) {
  m_sandbox.write_file(target(), "# my own settings, much longer than nothing\n");
  // The refusal comes first, to show that the user's text survives a plain init before --force
  // discards it.
  ASSERT_EQ(m_sandbox.run({.args = {"init"}}).exit_code, 2);
  EXPECT_EQ(read_whole_file(target()), "# my own settings, much longer than nothing\n");

  const ProcessResult forced = m_sandbox.run({.args = {"init", "--force"}});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(forced.out, "wrote tallyforge.toml\n");
  // The old text has 44 bytes, so appending would give 1813; exactly 1769 means that nothing of it
  // is left.
  EXPECT_EQ(read_whole_file(target()).size(), 1769u);
}

TEST_F(InitTest, NeverWritesThroughALinkOrIntoAMissingDirectory) {
  // The link dangles, so a check that follows links would find nothing there; the name itself must
  // count as existing.
  fs::create_symlink(m_sandbox.home() / "victim.toml", target());
  const ProcessResult dangling = m_sandbox.run({.args = {"init"}});
  EXPECT_EQ(dangling.exit_code, 2);
  EXPECT_NE(dangling.err.find("already exists"), std::string::npos) << dangling.err;
  EXPECT_FALSE(fs::exists(m_sandbox.home() / "victim.toml"));

  const ProcessResult missing = m_sandbox.run({.args = {"init", "configs/judge.toml"}});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err,
            "tallyforge: could not write starter config `configs/judge.toml`: No such file or "
            "directory (os error 2)\n");
  // The missing parent is reported, not created.
  EXPECT_FALSE(fs::exists(m_sandbox.work() / "configs"));
}

TEST_F(InitTest, ForceWritesInPlaceThroughALinkAndKeepsTheMode) {
  const fs::path shared = m_sandbox.home() / "shared.toml";
  m_sandbox.write_file(shared, "# shared\n");
  // 0600 is not the 0644 a new file gets under a common umask, so a replaced file would give
  // itself away by its mode.
  ASSERT_EQ(::chmod(shared.c_str(), 0600), 0);
  struct stat before {};
  ASSERT_EQ(::stat(shared.c_str(), &before), 0);
  fs::create_symlink(shared, target());

  const ProcessResult forced = m_sandbox.run({.args = {"init", "--force"}});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(forced.out, "wrote tallyforge.toml\n");
  EXPECT_TRUE(fs::is_symlink(target()));
  EXPECT_EQ(read_whole_file(shared).size(), 1769u);
  struct stat after {};
  ASSERT_EQ(::stat(shared.c_str(), &after), 0);
  // An unchanged inode number means the shared file was rewritten in place, not swapped for a new
  // one by a rename.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
}

// A configuration file group or others may write is refused by every
// command that reads it, so the file init makes must never be one, whatever
// the umask; a narrower umask still narrows it.
TEST_F(InitTest, TheFileItMakesIsNeverWritableByGroupOrOthers) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    mode_t umask;
    unsigned expected;
  };
  // A file asked for as 0666 would come out as 0664 under umask 002 and 0666 under 000. Starting
  // from 0644, both leave 0644, and 077 narrows it to 0600.
  const std::vector<Row> rows = {
      {"created, umask 002", {"init", "a.toml"}, 002, 0644},
      {"created, umask 000", {"init", "b.toml"}, 000, 0644},
      {"created, umask 077", {"init", "c.toml"}, 077, 0600},
      {"created by --force, umask 002", {"init", "--force", "d.toml"}, 002, 0644},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The umask belongs to the whole test process and is inherited by the child. It is put back
    // right after the run, before an assertion can leave the test early.
    const mode_t old_mask = ::umask(row.umask);
    const ProcessResult made = m_sandbox.run({.args = row.args});
    ::umask(old_mask);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    struct stat info {};
    // Takes the file name from the end of the arguments, so a row has to put it last.
    ASSERT_EQ(::stat((m_sandbox.work() / row.args.back()).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, row.expected);
  }
  // a.toml was made under umask 002, the group-friendly case, and must be accepted by a command
  // that reads it.
  const ProcessResult loaded =
      m_sandbox.run({.args = {"config", "--config", "a.toml", "--compact"}});
  EXPECT_EQ(loaded.exit_code, 0) << loaded.err;
}

}  // namespace
}  // namespace tallyforge::e2e
