#include "core/io/process/process_start.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <memory>

namespace tallyforge::io {

using support::OsError;

namespace {

// Room for the search's path buffer and a few small frames.
constexpr std::size_t k_child_stack_size = 32 * 1024;
constexpr int k_first_inheritable_fd = 3;
// The kernel's signal set on x86-64: 64 signals in one word.
constexpr std::size_t k_signal_set_size = sizeof(unsigned long);
constexpr int k_last_signal = 64;

// Where the child leaves the step that failed; the parent reads it once the
// child has exec'd or exited.
struct ChildReport {
  const char* step = nullptr;
  int error = 0;
};

struct ChildArgs {
  const StartPlan* plan;
  ChildReport* report;
};

// The kernel's record of a signal's action; all zero is SIG_DFL.
struct KernelSigaction {
  void (*handler)(int) = nullptr;
  unsigned long flags = 0;
  void (*restorer)() = nullptr;
  unsigned long mask = 0;
};

// The child shares the parent's memory. None of its code is instrumented (a
// sanitizer would mark the shared shadow memory for frames that never
// return), and it makes its system calls directly, not through the C
// library's wrappers, some of which take locks or are intercepted by the
// sanitizers.

[[noreturn, gnu::no_sanitize("address", "undefined")]] void fail(ChildReport& report,
                                                                 const char* step) {
  report.step = step;
  report.error = errno;
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// `source` as descriptor `target`, or /dev/null opened with `null_flags`.
[[gnu::no_sanitize("address", "undefined")]] bool connect_stream(int source, int target,
                                                                 int null_flags) {
  if (source == target) return ::syscall(SYS_fcntl, target, F_SETFD, 0) == 0;
  if (source >= 0) return ::syscall(SYS_dup2, source, target) >= 0;
  const long opened = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", null_flags);
  if (opened < 0) return false;
  if (opened == target) return true;
  const bool moved = ::syscall(SYS_dup2, opened, target) >= 0;
  ::syscall(SYS_close, opened);
  return moved;
}

// Every descriptor from 3 up closed; one at a time where the kernel has no
// close_range (before 5.9).
[[gnu::no_sanitize("address", "undefined")]] bool close_the_rest() {
  if (::syscall(SYS_close_range, k_first_inheritable_fd, ~0U, 0) == 0) return true;
  rlimit limit{};
  if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) != 0) return false;
  for (rlim_t fd = k_first_inheritable_fd; fd < limit.rlim_cur; ++fd) ::syscall(SYS_close, fd);
  return true;
}

// strlen, memcpy and strchr written out: the C library's may be intercepted
// by the sanitizers.
[[gnu::no_sanitize("address", "undefined")]] std::size_t length_of(const char* text) {
  std::size_t length = 0;
  while (text[length] != '\0') ++length;
  return length;
}

[[gnu::no_sanitize("address", "undefined")]] void copy_bytes(char* to, const char* from,
                                                             std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) to[i] = from[i];
}

// Each entry of `search_path` in turn, as posix_spawnp looks: an entry too
// long to name a file is passed over, "permission denied" is the answer only
// when no entry has the program, and an error other than "not there" ends
// the search.
[[noreturn, gnu::no_sanitize("address", "undefined")]] void exec_from_path(const StartPlan& plan,
                                                                           ChildReport& report) {
  const char* name = plan.program;
  const std::size_t name_length = length_of(name);
  if (name_length == 0) {
    errno = ENOENT;
    fail(report, "exec");
  }
  if (name_length > NAME_MAX) {
    errno = ENAMETOOLONG;
    fail(report, "exec");
  }
  char candidate[PATH_MAX];
  bool denied = false;
  int error = ENOENT;  // the answer when no entry could be tried
  const char* entry = plan.search_path != nullptr ? plan.search_path : "/bin:/usr/bin";
  while (true) {
    const char* end = entry;
    while (*end != ':' && *end != '\0') ++end;
    const auto dir_length = static_cast<std::size_t>(end - entry);
    if (dir_length + 1 + name_length < sizeof candidate) {
      copy_bytes(candidate, entry, dir_length);
      std::size_t at = dir_length;
      if (dir_length > 0) candidate[at++] = '/';
      copy_bytes(candidate + at, name, name_length + 1);
      ::syscall(SYS_execve, candidate, plan.argv, plan.envp);
      error = errno;
      switch (error) {
        case EACCES:
          denied = true;
          break;
        case ENOENT:
        case ESTALE:
        case ENOTDIR:
        case ENODEV:
        case ETIMEDOUT:
          break;
        default:
          fail(report, "exec");
      }
    }
    if (*end == '\0') break;
    entry = end + 1;
  }
  errno = denied ? EACCES : error;
  fail(report, "exec");
}

[[gnu::no_sanitize("address", "undefined")]] bool has_slash(const char* text) {
  for (; *text != '\0'; ++text) {
    if (*text == '/') return true;
  }
  return false;
}

[[gnu::no_sanitize("address", "undefined")]] int child_main(void* raw) {
  const ChildArgs& args = *static_cast<const ChildArgs*>(raw);
  const StartPlan& plan = *args.plan;
  ChildReport& report = *args.report;

  // Every signal is blocked (the parent did it before the clone); put each
  // back to its default action, glibc's internal ones included, before any
  // can be let through.
  const KernelSigaction default_action;
  for (int signal = 1; signal <= k_last_signal; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, signal, &default_action, nullptr, k_signal_set_size);
  }
  if (::syscall(SYS_setpgid, 0, 0) != 0) fail(report, "setpgid");
  if (plan.working_dir != nullptr && ::syscall(SYS_chdir, plan.working_dir) != 0) {
    fail(report, "chdir");
  }
  if (!connect_stream(plan.stdin_fd, STDIN_FILENO, O_RDONLY)) fail(report, "stdin");
  if (!connect_stream(plan.stdout_fd, STDOUT_FILENO, O_WRONLY)) fail(report, "stdout");
  if (!connect_stream(plan.stderr_fd, STDERR_FILENO, O_WRONLY)) fail(report, "stderr");
  if (!close_the_rest()) fail(report, "close_range");
  const unsigned long no_signals = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, k_signal_set_size);

  if (has_slash(plan.program)) {
    ::syscall(SYS_execve, plan.program, plan.argv, plan.envp);
    fail(report, "exec");
  }
  exec_from_path(plan, report);
}

}  // namespace

std::expected<pid_t, OsError> start_process(const StartPlan& plan) {
  const auto stack = std::make_unique_for_overwrite<std::byte[]>(k_child_stack_size);
  ChildReport report;
  ChildArgs args{&plan, &report};

  // All signals blocked in this thread, glibc's internal ones too, so that no
  // handler runs in the child while it shares this memory.
  const unsigned long all_signals = ~0UL;
  unsigned long previous = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all_signals, &previous, k_signal_set_size);
  // The clone returns once the child has exec'd or exited (CLONE_VFORK).
  const pid_t pid = ::clone(child_main, stack.get() + k_child_stack_size,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  const int clone_error = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous, nullptr, k_signal_set_size);

  if (pid < 0) return std::unexpected(OsError{clone_error, "clone"});
  if (report.step != nullptr) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(OsError{report.error, report.step});
  }
  return pid;
}

}  // namespace tallyforge::io
