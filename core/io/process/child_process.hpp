// Child processes: the program's one way to run another program.
//
// Offers:
// - Command, the full description of a child (program, arguments, explicit
//   environment, working directory, what its standard streams are);
// - spawn_process, a child with whatever pipes it asked for (ChildProcess),
//   and spawn_piped, a child whose stdout and stderr are read as lines by
//   whoever waits on it (PipedChild) with next_stdout_line, wait_child_until
//   and finish_child;
// - the stop sequence: SIGTERM to the child's process group, up to 100 ms of
//   grace, SIGKILL to the group in every case, then reaping;
// - PipedChild::feed_stdin, the prompt writer: a thread the handle owns and
//   joins when it ends, and write_stdin_and_close, the same write done on
//   the calling thread.
//
// Every child is spawned with posix_spawn in a process group of its own, with
// an empty signal mask and default signal dispositions, descriptors 3 and up
// closed, and its working directory set by the spawn itself. Every descriptor
// is close-on-exec from birth. A handle that is dropped while its child lives
// stops the child with its whole group and reaps it: nothing is left behind.
// While a group is alive it is in the registry of
// core/io/process/signals.hpp, so a second interrupt kills it before the
// program exits.
//
// Leaves out what a harness attempt makes of the output (statuses, texts,
// timing) and where the program and arguments come from.
//
// Failure: spawning returns an OsError: the system's error of the spawn, its
// step "chdir" when the working directory cannot be entered and
// "posix_spawn" otherwise (the program missing or not executable, the
// argument list too long, no process left), or, with no number, "child
// stdout was not piped" / "child stderr was not piped" for a command that
// did not ask for output pipes (refused before anything starts). Starting the
// prompt writer fails with ThreadStart when no thread can be started.
// Errors of signals and waits while stopping are ignored; wait_child_until
// returns the wait's own error.
//
// Thread-safety: a handle belongs to one thread at a time. SpawnHooks may be
// called from several threads at once (one per running attempt) and must be
// thread-safe themselves. Everything else holds no shared state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/domain/errors.hpp"
#include "core/io/process/environment.hpp"
#include "core/io/process/output_pipes.hpp"
#include "core/support/fs.hpp"
#include "core/support/os_error.hpp"

namespace tallyforge::io {

enum class StdinMode : std::uint8_t { null_device, pipe };
enum class OutputMode : std::uint8_t { pipe, null_device };

// A prepared program invocation. A program without "/" is looked up on the
// program's own PATH; a relative program with "/" is taken relative to the
// child's working directory.
struct Command {
  std::string program;
  std::vector<std::string> args;
  Environment environment;
  std::optional<std::string> working_dir;
  StdinMode stdin_mode = StdinMode::null_device;
  OutputMode stdout_mode = OutputMode::pipe;
  OutputMode stderr_mode = OutputMode::pipe;
};

// How a child is stopped: `group` signals its whole process group (whose id
// is the child's pid), `single` the child alone, `kill` sends SIGKILL at once.
enum class StopMode : std::uint8_t { group, single, kill };

// The result of waiting for a child with a deadline. An exited child's raw
// wait status tells its exit code or terminating signal (WIFEXITED and co.).
struct WaitOutcome {
  enum class Kind : std::uint8_t { exited, still_running, failed };
  Kind kind = Kind::still_running;
  int raw_status = 0;      // for exited
  support::OsError error;  // for failed

  static WaitOutcome exited(int raw_status) { return {Kind::exited, raw_status, {}}; }
  static WaitOutcome still_running() { return {Kind::still_running, 0, {}}; }
  static WaitOutcome failed(support::OsError error) { return {Kind::failed, 0, std::move(error)}; }
};

struct ChildSpawner;

// One spawned process and the pipes that were not handed on yet.
//
// Noticing the exit (wait_until) does not reap the child: it stays a zombie
// until the handle ends, so its pid, which is also its group's id, cannot be
// taken by another process while the registry or a stop may still signal it.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Runs release().
  ~ChildProcess();

  pid_t pid() const noexcept { return m_pid; }
  StopMode stop_mode() const noexcept { return m_mode; }
  // The raw wait status, once the exit was noticed.
  std::optional<int> exit_status() const noexcept { return m_exit_status; }
  bool reaped() const noexcept { return m_reaped; }

  // The parent's ends of the pipes, -1 when not held (for SpawnHooks).
  int stdin_fd() const noexcept { return m_stdin.get(); }
  int stdout_fd() const noexcept { return m_stdout.get(); }
  int stderr_fd() const noexcept { return m_stderr.get(); }

  std::optional<support::Fd> take_stdin();
  std::optional<support::Fd> take_stdout();
  std::optional<support::Fd> take_stderr();
  void close_stdin() noexcept;

  // Waits until the child exits or `deadline` passes (Instant::max() waits
  // without limit). Interrupted waits are resumed.
  WaitOutcome wait_until(Instant deadline);
  // Notices an exit without waiting: still_running while the child runs.
  WaitOutcome check_exit();
  // The pidfd of the child, -1 without one (old kernels) or once reaped.
  int pidfd() const noexcept { return m_pidfd.get(); }

  // The stop sequence of the handle's mode, then reaping. Signal and wait
  // errors are ignored. Does nothing for a reaped child.
  void stop();
  // The two halves of stop(), for an owner that waits its own way between
  // them: the polite signal (true when a grace period should follow), then
  // the SIGKILL sweep and reaping.
  bool ask_to_stop();
  void force_stop();

  // End of the handle: a child that was not reaped is stopped (with its
  // group, also when it already exited, so nothing it left in its group
  // survives) and reaped; every descriptor is closed.
  void release() noexcept;

