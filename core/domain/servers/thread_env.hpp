// Turning a would-be `codex app-server` launch of one dispatch into a launch
// of the shared app-server plus what the dispatch's thread must change in
// that server's environment.
//
// The shared server starts from an environment of a few forwarded variables
// (also part of its pool key), so that dispatches with different private
// environments can share it. Each dispatch's thread then gets its whole
// environment back through a shell-environment policy: `set` holds every
// variable the server does not already have with that value, plus a fresh
// TALLYFORGE_DISPATCH_MARKER; `exclude` removes the server's own
// TALLYFORGE_APP_SERVER_MARKER (and any forwarded name the dispatch lacks),
// so the thread's commands can be found and stopped by the dispatch's
// marker and never by the server's.
//
// Leaves out reading this process's environment and minting the marker:
// the caller passes both in (core/io/servers/thread_launch.hpp does).
//
// Pure; safe on any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/domain/servers/pool_record.hpp"

namespace tallyforge::domain::servers {

using EnvEntries = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view k_app_server_marker_var = "TALLYFORGE_APP_SERVER_MARKER";
inline constexpr std::string_view k_dispatch_marker_var = "TALLYFORGE_DISPATCH_MARKER";

struct ThreadEnv {
  std::vector<std::string> exclude;        // sorted bytewise, no duplicates
  std::map<std::string, std::string> set;  // by name
  friend bool operator==(const ThreadEnv&, const ThreadEnv&) = default;
};

struct SharedLaunch {
  std::string program;
  std::vector<std::string> args;  // after "app-server"
  EnvEntries server_env;          // forwardable entries, sorted, one per name
  DispatchMarker dispatch_marker;
  ThreadEnv thread_env;
  bool plugins = false;
};

// The launch a dispatch would have made itself.
struct ThreadLaunchRequest {
  std::vector<std::string> argv;  // program first
  EnvEntries env_set;
  std::vector<std::string> env_unset;
  std::string cwd;
  bool plugins = false;
};

struct CollectedThreadEnv {
  // None: the launch cannot go to a shared server (not an app-server launch,
  // or a malformed variable).
  std::optional<SharedLaunch> launch;
  // One text per variable of this process left out because it is not UTF-8,
  // without the "tallyforge: warning: " prefix.
  std::vector<std::string> warnings;
};

bool is_forwardable_env_name(std::string_view name);

// `process_env` is this process's environment in its order (raw bytes).
CollectedThreadEnv collect_thread_env(const ThreadLaunchRequest& request,
                                      const EnvEntries& process_env, DispatchMarker marker);

}  // namespace tallyforge::domain::servers
