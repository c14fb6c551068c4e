// How a child is started, watched and ended.
//
// Spawning. start_process (core/io/process/process_start) gets everything
// the child needs in one plan, so nothing is changed in this process to pass
// it on (working directory, signal mask, environment): the child becomes the
// leader of a new group before it execs, which is what lets the stop sequence
// reach everything the harness starts; it gets an empty signal mask and
// default dispositions (an ignored SIGPIPE would otherwise survive exec), its
// standard streams, and no other descriptor of ours, whatever some library
// opened without close-on-exec. The spawn and the registration of the new
// group happen inside a SpawnWindow, see core/io/process/signals.cpp.
//
// Waiting. A pidfd turns "wait for this one child with a deadline" into a
// ppoll with the exact time left, and the exit is read with
// waitid(WNOWAIT): the child is noticed as exited but stays a zombie. Reaping
// happens only when the handle ends, after its group left the registry.
// Until then the child's pid, which is also its group's id, cannot belong to
// anybody else, so neither the stop sequence nor the second-interrupt kill
// can hit a stranger. Without pidfds (old kernels) the wait polls in 5 ms
// steps.
//
// Ending. Every handle ends reaped. The stop sequence sends SIGKILL to the
// group in every case, even when the leader already exited, because the
// leader's exit says nothing about the rest of its group; a handle that
// finishes after a clean exit runs the same sequence, so a background process
// the harness forgot is not left running.
//
// Feeding. The prompt goes to the child's stdin from a thread the PipedChild
// owns: the waiting thread must keep reading the child's output meanwhile, or
// a child that answers before it has read all its input would block both
// sides. The writer's end of the pipe is non-blocking and each wait for room
// is bounded, so the writer notices when its handle ends (stop request) even
// if a descendant that escaped the group still holds the pipe open; the
// handle's end joins it.
#include "core/io/process/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/io/process/process_start.hpp"
#include "core/io/process/signals.hpp"
#include "core/io/process/spawn_options.hpp"
#include "core/support/assert.hpp"
#include "core/support/text/utf8.hpp"
#include "core/support/try.hpp"

namespace tallyforge::io {

using support::Fd;
using support::OsError;

namespace {

using std::chrono::milliseconds;

constexpr milliseconds k_stop_grace{100};
constexpr milliseconds k_free_drain{100};
constexpr milliseconds k_final_drain{250};
constexpr milliseconds k_fallback_poll_step{5};

Instant now() { return std::chrono::steady_clock::now(); }

// Output as text: valid UTF-8 (nearly always) is kept as it is, without a
// copy; anything else is decoded with U+FFFD for the bad bytes.
std::string text_of(std::string bytes) {
  if (support::is_valid_utf8(bytes)) return bytes;
  return support::decode_lossy(bytes);
}

struct PipeEnds {
  Fd read;
  Fd write;
};

std::expected<PipeEnds, OsError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(OsError::from_errno("pipe2"));
  return PipeEnds{Fd(fds[0]), Fd(fds[1])};
}

// The raw status waitpid would have reported for the exit waitid describes.
int raw_status_of(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_DUMPED:
      return (info.si_status & 0x7f) | 0x80;
    default:
      return info.si_status & 0x7f;
  }
}

}  // namespace

