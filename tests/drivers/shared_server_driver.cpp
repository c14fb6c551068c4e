// A stand-in for a tallyforge process that dispatches to the shared Codex
// app-server, for the process-level tests of the pool, the sweeper and
// ensure_shared_server.
//
// It enters the way the program does: the sweeper check comes first, so
// when this driver starts a sweeper (itself again, through /proc/self/exe)
// that copy sweeps. A test binary cannot stand in for it, because
// /proc/self/exe would be the test runner.
//
//   shared_server_driver CODEX [BUDGET_MS]
//
// Leases the shared server of CODEX (this process's forwardable environment
// goes to the server), upgrades the connection and initializes it,
// prints one JSON line ({"key", "pid", "spawned", "lease", "user_agent"},
// or {"error"}), then holds the lease until standard input ends and exits 0
// (1 after an error).
//
// SHARED_DRIVER_SWEEPER_GATE=<path> holds a sweeper copy back until <path>
// exists (within a patience), so a test can start a sweeper as late as a
// loaded machine may: after the entry it was started for changed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/io/servers/app_server_connection.hpp"
#include "core/io/servers/server_pool.hpp"
#include "core/io/servers/server_sweeper.hpp"
#include "core/io/servers/shared_app_server.hpp"
#include "core/io/servers/thread_launch.hpp"
#include "core/io/servers/websocket_client.hpp"
#include "tests/patience.hpp"

namespace {

using nlohmann::json;
namespace io = tallyforge::io;

int driver_fail(const std::string& message) {
  std::cout << json{{"error", message}}.dump() << std::endl;
  return 1;
}

// The user agent of the server's answer to "initialize", sent through the
// app-server connection the turns use.
std::string driver_initialize(tallyforge::support::Fd socket, std::chrono::milliseconds budget) {
  auto upgraded = io::servers::ws_handshake(std::move(socket));
  if (!upgraded) return "handshake failed: " + upgraded.error().message;
  io::servers::AppServerConnection connection(std::move(*upgraded));
  const auto answer = io::servers::rpc_call(connection, "initialize",
                                            {{"clientInfo", {{"name", "driver"}}}}, budget);
  io::servers::close_connection(connection);
  if (!answer) return "initialize failed: " + answer.error().message;
  if (!*answer || !(*answer)->contains("result")) return "no answer";
  return (**answer)["result"].value("userAgent", "");
}

void driver_await_sweeper_gate() {
  const char* gate = std::getenv("SHARED_DRIVER_SWEEPER_GATE");
  if (gate == nullptr || std::getenv("TALLYFORGE_INTERNAL_APP_SERVER_SWEEPER") == nullptr) return;
  const auto deadline = tallyforge::test_support::patient_deadline();
  std::error_code ignored;
  while (!std::filesystem::exists(gate, ignored) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int main(int argc, char** argv) {
  driver_await_sweeper_gate();
  if (const auto sweeper = io::sweeper_main()) {
    if (sweeper->refusal) std::cerr << *sweeper->refusal << '\n';
    return sweeper->status;
  }
  if (argc < 2) return driver_fail("usage: shared_server_driver CODEX [BUDGET_MS]");
  const auto budget = std::chrono::milliseconds(argc > 2 ? std::stoll(argv[2]) : 20'000);
  const auto pool = io::servers_dir();
  if (!pool) return driver_fail("no state directory");

  tallyforge::domain::servers::ThreadLaunchRequest request;
  request.argv = {argv[1], "app-server"};
  request.cwd = "/";
  const auto launch = io::collect_thread_env(request);
  if (!launch) return driver_fail("not a shareable launch");

  auto server = io::ensure_shared_server(*pool, *launch, budget);
  if (!server) return driver_fail(server.error());
  const std::string user_agent = driver_initialize(std::move(server->socket), budget);
  std::cout << json{{"key", server->key},
                    {"pid", server->lease.server().pid},
                    {"spawned", server->lease.spawned()},
                    {"lease", server->lease.lease_path().string()},
                    {"user_agent", user_agent}}
                   .dump()
            << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
