// The io half of sending a dispatch to the shared app-server: fresh markers
// and collect_thread_env over this process's own environment.
//
// Offers new_server_marker / new_dispatch_marker (version-7 UUIDs, so a
// marker never repeats) and collect_thread_env, which snapshots `environ`,
// hands it to the pure transformation in
// core/domain/servers/thread_env.hpp and prints one warning per variable
// that had to be left out because it is not UTF-8.
//
// Never fails; none means the launch cannot use a shared server.
// Thread-safe as long as no thread changes the environment (none does).
#pragma once

#include <optional>

#include "core/domain/servers/thread_env.hpp"

namespace tallyforge::io {

domain::servers::ServerMarker new_server_marker();
domain::servers::DispatchMarker new_dispatch_marker();

// This process's environment as raw name/value pairs, in order; entries
// without "=" are skipped.
domain::servers::EnvEntries raw_process_environment();

std::optional<domain::servers::SharedLaunch> collect_thread_env(
    const domain::servers::ThreadLaunchRequest& request);

}  // namespace tallyforge::io