  // Blocks until the child exits and reaps it, without signalling it.
  void reap() noexcept;

  // The child no longer belongs to the run: the second-interrupt kill skips
  // its group. Its owner still stops or reaps it.
  void leave_registry() noexcept;

 private:
  friend struct ChildSpawner;
  ChildProcess() = default;

  pid_t m_pid = -1;
  StopMode m_mode = StopMode::group;
  bool m_registered = false;
  bool m_reaped = true;
  std::optional<int> m_exit_status;
  support::Fd m_pidfd;
  support::Fd m_stdin;
  support::Fd m_stdout;
  support::Fd m_stderr;
};

// Optional observer of every spawn of a run. The program itself supplies
// none; an embedding caller may rewrite a command before it starts and look at
// the child right after.
class SpawnHooks {
 public:
  virtual ~SpawnHooks() = default;
  virtual void before_spawn(Command& command) = 0;
  virtual void after_spawn(const ChildProcess& child) = 0;
};

// Spawns `command` with the pipes it asks for. `hooks` may be null.
std::expected<ChildProcess, support::OsError> spawn_process(Command command, SpawnHooks* hooks);

struct FinishedOutput {
  std::string stdout_text;  // invalid UTF-8 replaced by U+FFFD
  std::string stderr_text;
  // When stdout's lines arrived, in ms since the spawn's stamp origin.
  std::vector<domain::LineStamp> stdout_stamps;
};

struct NextLine {
  // too_long: the next line, complete or not, is longer than the limit the
  // caller gave; it is not handed out.
  enum class Kind : std::uint8_t { line, timed_out, ended, too_long };
  Kind kind = Kind::ended;
  // For line: the bytes as received, a view into the child's buffer that
  // stays valid until the next call on the child.
  std::string_view bytes;
};

// A child whose stdout and stderr are read line by line while its owner waits
// on it (for a line, for its exit, or for the end of its output). Dropping it
// before finish_child stops the child like finish_child with kill_now,
// collecting nothing.
class PipedChild {
 public:
  PipedChild(PipedChild&&) noexcept = default;
  PipedChild& operator=(PipedChild&&) = delete;
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  ~PipedChild();

  pid_t pid() const noexcept { return m_pid; }
  StopMode stop_mode() const noexcept { return m_mode; }
  // The child's stdin pipe, when the command asked for one and nobody took it.
  std::optional<support::Fd> take_stdin();
  // Writes `bytes` to the child's stdin pipe on a thread of the handle's own,
  // then closes the pipe; the writer stops early when the child stops
  // reading, and the handle's end waits for it. Does nothing without a stdin
  // pipe. ThreadStart when the thread cannot start (the pipe is closed then).
  std::expected<void, domain::CoreError> feed_stdin(std::string bytes);

 private:
  friend std::expected<PipedChild, support::OsError> spawn_piped(Command command, SpawnHooks* hooks,
                                                                 Instant stamp_origin);
  friend NextLine next_stdout_line(PipedChild& child, Instant deadline, std::size_t line_limit);
  friend void drop_undelivered_stdout(PipedChild& child);
  friend WaitOutcome wait_child_until(PipedChild& child, Instant deadline);
  friend FinishedOutput finish_child(PipedChild child, bool kill_now);
  PipedChild(OutputPipes pipes, ChildProcess process);
  void drain_until(Instant end);
  WaitOutcome wait_reading(Instant deadline);
  void stop();

  OutputPipes m_pipes;
  std::size_t m_delivered = 0;  // stdout bytes next_stdout_line handed out
  std::size_t m_delivered_lines = 0;
  std::size_t m_searched = 0;  // stdout bytes searched for the next newline
  StopMode m_mode = StopMode::group;
  pid_t m_pid = -1;
  // Joined after the child is stopped, when its writes fail at once.
  std::jthread m_stdin_writer;
  // Declared last so it is destroyed (the child stopped) first.
  std::optional<ChildProcess> m_process;
};

// Spawns `command`, whose stdout and stderr must be pipes. Stdout's lines
// are stamped in milliseconds since `stamp_origin`.
std::expected<PipedChild, support::OsError> spawn_piped(
    Command command, SpawnHooks* hooks, Instant stamp_origin = std::chrono::steady_clock::now());

// The next stdout line (bytes as received), waiting at most until `deadline`.
// A line longer than `line_limit` bytes (its newline included) is not read
// to its end: too_long as soon as that many bytes of it are in, so a child
// that prints one endless line costs about the limit in memory, not more.
NextLine next_stdout_line(PipedChild& child, Instant deadline,
                          std::size_t line_limit = std::numeric_limits<std::size_t>::max());

// Stops reading stdout and forgets everything after the lines handed out,
// so a line given up as too long stays out of the finished output.
void drop_undelivered_stdout(PipedChild& child);

// Waits for the child's exit until `deadline`, reading its output meanwhile.
// A deadline already past answers still_running at once without touching the
// child; otherwise the child's stdin pipe is closed first, so a child reading
// to the end of its input can finish.
WaitOutcome wait_child_until(PipedChild& child, Instant deadline);

// Ends the handle and returns everything it printed. With `kill_now` the
// child is stopped at once; without, its output is drained for up to 100 ms
// and the child is stopped only when its output has not ended by then. Then
// up to 250 ms more output is read. The child is always reaped and its group
// swept with SIGKILL before this returns.
FinishedOutput finish_child(PipedChild child, bool kill_now);

// Writes every byte to `pipe` on the calling thread (resuming after
// interruptions and short writes, stopping at any other error), then closes
// the pipe in every case. Errors are ignored: a child that exits without
// reading makes the write fail quietly.
void write_stdin_and_close(support::Fd pipe, std::string bytes);

}  // namespace tallyforge::io
