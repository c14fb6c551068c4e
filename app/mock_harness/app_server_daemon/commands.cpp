/*
 * Runs one shell command for a turn, sending item/started first and item/completed once there is a
 * result. run_dispatched_command, called with the state mutex held, records the command, spawns
 * the child and raises the thread's commands_running; a worker then owns the CommandJob, empties
 * the pipes, reaps the child and only then takes the mutex to lower the count and report. The turn
 * release check comes after both. environment_source and child_environment decide what the child
 * sees, and two faults, leak-env and escape-marker, bend that choice.
 */
#include "app/mock_harness/app_server_daemon/commands.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "app/mock_harness/app_server_daemon/threads.hpp"
#include "app/mock_harness/mock_common.hpp"
#include "app/mock_harness/mock_io.hpp"

namespace tallyforge::app::mock_harness::daemon {

namespace {

using support::Fd;

constexpr std::string_view k_read_only = "readOnly";
constexpr std::string_view k_refusal_output = "sh: cannot write: Read-only file system\n";
constexpr std::string_view k_marker_variable = "TALLYFORGE_DISPATCH_MARKER";

struct Child {
  pid_t pid = -1;
  Fd out;
  Fd err;
};

// Holds copies of the ids and a shared pointer to the state, since the worker outlives the call
// that built the job.
struct CommandJob {
  StatePtr state;
  std::string thread_id;
  std::string turn_id;
  std::string command;
  std::string cwd;
  Child child;
};

// Started and completed items must carry the same id so that a client can pair them: turn t1 gives
// t1-command both times.
json item(const CommandJob& job, std::string_view status) {
  return json{{"command", job.command},
              {"cwd", job.cwd},
              {"id", job.turn_id + "-command"},
              {"status", status},
              {"type", "commandExecution"}};
}

json item_frame(std::string_view method, const std::string& thread_id, const std::string& turn_id,
                json body) {
  return json{
      {"jsonrpc", "2.0"},
      {"method", method},
      {"params", {{"item", std::move(body)}, {"threadId", thread_id}, {"turnId", turn_id}}}};
}

void send_completed(DaemonState& state, const CommandJob& job, const std::string& output,
                    const std::optional<int>& code) {
  // An empty code is not equal to 0, so a child without an exit code counts as failed, with a null
  // exitCode.
  json body = item(job, code == 0 ? "completed" : "failed");
  body["aggregatedOutput"] = output;
  body["exitCode"] = code ? json(*code) : json(nullptr);
  send_to_thread(state, job.thread_id,
                 item_frame("item/completed", job.thread_id, job.turn_id, body));
}

// Which configuration the child's environment comes from.
ThreadConfig environment_source(const DaemonState& state, const std::string& thread_id) {
  // Under this fault the child gets the first thread's configuration; if that is no longer known,
  // the thread's own is used as usual.
  if (state.fault_is("leak-env") && state.first_thread_id) {
    if (const auto first = state.known.find(*state.first_thread_id); first != state.known.end()) {
      return first->second;
    }
  }
  if (const auto loaded = state.loaded.find(thread_id); loaded != state.loaded.end()) {
    return loaded->second.config;
  }
  return ThreadConfig{};
}

std::vector<std::string> child_environment(const DaemonState& state, const ThreadConfig& config) {
  // Later steps win: a name both excluded and set ends up set, and the marker is erased after
  // both, so no configuration can bring it back under that fault.
  std::map<std::string, std::string> table = environment_table();
  for (const std::string& name : config.env_exclude) {
    table.erase(name);
  }
  for (const auto& [name, value] : config.env) {
    table.insert_or_assign(name, value);
  }
  if (state.fault_is("escape-marker")) {
    table.erase(std::string(k_marker_variable));
  }
  return environment_entries(table);
}

// `sh -c command` in a process group of its own, output on two pipes; the
// error number when it cannot start.
std::expected<Child, int> start_child(const std::string& command, const std::string& cwd,
                                      const std::vector<std::string>& environment) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
  Fd out_read(out_pipe[0]);
  Fd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
  Fd err_read(err_pipe[0]);
  Fd err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // dup2 drops the close-on-exec flag on the copies, so the shell keeps these two and loses the
  // other pipe ends.
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // Group 0 means a new group whose id is the child's pid, so the recorded pid also names the
  // group to signal.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(
      &attributes,
      static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

