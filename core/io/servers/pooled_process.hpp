// Pooled server processes: naming a process over time, judging a lease
// holder alive, starting a pool entry's server detached from this process,
// and reaping the servers this process started.
//
// A pid alone does not name a process for long: pids are recycled. The
// start time of /proc/<pid>/stat (field 22, clock ticks since boot) does,
// so a pid together with that ProcessIdentity is what every pool record
// stores and every liveness check compares.
//
// A server leads its own session (so no terminal signal and no stop of this
// run's groups reaches it), runs in the entry directory with its standard
// streams on the null device, and inherits no descriptor of this process:
// the entry's lock in particular must not outlive this process inside the
// server. Its identity is read at once; a server whose identity cannot be
// read would run with no record that could ever stop it, so it is killed
// with its process group before the error is returned.
//
// Started servers are children of this process: their pids stay in a
// process-wide list until a reap finds them exited, so none is left a
// zombie. The list holds bare pids, never handles that stop a child when
// destroyed: servers outlive the process that started them.
//
// Failure: spawn_server returns an OsError: the system's error of the spawn
// ("posix_spawn"), or, without a number, "0 is not a process id", "could not
// read the identity of spawned server pid {pid}", or the record write's
// error. process_identity and holder_alive never fail.
//
// Thread-safe: the spawned-server list is guarded by one mutex, taken
// inside a pool entry's lock but never the other way round.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/domain/servers/pool_record.hpp"
#include "core/domain/servers/server_launch.hpp"
#include "core/support/os_error.hpp"

namespace tallyforge::io {

// Field 22 of a /proc/<pid>/stat text, counted after the last ")" so that a
// command name with spaces and parentheses cannot shift the fields.
std::optional<domain::servers::ProcessIdentity> identity_from_stat(std::string_view stat);

// The identity of a live pid, or none when /proc/<pid>/stat cannot be read
// or parsed.
std::optional<domain::servers::ProcessIdentity> process_identity(pid_t pid);

// Signal 0 reaches the holder's pid and that pid still has the holder's
// identity.
bool holder_alive(const domain::servers::LeaseHolder& holder);

using IdentityReader = std::function<std::optional<domain::servers::ProcessIdentity>(pid_t)>;

// Starts the server of `entry` and writes its record there. The caller holds
// the entry's lock. `linger` is recorded only for a marked server. Tests
// pass `read_identity` to stand in for /proc.
std::expected<domain::servers::ServerRecord, support::OsError> spawn_server(
    const std::filesystem::path& entry, const domain::servers::ServerLaunch& launch,
    std::chrono::milliseconds linger, const IdentityReader& read_identity = process_identity);

// Collects, without blocking, every started server that has exited.
void reap_spawned_servers();

// Takes `pid` out of the started servers and waits for it to exit (after the
// caller stopped it). False when this process did not start it.
bool wait_spawned_server(pid_t pid);

// wait_spawned_server for at most `limit`: a server that ignores its stop
// must not hold up the caller (who holds an entry's lock) for ever. One
// still running at the limit stays listed for a later reap. False when this
// process did not start `pid` or it is still running.
bool wait_spawned_server_for(pid_t pid, std::chrono::nanoseconds limit);

}  // namespace tallyforge::io
