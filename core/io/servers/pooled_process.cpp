// Servers start detached (core/io/process/detached_spawn): a session of
// their own, only descriptors 0 to 2, nothing of ours between fork and exec.
#include "core/io/servers/pooled_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/io/process/detached_spawn.hpp"
#include "core/io/process/environment.hpp"
#include "core/io/servers/pool_files.hpp"
#include "core/support/fs.hpp"
#include "core/support/text/utf8.hpp"
#include "core/support/try.hpp"

namespace tallyforge::io {

using domain::servers::LeaseHolder;
using domain::servers::ProcessIdentity;
using domain::servers::ServerLaunch;
using domain::servers::ServerRecord;
using support::OsError;

namespace {

// Field 22 is the 20th word after the ")" that closes field 2.
constexpr int k_start_time_word = 20;

// A listed pid is a child not yet waited for here, so the kernel cannot give its number to another
// process. Code that collects a child must also take its pid off the list, or a later wait could
// match a recycled number.
std::mutex g_spawned_mutex;
std::vector<pid_t> g_spawned;  // guarded by g_spawned_mutex

std::expected<pid_t, OsError> start_detached(const std::filesystem::path& entry,
                                             const ServerLaunch& launch) {
  Environment environment = launch.clear_env ? Environment() : Environment::inherit();
  for (const auto& [name, value] : launch.env) environment.set(name, value);
  // Unset runs after set, so a name found in both lists ends up absent from the server's
  // environment.
  for (const std::string& name : launch.unset_env) environment.unset(name);
  DetachedStart start;
  start.argv = launch.argv.items();
  // front() needs at least one item, so the launch's argv must not be empty.
  start.program = start.argv.front();
  start.env = environment.entries();
  start.cwd = entry;
  return spawn_detached(start);
}

// Ends a server that will get no record: its whole group, at once, reaped
// here so it leaves no zombie either.
void kill_unrecorded(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  // A signal can interrupt the wait before the child is collected, so only EINTR repeats it; any
  // other error ends the loop.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Clamps before the cast: -1 ms would otherwise become 18446744073709551615.
std::uint64_t whole_millis(std::chrono::milliseconds linger) {
  const auto count = linger.count();
  if (count <= 0) return 0;
  return static_cast<std::uint64_t>(count);
}

}  // namespace

std::optional<ProcessIdentity> identity_from_stat(std::string_view stat) {
  // In "7 (a) b) S 1 ..." the last ")" ends the name, so the first word read is "S", field 3, and
  // the 20th is field 22. A text with fewer words gives no identity.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream words{std::string(stat.substr(close + 1))};
  std::string word;
  for (int i = 0; i < k_start_time_word; ++i) {
    if (!(words >> word)) return std::nullopt;
  }
  auto identity = ProcessIdentity::make(std::move(word));
  if (!identity) return std::nullopt;
  return std::move(*identity);
}

std::optional<ProcessIdentity> process_identity(pid_t pid) {
  auto text = support::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text || !support::is_valid_utf8(*text)) return std::nullopt;
  return identity_from_stat(*text);
}

bool holder_alive(const LeaseHolder& holder) {
  // A pid above 2147483647 would turn negative in the cast, and kill() takes a negative number as
  // a process group.
  if (holder.pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  const auto pid = static_cast<pid_t>(holder.pid);
  if (::kill(pid, 0) != 0) return false;
  const auto identity = process_identity(pid);
  return identity && *identity == holder.identity;
}

std::expected<ServerRecord, OsError> spawn_server(const std::filesystem::path& entry,
                                                  const ServerLaunch& launch,
                                                  std::chrono::milliseconds linger,
                                                  const IdentityReader& read_identity) {
  TRY_ASSIGN(const pid_t pid, start_detached(entry, launch));
  // Must come before kill_unrecorded: kill() with 0 signals the caller's own process group.
  if (pid <= 0) return std::unexpected(OsError{0, "0 is not a process id"});
  auto identity = read_identity(pid);
  if (!identity) {
    kill_unrecorded(pid);
    return std::unexpected(
        OsError{0, "could not read the identity of spawned server pid " + std::to_string(pid)});
  }
  {
    // Listed only once the identity is known, since kill_unrecorded does its own wait, and before
    // the record is written, so that a failed write still leaves the child to be reaped.
    const std::lock_guard lock(g_spawned_mutex);
    g_spawned.push_back(pid);
  }
  ServerRecord record{static_cast<std::uint32_t>(pid),
                      std::move(*identity),
                      launch.argv,
                      launch.address,
                      std::nullopt,
                      std::nullopt,
                      launch.marker,
                      launch.marker ? std::optional(whole_millis(linger)) : std::nullopt};
  TRY(write_server_record(entry, record));
  return record;
}

void reap_spawned_servers() {
  const std::lock_guard lock(g_spawned_mutex);
  // With WNOHANG, waitpid returns 0 for a child still running, which stays listed, so the lock is
  // held only briefly.
  std::erase_if(g_spawned, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; });
}

bool wait_spawned_server(pid_t pid) {
  {
    const std::lock_guard lock(g_spawned_mutex);
    const auto found = std::ranges::find(g_spawned, pid);
    if (found == g_spawned.end()) return false;
    // Erased before the blocking wait, so the mutex is free meanwhile and no other thread waits
    // for the same pid through the list.
    g_spawned.erase(found);
  }
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return true;
}

bool wait_spawned_server_for(pid_t pid, std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      // Locked afresh each round and released before the sleep. If another thread reaps the pid in
      // between, the next search misses it and the result is false.
      const std::lock_guard lock(g_spawned_mutex);
      const auto found = std::ranges::find(g_spawned, pid);
      if (found == g_spawned.end()) return false;
      const pid_t waited = ::waitpid(pid, nullptr, WNOHANG);
      // ECHILD: reaped already, by a wait that bypassed the list.
      if (waited == pid || (waited < 0 && errno == ECHILD)) {
        g_spawned.erase(found);
        return true;
      }
    }
    // Checked after the attempt, so even a zero limit polls once. A limit of 12 ms polls at about
    // 0, 5, 10 and 15 ms, then gives up.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace tallyforge::io
