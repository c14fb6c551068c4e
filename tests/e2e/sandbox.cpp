/*
 * Creates a throwaway home directory, writes files for tests and launches the program there.
 * Launches from one Sandbox share its files on disk, but each builds its own process spec and
 * environment.
 */
#include "tests/e2e/sandbox.hpp"

#include <cstdlib>
#include <fstream>

namespace tallyforge::e2e {

namespace fs = std::filesystem;

Sandbox::Sandbox() {
  std::string pattern = (fs::temp_directory_path() / "tallyforge-e2e-XXXXXX").string();
  // mkdtemp replaces the X's in this buffer, so m_home can be taken from it only afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  m_home = pattern;
  fs::create_directories(work());
}

Sandbox::~Sandbox() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(m_home, ignored);
}

fs::path Sandbox::write_file(const fs::path& path, const std::string& text, fs::perms mode) const {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  // Set after writing, so a mode without owner write still works for a new file.
  fs::permissions(path, mode);
  return path;
}

ProcessResult Sandbox::run(const Launch& launch) const {
  ProcessSpec spec;
  spec.argv = {TALLYFORGE_BINARY};
  spec.argv.insert(spec.argv.end(), launch.args.begin(), launch.args.end());
  spec.env = {"HOME=" + m_home.string(), "XDG_CONFIG_HOME=" + config_home().string(),
              "XDG_STATE_HOME=" + (m_home / "state").string(), "TMPDIR=" + m_home.string(),
              "PATH=/usr/bin:/bin"};
  spec.env.insert(spec.env.end(), launch.env.begin(), launch.env.end());
  spec.cwd = launch.cwd.value_or(work()).string();
  spec.close_stdin = launch.close_stdin;
  spec.close_stdout = launch.close_stdout;
  spec.close_stderr = launch.close_stderr;
  spec.broken_stdout = launch.broken_stdout;
  return run_process(spec);
}

}  // namespace tallyforge::e2e