struct ChildSpawner {
  static std::expected<ChildProcess, OsError> spawn(Command& command) {
    PipeEnds in, out, err;
    if (command.stdin_mode == StdinMode::pipe) {
      TRY_ASSIGN(in, make_pipe());
    }
    if (command.stdout_mode == OutputMode::pipe) {
      TRY_ASSIGN(out, make_pipe());
    }
    if (command.stderr_mode == OutputMode::pipe) {
      TRY_ASSIGN(err, make_pipe());
    }

    std::vector<std::string> argv_texts;
    argv_texts.reserve(command.args.size() + 1);
    argv_texts.push_back(command.program);
    argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
    std::vector<std::string> env_texts = command.environment.entries();
    std::vector<char*> argv = c_strings(argv_texts);
    std::vector<char*> envp = c_strings(env_texts);

    StartPlan plan;
    plan.program = argv[0];
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.working_dir = command.working_dir ? command.working_dir->c_str() : nullptr;
    // A bare name is looked for in this program's PATH, as posix_spawnp
    // would, not in the child's.
    plan.search_path = std::getenv("PATH");
    plan.stdin_fd = in.read.valid() ? in.read.get() : -1;
    plan.stdout_fd = out.write.valid() ? out.write.get() : -1;
    plan.stderr_fd = err.write.valid() ? err.write.get() : -1;

    ChildProcess child;
    {
      SpawnWindow window;
      TRY_ASSIGN(const pid_t pid, start_process(plan));
      child.m_pid = pid;
      child.m_reaped = false;
      const pid_t group = ::getpgid(pid);
      child.m_mode = (group >= 0 && group != pid) ? StopMode::single : StopMode::group;
      if (child.m_mode == StopMode::group) child.m_registered = register_child_group(pid);
    }
    // pidfds are always close-on-exec. (Called through syscall(2): glibc
    // 2.36 declares pidfd_open without C linkage.)
    if (const long pidfd = ::syscall(SYS_pidfd_open, child.m_pid, 0); pidfd >= 0) {
      child.m_pidfd = Fd(static_cast<int>(pidfd));
    }
    child.m_stdin = std::move(in.write);
    child.m_stdout = std::move(out.read);
    child.m_stderr = std::move(err.read);
    // The child's ends close here (end of scope), so the child alone holds
    // them and its output reaches end of file when it exits.
    return child;
  }
};

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_mode(other.m_mode),
      m_registered(std::exchange(other.m_registered, false)),
      m_reaped(std::exchange(other.m_reaped, true)),
      m_exit_status(other.m_exit_status),
      m_pidfd(std::move(other.m_pidfd)),
      m_stdin(std::move(other.m_stdin)),
      m_stdout(std::move(other.m_stdout)),
      m_stderr(std::move(other.m_stderr)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    m_pid = std::exchange(other.m_pid, -1);
    m_mode = other.m_mode;
    m_registered = std::exchange(other.m_registered, false);
    m_reaped = std::exchange(other.m_reaped, true);
    m_exit_status = other.m_exit_status;
    m_pidfd = std::move(other.m_pidfd);
    m_stdin = std::move(other.m_stdin);
    m_stdout = std::move(other.m_stdout);
    m_stderr = std::move(other.m_stderr);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

std::optional<Fd> ChildProcess::take_stdin() {
  if (!m_stdin.valid()) return std::nullopt;
  return std::move(m_stdin);
}

std::optional<Fd> ChildProcess::take_stdout() {
  if (!m_stdout.valid()) return std::nullopt;
  return std::move(m_stdout);
}

std::optional<Fd> ChildProcess::take_stderr() {
  if (!m_stderr.valid()) return std::nullopt;
  return std::move(m_stderr);
}

void ChildProcess::close_stdin() noexcept { static_cast<void>(m_stdin.close()); }

WaitOutcome ChildProcess::check_exit() {
  if (m_exit_status) return WaitOutcome::exited(*m_exit_status);
  if (m_reaped) return WaitOutcome::failed(OsError{ECHILD, "waitid"});
  while (true) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return WaitOutcome::failed(OsError::from_errno("waitid"));
    }
    if (info.si_pid != m_pid) return WaitOutcome::still_running();
    m_exit_status = raw_status_of(info);
    return WaitOutcome::exited(*m_exit_status);
  }
}

WaitOutcome ChildProcess::wait_until(Instant deadline) {
  while (true) {
    WaitOutcome exit = check_exit();
    if (exit.kind != WaitOutcome::Kind::still_running) return exit;
    if (now() >= deadline) return exit;
    if (m_pidfd.valid()) {
      pollfd watch{m_pidfd.get(), POLLIN, 0};
      const timespec left = time_until(deadline);
      const bool forever = deadline == Instant::max();
      if (::ppoll(&watch, 1, forever ? nullptr : &left, nullptr) < 0 && errno != EINTR) {
        return WaitOutcome::failed(OsError::from_errno("ppoll"));
      }
    } else {
      std::this_thread::sleep_for(
          std::min<Instant::duration>(deadline - now(), k_fallback_poll_step));
    }
  }
}

void ChildProcess::stop() {
  if (m_reaped) return;
  if (ask_to_stop()) wait_until(now() + k_stop_grace);
  force_stop();
}

