// The server sweeper: the program started again, detached, for one pool
// entry of the shared Codex app-server, which it watches until nothing is
// left to watch.
//
// A shared server outlives the runs that use it, so something must stop it
// once nobody has held it for its linger time, even when no later run comes
// along to reclaim it. The sweeper wakes every 2 s, lets the pool reclaim
// dead leases and stop an idle server (core/io/servers/server_pool.hpp), and
// exits as soon as the entry has no marked server left. At most one sweeper
// watches an entry: "sweeper.json" names it, and of two sweepers the one
// that finds the other alive there leaves.
//
// sweeper_main is what the start routine calls before anything else: it
// records that this process entered through the program's own entry (only
// such a process may start a sweeper, since the sweeper is /proc/self/exe
// started again) and, when TALLYFORGE_INTERNAL_APP_SERVER_SWEEPER is set,
// becomes the sweeper instead of parsing a command line.
//
// Failure: check_sweeper_entry returns the reason text of a refused entry;
// sweeping itself reports nothing (its warnings, from stopping servers, go
// to standard error, which is the entry's sweeper.log).
//
// Not thread-safe in the sense that matters: sweep_servers is the whole life
// of a sweeper process and runs on its main thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/domain/servers/pool_record.hpp"

namespace tallyforge::io {

struct SweeperExit {
  int status = 0;
  // The line (without its newline) to print on standard error.
  std::optional<std::string> refusal;
};

// None when TALLYFORGE_INTERNAL_APP_SERVER_SWEEPER is not set: start-up goes
// on. Otherwise the process is done: status 0 after sweeping, or status 2
// with the refusal of an entry that is no pool entry (a vanished one, say),
// after stopping the server the sweeper was started for, which no entry
// records then.
std::optional<SweeperExit> sweeper_main();

// Whether `path` names an entry directly under the pool directory `pool`
// (none: there is no state directory). The reason otherwise.
std::expected<void, std::string> check_sweeper_entry(
    const std::optional<std::filesystem::path>& pool, const std::filesystem::path& path);
// The same against the pool of this process's state directory.
std::expected<void, std::string> check_sweeper_entry(const std::filesystem::path& path);

// Watches `entry` until its server record is gone or unmarked, its leases
// directory vanished, its lock failed, or another live sweeper holds it.
// The server it watched is stopped whenever the entry no longer records it,
// whatever became of the entry; so is the server it was started for
// (`started_for`, from TALLYFORGE_INTERNAL_APP_SERVER_SWEEPER_MARKER) when
// the entry no longer records that one at the sweeper's first look.
void sweep_servers(const std::filesystem::path& entry,
                   const std::optional<domain::servers::ServerMarker>& started_for);

}  // namespace tallyforge::io
