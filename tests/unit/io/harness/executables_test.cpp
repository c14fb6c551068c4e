/*
 * Builds small shell scripts and plain files in a throwaway directory and checks against them how
 * a program is looked up, how its version is probed and how a harness name resolves to a binary.
 * The paths the fixture helpers return serve both as input and as expected answer. Lookup cases
 * pass the search path and home as arguments, so the real environment does not matter, while probe
 * cases run the scripts as real child processes under a deadline. Cases that change the working
 * directory, PATH or an override variable undo that before they end, because the whole process
 * shares that state.
 */
#include "core/io/harness/executables.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "tests/unit/io/child_helpers.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;

class ExecutablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tallyforge-exe-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, so the pattern must be a writable
    // string and names the real directory only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // A file under the test directory with the given mode; parents created.
  fs::path file(const std::string& relative, const std::string& text, fs::perms mode) {
    const fs::path path = m_dir / relative;
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, before the mode changes and before
    // anything runs the file; Linux refuses to execute a file that is still open for writing.
    std::ofstream(path) << text;
    fs::permissions(path, mode);
    return path;
  }
  fs::path script(const std::string& relative, const std::string& body) {
    return file(relative, "#!/bin/sh\n" + body + "\n", fs::perms::owner_all);
  }

  fs::path m_dir;
};

