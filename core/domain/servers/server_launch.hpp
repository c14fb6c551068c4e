// How a pooled server is started: its argument template, the address put
// into it, its environment and marker, and whether a running server's
// record still matches a launch.
//
// A launch keeps its template beside the rendered argument list because a
// running server is matched by rendering the new launch's template with the
// *recorded* address: a server that picked a free TCP port at its start
// still matches a later launch that picked another port.
//
// Failure: texts ("a launch argv must name a program", "a `Tcp` address
// cannot back a server declared as `UnixSocket`"), which the io layer
// returns as the start's error.
//
// Pure; safe on any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/harness/harness_registry.hpp"
#include "core/domain/servers/pool_record.hpp"
#include "core/domain/servers/server_address.hpp"
#include "core/domain/servers/thread_env.hpp"

namespace tallyforge::domain::servers {

struct ServerLaunch {
  LaunchArgv argv;                        // final, program first
  std::vector<std::string> arg_template;  // before "{address}" was replaced
  EnvEntries env;                         // set on the server, in order
  std::optional<ServerMarker> marker;     // only the shared app-server has one
  ServerAddress address;
  bool clear_env = false;                // true: the server starts from `env` alone
  std::vector<std::string> unset_env{};  // removed after `env` is set
};

// Every "{address}" of every element replaced by address_text(address).
std::vector<std::string> render_argv(const std::vector<std::string>& arg_template,
                                     const ServerAddress& address);

// The launch of an HTTP control server: program, the registry record's
// arguments, its address arguments, then `extra_args`. The address must be of
// the kind the record declares. Inherits this process's environment plus `env`.
std::expected<ServerLaunch, std::string> check_address_kind(
    std::string program, const HttpServerSpec& spec, const std::vector<std::string>& extra_args,
    ServerAddress address, EnvEntries env);

// The launch of a marked server (the shared app-server): an empty
// environment plus `env` and TALLYFORGE_APP_SERVER_MARKER=marker.
std::expected<ServerLaunch, std::string> marker_env(std::vector<std::string> arg_template,
                                                    ServerAddress address, EnvEntries env,
                                                    ServerMarker marker);

// Same address kind, and the launch's template rendered with the record's
// address equals the record's argument list.
bool launch_matches(const ServerLaunch& launch, const ServerRecord& record);

}  // namespace tallyforge::domain::servers
