// A sandbox for running the built program as a user would.
//
// A Sandbox owns a fresh temporary directory that serves as HOME, holds the
// XDG directories and TMPDIR, and has a `work` directory where the program
// starts unless a launch names another. Every launch gets a clean
// environment (only those variables, PATH=/usr/bin:/bin and the launch's own
// additions), so nothing of the user's configuration or state is seen. The
// program runs through the e2e process helper (process_helper.hpp), which
// captures standard output, standard error and the exit status separately.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/process_helper.hpp"

namespace tallyforge::e2e {

struct Launch {
  std::vector<std::string> args = {};
  std::vector<std::string> env = {};              // NAME=VALUE, added to the clean environment
  std::optional<std::filesystem::path> cwd = {};  // default: the sandbox's work directory
  bool close_stdin = false;
  bool close_stdout = false;
  bool close_stderr = false;
  bool broken_stdout = false;  // a pipe whose reader is gone
};

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& home() const { return m_home; }
  std::filesystem::path config_home() const { return m_home / "config"; }
  std::filesystem::path work() const { return m_home / "work"; }

  // Writes `text` to `path` (parents created) with `mode` and returns the path.
  std::filesystem::path write_file(
      const std::filesystem::path& path, const std::string& text,
      std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                    std::filesystem::perms::owner_write) const;

  ProcessResult run(const Launch& launch) const;

 private:
  std::filesystem::path m_home;
};

}  // namespace tallyforge::e2e
