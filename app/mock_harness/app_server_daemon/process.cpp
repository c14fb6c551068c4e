// The daemon's process: start-up in its fixed order, the shim parent and the
// helper child, the parent watchdog of the late-listener fault, and the
// accept loop.
//
// The accept loop never takes the state mutex: it checks each peer's
// credentials, then hands the socket to a connection thread, or, once the
// watchdog has seen its parent go, holds it open unserved so a client sees a
// daemon that accepts but never answers.
#include "app/mock_harness/app_server_daemon/daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>

#include "app/mock_harness/app_server_daemon/binding.hpp"
#include "app/mock_harness/app_server_daemon/connection.hpp"
#include "app/mock_harness/app_server_daemon/state.hpp"
#include "app/mock_harness/mock_common.hpp"
#include "app/mock_harness/mock_io.hpp"
#include "core/support/json/json_write.hpp"

extern char** environ;

namespace tallyforge::app::mock_harness {

namespace {

using daemon::DaemonState;
using daemon::SharedState;
using daemon::StatePtr;
using nlohmann::json;
using support::Fd;

constexpr std::string_view k_unix_scheme = "unix://";
constexpr std::uint64_t k_park_nap_ms = 1000;
constexpr std::uint64_t k_watchdog_poll_ms = 20;
constexpr std::uint64_t k_watchdog_grace_ms = 3000;
constexpr const char* k_own_executable = "/proc/self/exe";

std::atomic<bool> g_late_listener{false};

bool own_executable_exists() { return ::access(k_own_executable, X_OK) == 0; }

// The process environment as a table, with `changes` applied (a value to
// set, or none to remove).
std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> table = environment_table();
  for (const auto& [name, value] : changes) {
    if (value) {
      table.insert_or_assign(name, *value);
    } else {
      table.erase(name);
    }
  }
  return environment_entries(table);
}

// The program itself with `args`; the child's pid, or -1.
pid_t spawn_self(const Args& args, const std::vector<std::string>& environment, bool null_stdin) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (null_stdin) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  std::vector<char*> argv{const_cast<char*>(k_own_executable)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, k_own_executable, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

std::optional<int> wait_child(pid_t pid, bool& signalled) {
  int status = 0;
  pid_t rc = -1;
  do {
    rc = ::waitpid(pid, &status, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return std::nullopt;
  signalled = WIFSIGNALED(status);
  return WIFEXITED(status) ? std::optional(WEXITSTATUS(status)) : std::nullopt;
}

bool late_listener_fault() {
  const auto fault = env_given("CODEX_MOCK_FAULT");
  return fault && *fault == "late-listener";
}

// The daemon as the child of a shim process, which ends with the child's
// status.
[[noreturn]] void run_shim_parent(const Args& args) {
  if (!own_executable_exists()) {
    mock_fatal("no executable");
  }
  std::map<std::string, std::optional<std::string>> changes{{"TALLYFORGE_MOCK_SHIM_CHILD", "1"}};
  if (late_listener_fault()) {
    changes.emplace("TALLYFORGE_APP_SERVER_MARKER", std::nullopt);
  }
  const pid_t child = spawn_self(args, environment_with(changes), false);
  if (child < 0) {
    end_process(1);
  }
  bool signalled = false;
  const auto code = wait_child(child, signalled);
  end_process(code && !signalled ? *code : 1);
}

// The socket path of the first "--listen" followed by a unix:// value.
std::string listen_path(const Args& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--listen") continue;
    if (!args[i + 1].starts_with(k_unix_scheme)) break;
    return args[i + 1].substr(k_unix_scheme.size());
  }
  mock_fatal("--listen must name a unix:// path");
}

void exit_first_marker() {
  const auto marker = env_given("CODEX_MOCK_EXIT_FIRST");
  if (!marker) {
    return;
  }
  const int fd = ::open(marker->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    end_process(1);
  }
}

void start_helper() {
  if (!env_is_set("CODEX_MOCK_HELPER") || !own_executable_exists()) {
    return;
  }
  const pid_t helper =
      spawn_self({}, environment_with({{"TALLYFORGE_MOCK_APP_SERVER_HELPER", "1"}}), true);
  if (helper < 0) {
    return;
  }
  (void)daemon::start_kept_thread([helper] {
    bool signalled = false;
    (void)wait_child(helper, signalled);
  });
}

std::string server_file(const Args& args, std::uint32_t pid) {
  json env = json::object();
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    env[lossy_utf8(text.substr(0, equals))] = lossy_utf8(text.substr(equals + 1));
  }
  return support::to_json_text(json{{"argv", args}, {"env", std::move(env)}, {"pid", pid}});
}

StatePtr build_state() {
  auto shared = std::make_shared<SharedState>();
  DaemonState& state = shared->state;
  if (env_is_set("CODEX_MOCK_DIR")) {
    state.mock_dir = *env_raw("CODEX_MOCK_DIR");
    daemon::create_private_dirs(*state.mock_dir);
  }
  state.pid = static_cast<std::uint32_t>(::getpid());
  state.broadcast = env_is_set("CODEX_MOCK_BROADCAST");
  state.ignore_unsubscribe = env_is_set("CODEX_MOCK_IGNORE_UNSUBSCRIBE");
  state.thread_bytes = daemon::thread_bytes_setting();
  state.fault = env_given("CODEX_MOCK_FAULT").value_or("");
  return shared;
}

void start_parent_watchdog() {
  if (!env_is_set("TALLYFORGE_MOCK_SHIM_CHILD") || !late_listener_fault()) {
    return;
  }
  const pid_t parent = ::getppid();
  (void)daemon::start_kept_thread([parent] {
    while (::getppid() == parent) {
      sleep_ms(k_watchdog_poll_ms);
    }
    g_late_listener.store(true);
    sleep_ms(k_watchdog_grace_ms);
    end_process(0);
  });
}

// Only the daemon's own user may drive it: the socket runs commands with an
// environment the peer sends and writes files the peer names.
bool peer_is_own_user(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
         credentials.uid == ::geteuid();
}

[[noreturn]] void accept_loop(const StatePtr& shared, const Fd& listener) {
  std::vector<Fd> held;
  for (;;) {
    Fd socket(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!socket.valid() || !peer_is_own_user(socket.get())) {
      continue;
    }
    if (g_late_listener.load()) {
      held.push_back(std::move(socket));
      continue;
    }
    auto kept = std::make_shared<Fd>(std::move(socket));
    (void)daemon::start_kept_thread(
        [shared, kept] { daemon::websocket_connection(shared, std::move(*kept)); });
  }
}

}  // namespace

void mock_daemon_main(const Args& args) {
  if (env_is_set("CODEX_MOCK_SHIM") && !env_is_set("TALLYFORGE_MOCK_SHIM_CHILD")) {
    run_shim_parent(args);
  }
  const std::string path = listen_path(args);
  exit_first_marker();
  if (env_given("CODEX_MOCK_FAULT") == "never-listen") {
    daemon::sleep_forever(k_park_nap_ms);
  }
  const Fd listener = daemon::bind_daemon_socket(path);
  // Held, written through, for the life of the process.
  static const std::string ballast(static_cast<std::size_t>(daemon::server_bytes_setting()),
                                   '\x01');
  start_helper();
  if (const auto fetch = env_given("CODEX_MOCK_STARTUP_FETCH")) {
    daemon::startup_fetch(*fetch);
  }
  const StatePtr shared = build_state();
  {
    std::lock_guard lock(shared->mutex);
    daemon::write_daemon_state(shared->state);
  }
  // The server file comes last, and whole: its appearance is what tells a
  // watcher the daemon is up, so it must never be seen half-written.
  if (const auto& dir = shared->state.mock_dir) {
    (void)daemon::publish_private(*dir + "/server-" + std::to_string(shared->state.pid) + ".json",
                                  server_file(args, shared->state.pid));
  }
  start_parent_watchdog();
  accept_loop(shared, listener);
}

}  // namespace tallyforge::app::mock_harness
