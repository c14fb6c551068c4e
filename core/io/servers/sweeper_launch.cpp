// The sweeper starts detached like the pool's servers
// (core/io/process/detached_spawn).
//
// Why a reaper thread rather than a SIGCHLD handler: the program keeps its
// signal handling to flags, and other child-process code waits on its own
// pids; a thread that waits only on the pids it was handed cannot steal
// anybody else's exit status.
#include "core/io/servers/sweeper_launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/domain/servers/pool_record.hpp"
#include "core/domain/servers/shared_server_texts.hpp"
#include "core/io/process/detached_spawn.hpp"
#include "core/io/process/environment.hpp"
#include "core/io/process/self_launch.hpp"
#include "core/io/servers/pool_files.hpp"
#include "core/io/servers/pooled_process.hpp"
#include "core/io/servers/server_pool.hpp"
#include "core/support/fs.hpp"
#include "core/support/os_error.hpp"
#include "core/support/try.hpp"

namespace tallyforge::io {

namespace fs = std::filesystem;
using domain::servers::ServerMarker;
using support::OsError;

namespace {

constexpr std::string_view k_sweeper_log_name = "sweeper.log";
constexpr int k_reaper_fallback_poll_ms = 250;

class ChildReaper {
 public:
  ChildReaper() : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;
  ~ChildReaper() {
    if (!m_thread.joinable()) return;
    m_thread.request_stop();
    wake();
    m_thread.join();
  }

  void adopt(pid_t pid) {
    const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    const std::lock_guard lock(m_mutex);
    m_children.push_back({pid, support::Fd(static_cast<int>(pidfd))});
    if (!m_thread.joinable()) {
      try {
        m_thread = std::jthread([this](const std::stop_token& stop) { run(stop); });
      } catch (const std::system_error&) {
        // No thread: the child is reaped by the next adopt's thread, or
        // becomes init's when this process exits.
        return;
      }
    }
    wake();
  }

 private:
  struct Child {
    pid_t pid;
    support::Fd pidfd;
  };

  void wake() {
    const std::uint64_t one = 1;
    (void)::write(m_wake.get(), &one, sizeof one);
  }

  void run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      std::vector<pollfd> waits{{m_wake.get(), POLLIN, 0}};
      bool every_child_has_pidfd = true;
      {
        const std::lock_guard lock(m_mutex);
        std::erase_if(m_children, [](const Child& child) {
          const pid_t reaped = ::waitpid(child.pid, nullptr, WNOHANG);
          return reaped == child.pid || (reaped < 0 && errno == ECHILD);
        });
        for (const Child& child : m_children) {
          if (child.pidfd.valid()) {
            waits.push_back({child.pidfd.get(), POLLIN, 0});
          } else {
            every_child_has_pidfd = false;
          }
        }
      }
      const int timeout = every_child_has_pidfd ? -1 : k_reaper_fallback_poll_ms;
      if (::poll(waits.data(), waits.size(), timeout) > 0 && (waits.front().revents & POLLIN)) {
        std::uint64_t count = 0;
        (void)::read(m_wake.get(), &count, sizeof count);
      }
    }
  }

  support::Fd m_wake;
  std::mutex m_mutex;
  std::vector<Child> m_children;  // guarded by m_mutex
  std::jthread m_thread;          // declared last: stopped first
};

ChildReaper& reaper() {
  static ChildReaper instance;
  return instance;
}

// The sweeper's standard error: its private log, when it opens.
// A log left wider by an older version is narrowed (open_private_file): it
// holds warnings that name threads and markers.
support::Fd open_sweeper_log(const PrivateDir& entry) {
  if (auto fd = entry.open_private_file(k_sweeper_log_name, O_WRONLY | O_APPEND)) {
    return std::move(*fd);
  }
  return support::Fd();  // the spawn gives it the null device
}

// `log` may be closed: the sweeper's standard error is then the null device.
std::expected<pid_t, OsError> start_sweeper(const fs::path& entry, const support::Fd& log,
                                            const std::optional<ServerMarker>& server) {
  Environment environment = Environment::inherit();
  environment.set(domain::servers::k_sweeper_variable, entry.string());
  if (server) {
    environment.set(domain::servers::k_sweeper_server_variable, server->text());
  } else {
    environment.unset(domain::servers::k_sweeper_server_variable);
  }
  DetachedStart start;
  start.program = "/proc/self/exe";
  start.argv = {running_program_path().value_or("tallyforge")};
  start.env = environment.entries();
  // Not the entry: one taken apart a moment ago would fail the start, and
  // the server just launched would have no sweeper at all; a sweeper that
  // starts refuses the vanished entry and stops that server.
  start.cwd = "/";
  start.stderr_fd = log.get();
  return spawn_detached(start);
}

void warn_sweeper_not_started(const OsError& error) {
  const std::string line =
      domain::servers::shared_server_text::sweeper_start_warning(error.text()) + "\n";
  (void)support::write_all(STDERR_FILENO, line);
}

}  // namespace

void reap_in_background(pid_t pid) { reaper().adopt(pid); }

void ensure_sweeper(const fs::path& entry, const std::optional<ServerMarker>& server) {
  if (!has_self_launch_mark()) return;
  auto lock = lock_pool_entry(entry);
  if (!lock) {
    // The entry was taken apart since the lease (the state directory
    // deleted): no entry records the server, so nothing would ever stop it
    // but a sweeper started for it, which finds no entry and does.
    if (!server) return;
    if (auto pid = start_sweeper(entry, support::Fd(), server)) {
      reap_in_background(*pid);
    } else {
      warn_sweeper_not_started(pid.error());
    }
    return;
  }
  const PrivateDir& dir = lock->entry();
  const auto holder = read_sweeper_record(dir);
  const bool watched = holder && holder_alive(*holder);
  const auto record = read_server_record(dir);
  const bool recorded = !server || (record && record->marker == server);
  if (watched && recorded) return;
  // Unrecorded, the server was left behind by an entry made anew since the
  // lease: a sweeper started for it stops it, and leaves the entry to the
  // sweeper that watches it already.
  auto pid = start_sweeper(entry, open_sweeper_log(dir), server);
  if (!pid) {
    warn_sweeper_not_started(pid.error());
    return;
  }
  if (auto identity = process_identity(*pid); identity && !watched) {
    (void)dir.write_record(k_sweeper_record_name,
                           domain::servers::lease_holder_json(
                               {static_cast<std::uint32_t>(*pid), std::move(*identity)}));
  }
  reap_in_background(*pid);
}

}  // namespace tallyforge::io
