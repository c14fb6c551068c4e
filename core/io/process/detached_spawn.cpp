/*
 * Starts a program in a new session and returns its pid without waiting for it. Descriptor actions
 * and spawn attributes are prepared first, so a failed step returns its error before a child
 * exists. The child then applies the actions in the order they were added, ahead of the exec.
 */
#include "core/io/process/detached_spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include "core/io/process/spawn_options.hpp"
#include "core/support/try.hpp"

namespace tallyforge::io {

using support::OsError;

namespace {

std::expected<void, OsError> plan_files(FileActions& actions, const DetachedStart& start) {
  TRY(spawn_step(
      ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0),
      "posix_spawn_file_actions_addopen"));
  TRY(spawn_step(
      ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0),
      "posix_spawn_file_actions_addopen"));
  // This must precede the close from 3 up: a log descriptor of 7, say, is copied onto 2 first, and
  // then 7 itself is closed.
  if (start.stderr_fd >= 0) {
    TRY(spawn_step(
        ::posix_spawn_file_actions_adddup2(actions.get(), start.stderr_fd, STDERR_FILENO),
        "posix_spawn_file_actions_adddup2"));
  } else {
    TRY(spawn_step(
        ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0),
        "posix_spawn_file_actions_addopen"));
  }
  // A relative program path holding a slash is resolved after this step, hence against the new
  // directory.
  TRY(spawn_step(::posix_spawn_file_actions_addchdir_np(actions.get(), start.cwd.c_str()),
                 "posix_spawn_file_actions_addchdir_np"));
  return spawn_step(::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3),
                    "posix_spawn_file_actions_addclosefrom_np");
}

std::expected<void, OsError> plan_session(SpawnAttributes& attributes) {
  return plan_clean_signals(attributes, POSIX_SPAWN_SETSID);
}

}  // namespace

std::expected<pid_t, OsError> spawn_detached(const DetachedStart& start) {
  FileActions actions;
  TRY(plan_files(actions, start));
  SpawnAttributes attributes;
  TRY(plan_session(attributes));

  // Copies, because start is const while the spawn takes arrays of char*.
  std::vector<std::string> argv_texts = start.argv;
  std::vector<std::string> env_texts = start.env;
  std::vector<char*> argv = c_strings(argv_texts);
  std::vector<char*> envp = c_strings(env_texts);
  pid_t pid = 0;
  // The bare-name search uses the caller's PATH, not one in start.env.
  const bool has_slash = start.program.find('/') != std::string::npos;
  const int error = has_slash ? ::posix_spawn(&pid, start.program.c_str(), actions.get(),
                                              attributes.get(), argv.data(), envp.data())
                              : ::posix_spawnp(&pid, start.program.c_str(), actions.get(),
                                               attributes.get(), argv.data(), envp.data());
  // The spawn returns its error number directly and need not set errno.
  if (error != 0) return std::unexpected(OsError{error, "posix_spawn"});
  return pid;
}

}  // namespace tallyforge::io
