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
// goes to the server), upgrades the connection and sends "initialize",
// prints one JSON line ({"key", "pid", "spawned", "lease", "user_agent"},
// or {"error"}), then holds the lease until standard input ends and exits 0
// (1 after an error).
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "core/io/servers/server_pool.hpp"
#include "core/io/servers/server_sweeper.hpp"
#include "core/io/servers/shared_app_server.hpp"
#include "core/io/servers/thread_launch.hpp"
#include "core/io/servers/websocket_client.hpp"

namespace {

using nlohmann::json;
namespace io = tallyforge::io;

int driver_fail(const std::string& message) {
  std::cout << json{{"error", message}}.dump() << std::endl;
  return 1;
}

// The user agent of the server's answer to "initialize".
std::string driver_initialize(tallyforge::support::Fd socket) {
  auto upgraded = io::servers::ws_handshake(std::move(socket));
  if (!upgraded) return "handshake failed: " + upgraded.error().message;
  const timeval limit{10, 0};
  ::setsockopt(upgraded->reader.socket(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const json request{
      {"id", 1}, {"jsonrpc", "2.0"}, {"method", "initialize"}, {"params", json::object()}};
  if (!upgraded->writer->send_text(request.dump())) return "send failed";
  auto answer = upgraded->reader.read_message();
  upgraded->writer->close();
  if (!answer || answer->kind != io::servers::ReadOutcome::Kind::text) return "no answer";
  const json reply = json::parse(answer->text, nullptr, false);
  if (!reply.is_object() || !reply.contains("result")) return "bad answer: " + answer->text;
  return reply["result"].value("userAgent", "");
}

}  // namespace

int main(int argc, char** argv) {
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
  const std::string user_agent = driver_initialize(std::move(server->socket));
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