TEST_F(ExecutablesTest, SearchTakesTheFirstExecutableRegularFileOnThePath) {
  // a/tool lacks the execute bit and b/tool is a directory, so both are passed over and c/tool
  // wins; d/tool would also qualify and shows that the order of entries decides.
  file("a/tool", "not executable", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(m_dir / "b/tool");
  const fs::path wanted = script("c/tool", "true");
  script("d/tool", "true");
  fs::create_symlink(wanted, m_dir / "e-tool");
  fs::create_directories(m_dir / "e");
  fs::create_symlink(wanted, m_dir / "e/linked");

  const std::string dirs = (m_dir / "a").string() + ":" + (m_dir / "b").string() + ":" +
                           (m_dir / "c").string() + ":" + (m_dir / "d").string() + ":" +
                           (m_dir / "e").string();
  EXPECT_EQ(find_executable("tool", dirs, "/nohome"), wanted);
  // A link is the answer as found, not its target.
  EXPECT_EQ(find_executable("linked", dirs, "/nohome"), m_dir / "e/linked");
  EXPECT_EQ(find_executable("missing", dirs, "/nohome"), std::nullopt);
  // An absent search path and an empty one behave alike: neither falls back to a default or to the
  // working directory.
  EXPECT_EQ(find_executable("tool", std::nullopt, "/nohome"), std::nullopt);
  EXPECT_EQ(find_executable("tool", "", "/nohome"), std::nullopt);
  // Joined to a directory, an empty name would give the directory itself, so it has to be turned
  // down.
  EXPECT_EQ(find_executable("", dirs, "/nohome"), std::nullopt);
}

TEST_F(ExecutablesTest, ALeadingTildeEntryIsTheHomeDirectory) {
  const fs::path home = m_dir / "home";
  const fs::path in_bin = script("home/bin/tool", "true");
  const fs::path at_home = script("home/other", "true");
  script("~/bin/tool2", "true");
  // The entry /nowhere does not hold the tool and is skipped, then ~/bin becomes home/bin.
  EXPECT_EQ(find_executable("tool", "/nowhere:~/bin", home), in_bin);
  EXPECT_EQ(find_executable("other", "~", home), at_home);
  // Only a whole first component "~" is expanded.
  EXPECT_EQ(find_executable("tool", "~user/bin:~bin", home), std::nullopt);
  // With an empty home the tilde entry yields no match.
  EXPECT_EQ(find_executable("tool", "~/bin", ""), std::nullopt);
}

TEST_F(ExecutablesTest, ANameWithASlashIsAPathFromTheWorkingDirectory) {
  const fs::path tool = script("sub/tool", "true");
  file("sub/plain", "x", fs::perms::owner_read);
  // A slash in the name bypasses the search, so an empty search path and home do not prevent a
  // match.
  EXPECT_EQ(find_executable(tool.string(), "", ""), tool);
  EXPECT_EQ(find_executable((m_dir / "sub/plain").string(), "", ""), std::nullopt);

  const fs::path before = fs::current_path();
  fs::current_path(m_dir);
  // The working directory is put in front of the name without normalizing it: path comparison goes
  // element by element, so the "." has to survive in the result.
  EXPECT_EQ(find_executable("./sub/tool", (m_dir / "sub").string(), ""), m_dir / "./sub/tool");
  EXPECT_EQ(find_executable("sub/tool", "", ""), m_dir / "sub/tool");
  // Tilde expansion applies to search path entries and not to the name, even though sub/tool does
  // exist under this home.
  EXPECT_EQ(find_executable("~/sub/tool", "", m_dir), std::nullopt);
  fs::current_path(before);
}

TEST_F(ExecutablesTest, ProbeReadsTheFirstNonBlankLineOfStdoutElseStderr) {
  struct Row {
    const char* name;
    std::string body;
    std::optional<std::string> expected;
  };
  // In the trimming row the line of two spaces and a carriage return counts as blank, and the next
  // line loses its tab, spaces and carriage return to leave 2.0.1. The argument row prints the
  // argument count and the first argument, so it proves that exactly one is passed. The last row
  // sends 300000 bytes to each stream, more than a default Linux pipe holds, so a probe that left
  // either one undrained would stall the script until the deadline.
  const std::vector<Row> rows = {
      {"stdout", "echo \"tool 1.2.3\"; echo second", "tool 1.2.3"},
      {"stdout before stderr", "echo err-version >&2; echo out-version", "out-version"},
      {"stderr only", "echo \"v9 (stderr)\" >&2", "v9 (stderr)"},
      {"blank lines first, trimmed", "printf '\\n  \\r\\n\\t 2.0.1  \\r\\n'", "2.0.1"},
      {"non-zero exit", "echo 1.0; exit 1", "1.0"},
      {"the argument", "echo \"$#:$1\"", "1:--version"},
      {"nothing printed", "exit 0", std::nullopt},
      {"more than a pipe buffer",
       "echo big-1.0; head -c 300000 /dev/zero | tr '\\0' x; head -c 300000 /dev/zero >&2",
       "big-1.0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Row names contain spaces and a comma, so the path must reach the child as one word, not
    // split by a shell.
    const fs::path tool = script(std::string("probe-") + row.name, row.body);
    EXPECT_EQ(probe_version(tool.string(), testing::patience()), row.expected);
  }
  EXPECT_EQ(probe_version((m_dir / "missing").string()), std::nullopt);
  EXPECT_EQ(probe_version(file("plain", "x", fs::perms::owner_read).string()), std::nullopt);
}

TEST_F(ExecutablesTest, ProbeRunsABareNameFromTheSearchPath) {
  script("bin/tallyforge-probe-tool", "echo found-on-path");
  const char* old_path = std::getenv("PATH");
  // Copied because the setenv below may invalidate the pointer getenv returned.
  const std::string saved = old_path == nullptr ? "" : old_path;
  ::setenv("PATH", ((m_dir / "bin").string() + ":" + saved).c_str(), 1);
  EXPECT_EQ(probe_version("tallyforge-probe-tool", testing::patience()), "found-on-path");
  ::setenv("PATH", saved.c_str(), 1);
}

TEST_F(ExecutablesTest, ProbePastItsDeadlineGivesNothingAndKillsTheGroup) {
  testing::SubreaperScope subreaper;
  // The script prints its line at once but then waits on a 10 s sleep, so at 300 ms there is
  // output to read, and the probe must still discard it because the script has not finished.
  const fs::path slow = script("slow", "sleep 10 & echo late; wait");
  EXPECT_EQ(probe_version(slow.string(), std::chrono::milliseconds(300)), std::nullopt);
  // Whatever the script had started by then was stopped with it and is now
  // ours to collect; a survivor would come back from its sleep unsignalled.
  int status = 0;
  while (::waitpid(-1, &status, 0) > 0) EXPECT_TRUE(WIFSIGNALED(status)) << status;
}

TEST_F(ExecutablesTest, AGrandchildHoldingThePipeNeitherHangsNorSurvivesTheProbe) {
  testing::SubreaperScope subreaper;
  const fs::path pid_file = m_dir / "grandchild.pid";
  // The script exits right after printing, while its background sleep keeps the inherited stdout
  // open for 30 s; waiting for end of file alone would therefore hang. $! records the sleep's
  // process id for the check below.
  const fs::path tool =
      script("leaky", "sleep 30 & echo $! > '" + pid_file.string() + "'; echo leaky 3.1");
  EXPECT_EQ(probe_version(tool.string(), testing::patience()), "leaky 3.1");
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  // A missing or unreadable file leaves 0, which process calls take to mean the caller's own
  // group, so the test stops here.
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(testing::ended_by_signal(grandchild));
}

TEST(ResolveHarnessBinary, OverrideFoundOrNot) {
  const domain::HarnessSpec& codex = *domain::find_harness("codex");
  const std::vector<std::string> found_values = {"codex=/bin/sh"};
  auto resolver = domain::parse_bin_overrides(found_values);
  ASSERT_TRUE(resolver);
  const domain::ResolvedBinary found = resolve_harness_binary(codex, "codex", *resolver);
  EXPECT_EQ(found.bin, "/bin/sh");
  EXPECT_EQ(found.path, "/bin/sh");
  EXPECT_EQ(found.program, "/bin/sh");
  EXPECT_TRUE(found.available);

  // The key may name a variant. The configured text is still reported as bin when no such file
  // exists; only path stays empty and available false.
  const std::vector<std::string> missing_values = {"codex:work=/no/such/codex"};
  auto missing_resolver = domain::parse_bin_overrides(missing_values);
  ASSERT_TRUE(missing_resolver);
  const domain::ResolvedBinary missing =
      resolve_harness_binary(codex, "codex:work", *missing_resolver);
  EXPECT_EQ(missing.bin, "/no/such/codex");
  EXPECT_EQ(missing.path, std::nullopt);
  EXPECT_FALSE(missing.available);
}

// The variables are read one by one rather than from a copy of the whole
// environment: the variant's own variable wins, else its base harness's.
TEST(ResolveHarnessBinary, EnvironmentOverrideOfTheVariantThenOfItsBase) {
  const domain::HarnessSpec& codex = *domain::find_harness("codex");
  const domain::BinResolver none;
  ::setenv("TALLYFORGE_BIN_CODEX", "/base/codex", 1);
  ::setenv("TALLYFORGE_BIN_CODEX_WORK", "/variant/codex", 1);
  // For codex:work the variable name is upper-cased with the colon as an underscore. Removing
  // variables one at a time then walks down the order: variant, base harness, built-in default.
  EXPECT_EQ(resolve_harness_binary(codex, "codex:work", none).bin, "/variant/codex");
  ::unsetenv("TALLYFORGE_BIN_CODEX_WORK");
  EXPECT_EQ(resolve_harness_binary(codex, "codex:work", none).bin, "/base/codex");
  EXPECT_EQ(resolve_harness_binary(codex, "codex", none).bin, "/base/codex");
  ::unsetenv("TALLYFORGE_BIN_CODEX");
  EXPECT_EQ(resolve_harness_binary(codex, "codex:work", none).bin, codex.default_bin);
}

}  // namespace
}  // namespace tallyforge::io