bool ChildProcess::ask_to_stop() {
  if (m_reaped) return false;
  switch (m_mode) {
    case StopMode::group:
      ::kill(-m_pid, SIGTERM);
      close_stdin();
      return true;
    case StopMode::single:
      ::kill(m_pid, SIGTERM);
      close_stdin();
      return true;
    case StopMode::kill:
      if (!m_exit_status) ::kill(m_pid, SIGKILL);
      close_stdin();
      return false;
  }
  return false;
}

void ChildProcess::force_stop() {
  if (m_reaped) return;
  switch (m_mode) {
    case StopMode::group:
      ::kill(-m_pid, SIGKILL);
      break;
    case StopMode::single:
      if (!m_exit_status) ::kill(m_pid, SIGKILL);
      break;
    case StopMode::kill:
      break;
  }
  reap();
}

void ChildProcess::release() noexcept {
  if (!m_reaped) stop();
  close_stdin();
  static_cast<void>(m_stdout.close());
  static_cast<void>(m_stderr.close());
  static_cast<void>(m_pidfd.close());
}

void ChildProcess::reap() noexcept {
  if (m_reaped) return;
  leave_registry();
  int status = 0;
  pid_t reaped = -1;
  do {
    reaped = ::waitpid(m_pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == m_pid) m_exit_status = status;
  m_reaped = true;
  static_cast<void>(m_pidfd.close());
}

void ChildProcess::leave_registry() noexcept {
  if (m_registered) unregister_child_group(m_pid);
  m_registered = false;
}

std::expected<ChildProcess, OsError> spawn_process(Command command, SpawnHooks* hooks) {
  if (hooks != nullptr) hooks->before_spawn(command);
  TRY_ASSIGN(ChildProcess child, ChildSpawner::spawn(command));
  if (hooks != nullptr) hooks->after_spawn(child);
  return child;
}

PipedChild::PipedChild(OutputPipes pipes, ChildProcess process)
    : m_pipes(std::move(pipes)),
      m_mode(process.stop_mode()),
      m_pid(process.pid()),
      m_process(std::move(process)) {}

PipedChild::~PipedChild() {
  if (m_process) m_process->release();
}

std::optional<Fd> PipedChild::take_stdin() {
  if (!m_process) return std::nullopt;
  return m_process->take_stdin();
}

void PipedChild::drain_until(Instant end) {
  while (!m_pipes.ended() && now() < end) m_pipes.poll_once(end);
}

WaitOutcome PipedChild::wait_reading(Instant deadline) {
  TALLYFORGE_ASSERT(m_process.has_value(), "live process has a child");
  while (true) {
    WaitOutcome exit = m_process->check_exit();
    if (exit.kind != WaitOutcome::Kind::still_running) return exit;
    const Instant current = now();
    if (current >= deadline) return exit;
    const int pidfd = m_process->pidfd();
    // Without a pidfd nothing wakes us at the exit: look again in short steps.
    const Instant until =
        pidfd >= 0 ? deadline : std::min<Instant>(deadline, current + k_fallback_poll_step);
    m_pipes.poll_once(until, pidfd);
  }
}

// The stop sequence, reading the output during the grace period so a child
// that writes while it shuts down is not blocked on a full pipe.
void PipedChild::stop() {
  if (!m_process || m_process->reaped()) return;
  if (m_process->ask_to_stop()) wait_reading(now() + k_stop_grace);
  m_process->force_stop();
}

std::expected<PipedChild, OsError> spawn_piped(Command command, SpawnHooks* hooks,
                                               Instant stamp_origin) {
  if (hooks != nullptr) hooks->before_spawn(command);
  if (command.stdout_mode != OutputMode::pipe) {
    return std::unexpected(OsError{0, "child stdout was not piped"});
  }
  if (command.stderr_mode != OutputMode::pipe) {
    return std::unexpected(OsError{0, "child stderr was not piped"});
  }
  TRY_ASSIGN(ChildProcess process, ChildSpawner::spawn(command));
  if (hooks != nullptr) hooks->after_spawn(process);
  OutputPipes pipes(*process.take_stdout(), *process.take_stderr(), stamp_origin);
  return PipedChild(std::move(pipes), std::move(process));
}

NextLine next_stdout_line(PipedChild& child, Instant deadline, std::size_t line_limit) {
  while (true) {
    const std::string_view bytes = child.m_pipes.out().bytes;
    const std::size_t newline = bytes.find('\n', child.m_searched);
    const std::size_t end = newline != std::string_view::npos ? newline + 1 : bytes.size();
    if (end - child.m_delivered > line_limit) {
      child.m_searched = child.m_delivered;
      return {NextLine::Kind::too_long, {}};
    }
    if (newline != std::string_view::npos) {
      const std::size_t start = std::exchange(child.m_delivered, newline + 1);
      child.m_searched = newline + 1;
      ++child.m_delivered_lines;
      return {NextLine::Kind::line, bytes.substr(start, newline + 1 - start)};
    }
    child.m_searched = bytes.size();
    if (child.m_pipes.out().ended) {
      // The last bytes without a newline are a line of their own.
      if (child.m_delivered == bytes.size()) return {NextLine::Kind::ended, {}};
      const std::size_t start = std::exchange(child.m_delivered, bytes.size());
      ++child.m_delivered_lines;
      return {NextLine::Kind::line, bytes.substr(start)};
    }
    if (now() >= deadline) return {NextLine::Kind::timed_out, {}};
    child.m_pipes.poll_once(deadline);
  }
}

void drop_undelivered_stdout(PipedChild& child) {
  child.m_pipes.abandon_stdout(child.m_delivered, child.m_delivered_lines);
  child.m_searched = child.m_delivered;
}

WaitOutcome wait_child_until(PipedChild& child, Instant deadline) {
  if (now() >= deadline) return WaitOutcome::still_running();
  TALLYFORGE_ASSERT(child.m_process.has_value(), "live process has a child");
  child.m_process->close_stdin();
  return child.wait_reading(deadline);
}

FinishedOutput finish_child(PipedChild child, bool kill_now) {
  if (kill_now) {
    child.stop();
  } else {
    child.drain_until(now() + k_free_drain);
    if (!child.m_pipes.ended()) child.stop();
  }
  child.drain_until(now() + k_final_drain);
  if (child.m_process) {
    child.m_process->release();
    child.m_process.reset();
  }
  ChildStream& out = child.m_pipes.out();
  return {text_of(std::move(out.bytes)), text_of(std::move(child.m_pipes.err().bytes)),
          std::move(out.stamps)};
}

void write_stdin_and_close(Fd pipe, std::string bytes) {
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t written = ::write(pipe.get(), rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  static_cast<void>(pipe.close());
}

namespace {

constexpr milliseconds k_writer_wait_step{50};

// The owned prompt writer: writes until done, until the reader is gone, or
// until its handle asks it to stop.
void feed_and_close(const std::stop_token& stop, Fd pipe, const std::string& bytes) {
  // A child that exits without reading turns the write into EPIPE; with
  // SIGPIPE blocked here the signal stays pending on this thread and dies
  // with it, whatever the process does with SIGPIPE.
  sigset_t broken_pipe;
  sigemptyset(&broken_pipe);
  sigaddset(&broken_pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &broken_pipe, nullptr);
  const int flags = ::fcntl(pipe.get(), F_GETFL);
  if (flags >= 0) ::fcntl(pipe.get(), F_SETFL, flags | O_NONBLOCK);
  std::string_view rest = bytes;
  while (!rest.empty() && !stop.stop_requested()) {
    const ssize_t written = ::write(pipe.get(), rest.data(), rest.size());
    if (written > 0) {
      rest.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN) break;
    pollfd room{pipe.get(), POLLOUT, 0};
    const timespec step = time_until(now() + k_writer_wait_step);
    if (::ppoll(&room, 1, &step, nullptr) < 0 && errno != EINTR) break;
  }
  static_cast<void>(pipe.close());
}

}  // namespace

std::expected<void, domain::CoreError> PipedChild::feed_stdin(std::string bytes) {
  std::optional<Fd> pipe = take_stdin();
  if (!pipe) return {};
  try {
    m_stdin_writer = std::jthread(
        [](const std::stop_token& stop, Fd writer_pipe, const std::string& prompt) {
          feed_and_close(stop, std::move(writer_pipe), prompt);
        },
        std::move(*pipe), std::move(bytes));
  } catch (const std::system_error& error) {
    // The pipe went with the failed thread's arguments: the child reads end
    // of file.
    return std::unexpected(
        domain::CoreError::thread_start("the thread that writes the prompt to the harness",
                                        domain::SystemError::from_errno(error.code().value())));
  }
  return {};
}

}  // namespace tallyforge::io
