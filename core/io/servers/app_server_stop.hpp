// Stopping the processes of a shared Codex app-server by their markers.
//
// Everything the shared app-server starts carries a marker in its
// environment: the server TALLYFORGE_APP_SERVER_MARKER with the server's
// marker, the commands it runs for one dispatch TALLYFORGE_DISPATCH_MARKER
// with that dispatch's marker. Those trees leave their process groups and
// sessions freely, so they are stopped by marker (stop_marked_processes in
// core/io/process/marked_processes.hpp), not by pid or group.
//
// Nothing is returned: every failure and every survivor becomes one warning
// line on standard error ("tallyforge: warning: ..."), because the stops run
// while cleaning up, where nobody could act on an error.
//
// A server's record can be lost (a damaged "server.json") while the server
// runs on; its processes are then found by their working directory, which
// the pool sets to the entry at start, and stopped by the marker they
// carry.
//
// Thread-safe: no shared state. stop_server is called with the entry's lock
// held, so no lease changes while it reads the lease files; each stop waits
// for at most its grace period.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/domain/servers/pool_record.hpp"
#include "core/io/private_dir.hpp"

namespace tallyforge::io {

inline constexpr std::chrono::seconds k_server_stop_grace{10};
inline constexpr std::chrono::seconds k_dispatch_stop_grace{5};

// "[123, 456]"
std::string pid_list_text(const std::vector<pid_t>& pids);

// Stops every process whose environment holds {name}={value}.
void stop_dispatch_commands(std::string_view name, std::string_view value,
                            std::chrono::nanoseconds grace);

// Stops every process carrying TALLYFORGE_APP_SERVER_MARKER={marker}.
void stop_server_processes(const domain::servers::ServerMarker& marker);

// Stops the dispatch commands of every lease of `entry` that notes one, the
// server's processes when the record is marked, and removes the entry's
// socket file.
void stop_server(const PrivateDir& entry, const domain::servers::ServerRecord& record);
void stop_server(const std::filesystem::path& entry, const domain::servers::ServerRecord& record);

// For an entry whose record is lost: stops the trees of the marked servers
// that run in `entry` (their working directory), by the markers found in
// their environments. No other process is looked at or signalled.
void stop_unrecorded_servers(const PrivateDir& entry);

}  // namespace tallyforge::io
