// Running the built program as a user would, for the end-to-end tests.
//
// A Sandbox owns a fresh temporary directory that serves as HOME, holds the
// XDG directories and TMPDIR, and has a `work` directory where the program
// starts unless a launch names another. Every launch gets a clean
// environment (only those variables, PATH=/usr/bin:/bin and the launch's own
// additions), so nothing of the user's configuration or state is seen.
//
// The helper forks and execs by itself instead of using the program's own
// process code, so a fault there cannot hide itself here. Standard output and
// standard error are captured separately, and the exit status or the signal
// that ended the program is reported.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

struct Outcome {
  int status = -1;  // the exit status, -1 when a signal ended the process
  int signal = 0;
  std::string out;
  std::string err;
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

  // Writes `text` to `path` (parents created) and returns the path.
  std::filesystem::path write_file(
      const std::filesystem::path& path, const std::string& text,
      std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                    std::filesystem::perms::owner_write) const;

  Outcome run(const Launch& launch) const;

 private:
  std::filesystem::path m_home;
};

// The whole content of a file, or "<unreadable>".
std::string read_text(const std::filesystem::path& path);

}  // namespace tallyforge::e2e
