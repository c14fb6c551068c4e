/*
 * Checks the exact texts the version probe and the shared server start report, because callers see
 * those strings. The probe cases run real shell scripts from a temporary directory, so exit codes,
 * signals, the time limit and exec errors come from the system itself. The start cases end at the
 * search for the executable, so no server is ever launched.
 */
#include "core/io/servers/shared_app_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/io/servers/thread_launch.hpp"
#include "tests/unit/temp_dir.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path shared_probe_script(const test_support::TempDir& dir, const std::string& name,
                             const std::string& body) {
  // The `#!` line lets exec run the file directly, and it must be the first bytes of the file.
  const fs::path path = dir.write(name, "#!/bin/sh\n" + body);
  // A file from `dir.write` has no execute bit; the last probe case below relies on that.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(SharedAppServerProbe, AnswersAndFailures) {
  test_support::TempDir dir("shared-probe");
  // The probe sees the forwarded environment and nothing else.
  const fs::path answers =
      shared_probe_script(dir, "answers", "echo \"codex-cli $CODEX_V $HOME\"\n");
  // HOME is not forwarded, so `$HOME` expands to nothing and leaves the space before the newline.
  // The answer comes back untrimmed.
  EXPECT_EQ(probe_codex_version(answers.string(), dir.path(), {{"CODEX_V", "1.2"}}),
            "codex-cli 1.2 \n");

  const fs::path fails =
      shared_probe_script(dir, "fails", "echo codex-cli 1.0\necho '  bad install  ' >&2\nexit 1\n");
  // The error quotes only stderr, trimmed of its outer spaces and newline; the version printed on
  // stdout does not rescue a failing exit status.
  EXPECT_EQ(probe_codex_version(fails.string(), dir.path(), {}).error(),
            "`" + fails.string() + " --version` failed (exit status: 1): bad install");

  // `$$` is the shell's own process id, so the probed process dies by the signal. With nothing on
  // stderr the message ends right after the colon and space.
  const fs::path killed = shared_probe_script(dir, "killed", "kill -9 $$\n");
  EXPECT_EQ(probe_codex_version(killed.string(), dir.path(), {}).error(),
            "`" + killed.string() + " --version` failed (signal: 9 (SIGKILL)): ");

  // A probe past its limit is stopped; the default limit is 15 s.
  const fs::path sleeps = shared_probe_script(dir, "sleeps", "sleep 60\n");
  EXPECT_EQ(probe_codex_version(sleeps.string(), dir.path(), {}, 1s).error(),
            "`" + sleeps.string() + " --version` did not answer within 1s");

  const fs::path not_executable = dir.write("plain", "echo hi\n");
  EXPECT_EQ(probe_codex_version(not_executable.string(), dir.path(), {}).error(),
            "cannot run `" + not_executable.string() +
                " --version`: exec: Permission denied (os error 13)");
}

TEST(SharedAppServerEnsure, MissingExecutable) {
  test_support::TempDir dir("shared-ensure");
  domain::servers::SharedLaunch launch{"no-such-codex-for-tallyforge", {}, {},
                                       new_dispatch_marker(),          {}, false};
  EXPECT_EQ(ensure_shared_server(dir.path(), launch, 1s).error(),
            "cannot find the codex executable `no-such-codex-for-tallyforge`: no executable file "
            "of that name on the search path");
  // A program with a slash in it is taken as a path and not searched for, hence the other wording.
  launch.program = (dir.path() / "absent").string();
  EXPECT_EQ(
      ensure_shared_server(dir.path(), launch, 1s).error(),
      "cannot find the codex executable `" + launch.program + "`: no executable file at that path");
}

}  // namespace
}  // namespace tallyforge::io
