// Why posix_spawn with POSIX_SPAWN_SETSID: the new session must exist
// before the program runs, and posix_spawn does that in the child without
// any code of ours running between fork and exec. The same spawn closes
// every descriptor from 3 up in the child (addclosefrom_np), which is the
// "nothing leaks into the server" guarantee a close_range(CLOEXEC) loop in a
// forked child would give, without the fork.
#include "core/io/servers/pooled_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

std::mutex g_spawned_mutex;
std::vector<pid_t> g_spawned;  // guarded by g_spawned_mutex

std::expected<void, OsError> spawn_step(int error, const char* what) {
  if (error != 0) return std::unexpected(OsError{error, what});
  return {};
}

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&m_actions); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&m_actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &m_actions; }

 private:
  posix_spawn_file_actions_t m_actions;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&m_attributes); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&m_attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &m_attributes; }

 private:
  posix_spawnattr_t m_attributes;
};

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

std::expected<pid_t, OsError> start_detached(const std::filesystem::path& entry,
                                             const ServerLaunch& launch) {
  FileActions actions;
  for (const int target : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    const int flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
    TRY(spawn_step(::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", flags, 0),
                   "posix_spawn_file_actions_addopen"));
  }
  TRY(spawn_step(::posix_spawn_file_actions_addchdir_np(actions.get(), entry.c_str()),
                 "posix_spawn_file_actions_addchdir_np"));
  TRY(spawn_step(::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3),
                 "posix_spawn_file_actions_addclosefrom_np"));

  SpawnAttributes attributes;
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t all;
  sigfillset(&all);
  TRY(spawn_step(
      ::posix_spawnattr_setflags(
          attributes.get(), POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
      "posix_spawnattr_setflags"));
  TRY(spawn_step(::posix_spawnattr_setsigmask(attributes.get(), &empty),
                 "posix_spawnattr_setsigmask"));
  TRY(spawn_step(::posix_spawnattr_setsigdefault(attributes.get(), &all),
                 "posix_spawnattr_setsigdefault"));

  Environment environment = launch.clear_env ? Environment() : Environment::inherit();
  for (const auto& [name, value] : launch.env) environment.set(name, value);
  std::vector<std::string> argv_texts = launch.argv.items();
  std::vector<std::string> env_texts = environment.entries();
  std::vector<char*> argv = c_strings(argv_texts);
  std::vector<char*> envp = c_strings(env_texts);

  pid_t pid = 0;
  const bool has_slash = argv_texts.front().find('/') != std::string::npos;
  const int error = has_slash ? ::posix_spawn(&pid, argv[0], actions.get(), attributes.get(),
                                              argv.data(), envp.data())
                              : ::posix_spawnp(&pid, argv[0], actions.get(), attributes.get(),
                                               argv.data(), envp.data());
  if (error != 0) return std::unexpected(OsError{error, "posix_spawn"});
  return pid;
}

// Ends a server that will get no record: its whole group, at once, reaped
// here so it leaves no zombie either.
void kill_unrecorded(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::uint64_t whole_millis(std::chrono::milliseconds linger) {
  const auto count = linger.count();
  if (count <= 0) return 0;
  return static_cast<std::uint64_t>(count);
}

}  // namespace

std::optional<ProcessIdentity> identity_from_stat(std::string_view stat) {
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
  if (pid <= 0) return std::unexpected(OsError{0, "0 is not a process id"});
  auto identity = read_identity(pid);
  if (!identity) {
    kill_unrecorded(pid);
    return std::unexpected(
        OsError{0, "could not read the identity of spawned server pid " + std::to_string(pid)});
  }
  {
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
  std::erase_if(g_spawned, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; });
}

bool wait_spawned_server(pid_t pid) {
  {
    const std::lock_guard lock(g_spawned_mutex);
    const auto found = std::ranges::find(g_spawned, pid);
    if (found == g_spawned.end()) return false;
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
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace tallyforge::io
