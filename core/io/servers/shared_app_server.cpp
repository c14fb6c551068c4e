// ensure_shared_server is a short story: find and probe the executable (the
// version is part of the pool key), lease the entry's server (which starts
// one when none matches), make sure a sweeper watches the entry, and poll
// the socket until the server accepts. Only the last step can reveal that
// the server died on its way up; that is worth one more launch with a fresh
// marker, since a crash at start-up is often a one-off (a port, a lock, a
// catalog fetch), and not worth more.
#include "core/io/servers/shared_app_server.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/domain/servers/pool_key.hpp"
#include "core/domain/servers/server_address.hpp"
#include "core/domain/servers/server_launch.hpp"
#include "core/io/harness/executables.hpp"
#include "core/io/private_dir.hpp"
#include "core/io/process/child_process.hpp"
#include "core/io/servers/pool_files.hpp"
#include "core/io/servers/pooled_process.hpp"
#include "core/io/servers/socket_path.hpp"
#include "core/io/servers/sweeper_launch.hpp"
#include "core/io/servers/thread_launch.hpp"
#include "core/io/state_dir.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::io {

namespace fs = std::filesystem;
namespace text = domain::servers::shared_server_text;
using domain::servers::EnvEntries;
using domain::servers::SharedLaunch;
using support::OsError;

namespace {

constexpr std::string_view k_socket_dir_name = "sock";
constexpr std::string_view k_socket_name = "app-server.sock";

std::string errno_text(int code) {
  return support::error_text(code) + " (os error " + std::to_string(code) + ")";
}

std::expected<std::string, std::string> locate_executable(const std::string& program) {
  const auto found = find_executable(program);
  if (!found) {
    return std::unexpected(text::executable_not_found(
        program, program.find('/') != std::string::npos
                     ? "no executable file at that path"
                     : "no executable file of that name on the search path"));
  }
  std::error_code error;
  fs::path path = fs::canonical(*found, error);
  if (error) path = *found;
  std::string path_text = path.string();
  if (!support::is_valid_utf8(path_text)) {
    return std::unexpected(text::executable_not_utf8(program));
  }
  return path_text;
}

// A system error as "message (os error N)"; a refusal as its own text.
std::string pool_error_text(const OsError& error) {
  return error.code == 0 ? error.what : errno_text(error.code);
}

// The pool directory: created 0700 when missing, refused when someone else
// could write to it, and reached through a checked state root when it lies
// in one.
std::expected<PrivateDir, std::string> prepare_pool(const fs::path& pool) {
  if (auto parent = open_state_directory(pool.parent_path()); !parent) {
    return std::unexpected(pool_error_text(parent.error()));
  }
  auto dir = PrivateDir::make_root(pool, k_pool_role);
  if (!dir) return std::unexpected(pool_error_text(dir.error()));
  return std::move(*dir);
}

// The socket directory is 0700 even when it existed: the socket accepts
// prompts from anyone who can reach it. Something other than a directory
// of ours at its name is removed, never followed or changed.
std::expected<void, std::string> prepare_socket_directory(const PrivateDir& pool,
                                                          const std::string& key) {
  auto entry = pool.make_subdir(key);
  if (!entry) return std::unexpected(pool_error_text(entry.error()));
  if (auto sock = entry->make_subdir(k_socket_dir_name); !sock) {
    return std::unexpected(pool_error_text(sock.error()));
  }
  return {};
}

std::expected<support::Fd, std::string> connect_unix(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) {
    return std::unexpected("the socket path is longer than the " +
                           std::to_string(sizeof address.sun_path - 1) +
                           " bytes a unix socket address holds");
  }
  std::memcpy(address.sun_path, text.data(), text.size());
  support::Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return std::unexpected(errno_text(errno));
  int result;
  do {
    result = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return std::unexpected(errno_text(errno));
  return socket;
}

// The leased server is gone, or its pid now belongs to another process.
bool server_exited(const domain::servers::ServerRecord& record) {
  const auto pid = static_cast<pid_t>(record.pid);
  if (::kill(pid, 0) != 0) return true;
  const auto identity = process_identity(pid);
  return !identity || *identity != record.identity;
}

enum class ConnectEnd { connected, exited, timed_out };

struct ConnectResult {
  ConnectEnd end = ConnectEnd::timed_out;
  support::Fd socket;
  std::string error;
};

ConnectResult connect_until(const PoolLease& lease, const fs::path& socket_path,
                            std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  ConnectResult result;
  while (true) {
    auto socket = connect_unix(resolve_symlink(socket_path));
    if (socket) {
      result.end = ConnectEnd::connected;
      result.socket = std::move(*socket);
      return result;
    }
    result.error = std::move(socket.error());
    reap_spawned_servers();
    if (server_exited(lease.server())) {
      result.end = ConnectEnd::exited;
      return result;
    }
    if (std::chrono::steady_clock::now() >= deadline) return result;
    std::this_thread::sleep_for(domain::servers::k_app_server_connect_poll);
  }
}

}  // namespace

