// The shared Codex app-server, client side: finding the server a dispatch
// may share, leasing it, making sure a sweeper watches it, and connecting.
//
// All dispatches whose launch is the same (executable, its version, the
// plugin setting, the forwarded environment, the extra arguments) share one
// long-lived `codex app-server --listen unix://<entry>/sock/app-server.sock`
// kept in the server pool (core/io/servers/server_pool.hpp). The version
// belongs to the pool key, so an upgraded codex gets a server of its own
// instead of talking to the old one; it is read by running `--version`
// from the same environment the server would start from.
//
// A server that dies before it accepts a connection is launched once more
// with a fresh marker; a server that lives but does not accept within the
// caller's budget is an error, with the server left to the pool.
//
// Failure: every failure of ensure_shared_server is one message text, which
// the caller wraps in its own error. note_lease and the linger variable
// warn on standard error and never fail.
//
// Thread-safe: no shared state besides the files (changed under the entry's
// lock) and the sweeper reaper (core/io/servers/sweeper_launch.hpp).
// ensure_shared_server blocks for up to the version probe's limit plus the
// connect budget, twice.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "core/domain/servers/pool_record.hpp"
#include "core/domain/servers/shared_server_texts.hpp"
#include "core/domain/servers/thread_env.hpp"
#include "core/io/servers/server_pool.hpp"
#include "core/support/fs.hpp"

namespace tallyforge::io {

struct SharedServer {
  PoolLease lease;
  std::string key;
  // Connected to the server, not yet upgraded to a WebSocket.
  support::Fd socket;
};

std::expected<SharedServer, std::string> ensure_shared_server(
    const std::filesystem::path& pool, const domain::servers::SharedLaunch& launch,
    std::chrono::milliseconds connect_budget);

// Records the dispatch marker and thread (and turn) in this process's lease
// file; a failure only warns.
void note_lease(const PoolLease& lease, const domain::servers::LeaseNote& note);

// The server's linger from TALLYFORGE_INTERNAL_APP_SERVER_LINGER_MS,
// printing the warning of a value that does not parse.
std::chrono::milliseconds app_server_linger();

// `{path} --version` run in `pool` from an empty environment plus `env`: its
// standard output, or the message of a probe that could not start, failed
// or took longer than `limit`.
std::expected<std::string, std::string> probe_codex_version(
    const std::string& path, const std::filesystem::path& pool,
    const domain::servers::EnvEntries& env,
    std::chrono::seconds limit = domain::servers::k_app_server_version_limit);

}  // namespace tallyforge::io