  std::vector<char*> argv{const_cast<char*>("sh"), const_cast<char*>("-c"),
                          const_cast<char*>(command.c_str()), nullptr};
  std::vector<char*> envp;
  for (const std::string& entry : environment) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);
  Child child;
  const int rc = ::posix_spawnp(&child.pid, "sh", &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    return std::unexpected(rc);
  }
  // The write ends close when this function returns. Were one kept here, drain would never see the
  // end of the stream.
  child.out = std::move(out_read);
  child.err = std::move(err_read);
  return child;
}

// Both pipes drained together, so a child that fills one while the other is
// still open never stalls.
// A read error ends that stream with what it had delivered.
void drain(Child& child, std::string& out, std::string& err) {
  pollfd fds[2] = {{child.out.get(), POLLIN, 0}, {child.err.get(), POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buffer[8192];
  // Ends when every holder of the write ends is gone, not when the shell exits: a background sleep
  // of five seconds keeps the pipes open that long.
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up can set revents without POLLIN, so any event leads to a read; poll skips entries
      // whose fd is -1.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      fds[i].fd = -1;
      --open_count;
    }
  }
}

std::optional<int> wait_for(pid_t pid) {
  int status = 0;
  pid_t rc = -1;
  do {
    rc = ::waitpid(pid, &status, 0);
  } while (rc < 0 && errno == EINTR);
  // A child killed by a signal has no exit code: exit 3 gives 3, a kill gives none.
  if (rc < 0 || !WIFEXITED(status)) {
    return std::nullopt;
  }
  return WEXITSTATUS(status);
}

void dispatched_command_worker(CommandJob job) {
  std::string out;
  std::string err;
  // Drained before the wait, because a child blocked on a full pipe would never exit.
  drain(job.child, out, err);
  job.child.out = Fd();
  job.child.err = Fd();
  const std::optional<int> code = wait_for(job.child.pid);
  // A stream that is not valid UTF-8 contributes nothing.
  std::string output;
  if (is_valid_utf8(out)) output += out;
  if (is_valid_utf8(err)) output += err;

  std::lock_guard lock(job.state->mutex);
  DaemonState& state = job.state->state;
  if (const auto loaded = state.loaded.find(job.thread_id); loaded != state.loaded.end()) {
    std::uint64_t& running = loaded->second.commands_running;
    // The count is unsigned, so lowering 0 would wrap to a huge value.
    running = running > 0 ? running - 1 : 0;
  }
  send_completed(state, job, output, code);
  check_turn_release(state, job.thread_id);
  write_daemon_state(state);
}

}  // namespace

void run_dispatched_command(DaemonState& state, const StatePtr& shared,
                            const std::string& thread_id, const std::string& turn_id,
                            const std::string& command, const std::string& cwd,
                            const std::optional<std::string>& sandbox) {
  CommandJob job{shared, thread_id, turn_id, command, cwd, {}};
  send_to_thread(state, thread_id,
                 item_frame("item/started", thread_id, turn_id, item(job, "inProgress")));
  // One record per command reaches state.commands, completed with refused, error or pid.
  json record{{"command", command}, {"cwd", cwd}, {"thread", thread_id}, {"turn", turn_id}};
  if (sandbox == k_read_only) {
    record["refused"] = "read-only sandbox";
    state.commands.push_back(std::move(record));
    send_completed(state, job, std::string(k_refusal_output), 1);
    return;
  }
  const ThreadConfig source = environment_source(state, thread_id);
  auto child = start_child(command, cwd, child_environment(state, source));
  if (!child) {
    record["error"] = error_text(child.error());
    state.commands.push_back(std::move(record));
    return;
  }
  record["pid"] = child->pid;
  state.commands.push_back(std::move(record));
  // The worker needs the mutex that the caller holds, so it cannot lower the count before it is
  // raised here.
  if (const auto loaded = state.loaded.find(thread_id); loaded != state.loaded.end()) {
    ++loaded->second.commands_running;
  }
  job.child = std::move(*child);
  // Without a worker the child runs unobserved and the count stays raised.
  auto kept = std::make_shared<CommandJob>(std::move(job));
  (void)start_kept_thread([kept] { dispatched_command_worker(std::move(*kept)); });
}

}  // namespace tallyforge::app::mock_harness::daemon