std::chrono::milliseconds app_server_linger() {
  const char* raw = std::getenv(std::string(domain::servers::k_linger_variable).c_str());
  std::optional<std::string_view> value;
  if (raw != nullptr && support::is_valid_utf8(raw)) value = raw;
  auto setting = domain::servers::read_linger_setting(value);
  if (setting.warning) (void)support::write_all(STDERR_FILENO, *setting.warning + "\n");
  return setting.linger;
}

std::expected<std::string, std::string> probe_codex_version(const std::string& path,
                                                            const fs::path& pool,
                                                            const EnvEntries& env,
                                                            std::chrono::seconds limit) {
  Command command;
  command.program = path;
  command.args = {"--version"};
  for (const auto& [name, value] : env) command.environment.set(name, value);
  command.working_dir = pool.string();
  auto child = spawn_piped(std::move(command), nullptr);
  if (!child) return std::unexpected(text::probe_not_started(path, child.error().text()));

  const WaitOutcome outcome = wait_child_until(*child, std::chrono::steady_clock::now() + limit);
  if (outcome.kind != WaitOutcome::Kind::exited) {
    (void)finish_child(std::move(*child), true);
    return std::unexpected(text::probe_timed_out(path, limit.count()));
  }
  FinishedOutput output = finish_child(std::move(*child), false);
  if (!WIFEXITED(outcome.raw_status) || WEXITSTATUS(outcome.raw_status) != 0) {
    return std::unexpected(text::probe_failed(
        path, domain::servers::wait_status_text(outcome.raw_status), output.stderr_text));
  }
  return std::move(output.stdout_text);
}

std::expected<SharedServer, std::string> ensure_shared_server(
    const fs::path& pool, const SharedLaunch& launch, std::chrono::milliseconds connect_budget) {
  auto path = locate_executable(launch.program);
  if (!path) return std::unexpected(std::move(path.error()));
  auto pool_dir = prepare_pool(pool);
  if (!pool_dir) return std::unexpected(text::pool_unprepared(pool.string(), pool_dir.error()));
  auto version = probe_codex_version(*path, pool, launch.server_env);
  if (!version) return std::unexpected(std::move(version.error()));

  std::string key = domain::servers::app_server_launch_key(*path, *version, launch.server_env,
                                                           launch.plugins, launch.args);
  const fs::path entry = pool / key;
  if (auto prepared = prepare_socket_directory(*pool_dir, key); !prepared) {
    return std::unexpected(text::socket_dir_unprepared(prepared.error()));
  }
  const fs::path socket_path = entry / k_socket_dir_name / k_socket_name;
  auto checked = domain::servers::check_absolute_path(socket_path);
  if (!checked) return std::unexpected(text::socket_path_unusable(checked.error()));
  const domain::servers::ServerAddress address =
      domain::servers::UnixSocketAddress{checked->string()};

  std::vector<std::string> arg_template{*path, "app-server"};
  arg_template.insert(arg_template.end(), launch.args.begin(), launch.args.end());
  arg_template.insert(arg_template.end(), {"--listen", "unix://{address}"});

  // Read once: a retry after a crashed start must not warn a second time.
  const std::chrono::milliseconds linger = app_server_linger();
  for (int attempt = 1;; ++attempt) {
    auto server_launch =
        domain::servers::marker_env(arg_template, address, launch.server_env, new_server_marker());
    if (!server_launch) return std::unexpected(text::launch_unplanned(server_launch.error()));
    auto lease = take_lease(pool, key, *server_launch, linger);
    if (!lease) {
      // A launch that never came up leaves no empty entry behind (a server
      // that lives but is slow to accept stays in the pool).
      discard_unused_entry(entry, linger);
      return std::unexpected(text::start_failed(lease.error().text()));
    }
    ensure_sweeper(entry, lease->server().marker);

    ConnectResult connected = connect_until(*lease, socket_path, connect_budget);
    const std::uint32_t pid = lease->server().pid;
    switch (connected.end) {
      case ConnectEnd::connected:
        return SharedServer{std::move(*lease), std::move(key), std::move(connected.socket)};
      case ConnectEnd::timed_out:
        return std::unexpected(text::connect_timed_out(
            pid, socket_path.string(),
            std::chrono::duration_cast<std::chrono::seconds>(connect_budget).count(),
            connected.error));
      case ConnectEnd::exited:
        lease->release();
        if (attempt >= domain::servers::k_app_server_launch_attempts) {
          discard_unused_entry(entry, linger);
          return std::unexpected(
              text::exited_before_accepting(pid, socket_path.string(), connected.error));
        }
        break;
    }
  }
}

void note_lease(const PoolLease& lease, const domain::servers::LeaseNote& note) {
  if (auto written = write_lease_note(lease, note); !written) {
    (void)support::write_all(STDERR_FILENO,
                             text::lease_note_warning(written.error().text()) + "\n");
  }
}

}  // namespace tallyforge::io
