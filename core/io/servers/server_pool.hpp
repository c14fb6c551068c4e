// The server pool: long-lived servers shared by every tallyforge process
// that needs the same launch, kept on disk under the state directory.
//
// One entry directory per pool key holds the running server's record
// ("server.json"), one lease file per process using the server
// ("leases/<pid>-<uuid>.lease") and the lock file (".lock") whose exclusive
// flock serializes every change to the entry. A process takes a lease
// before it talks to the server and drops it when done; each take and each
// release first reclaims the leases of dead holders (for the shared
// app-server also interrupting, stopping and releasing a dead dispatch's
// work), marks the server idle when nobody holds it, and stops it once it
// has been idle for its linger time. A holder that found the server
// unusable retires it instead: its lease is dropped and the server stopped
// at once, or, while other holders' turns are still on it, moved from
// "server.json" to the entry's "retired.json" with the leases that hold
// it: it takes no new lease (the next taker starts a fresh server), and the
// reclaim that finds the last of those leases gone stops it.
//
// Everything created here is private to the user: directories 0700, files
// 0600 (temporary siblings included), since an entry holds sockets that
// accept prompts and lease files that name threads. An entry, its
// "leases" or the pool directory that another user owns, or that group or
// others may write, is refused before anything in it is read or removed;
// inside an entry nothing is followed (core/io/private_dir).
//
// Failure: OsError values: the system's error of the step that failed, or,
// without a number, k_no_identity_text and the start errors of
// spawn_server. Dropping or retiring a lease reports nothing. Reclaim prints its own
// warnings (a dead dispatch's turn that could not be interrupted, stops).
//
// Thread-safe: no state of its own besides the files; each lock holder
// opens its own descriptor, and flock excludes other descriptors of this
// process as well as other processes. A reclaim that cleans up after a
// dead dispatch can hold an entry's lock for several seconds.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/domain/servers/pool_record.hpp"
#include "core/domain/servers/server_launch.hpp"
#include "core/io/private_dir.hpp"
#include "core/support/fs.hpp"
#include "core/support/os_error.hpp"

namespace tallyforge::io {

inline constexpr std::string_view k_pool_lock_name = ".lock";
inline constexpr std::string_view k_pool_leases_name = "leases";
inline constexpr std::string_view k_no_identity_text =
    "this process has no readable identity, so it cannot take a pool lease";

// <state_home>/tallyforge/servers, or none without a state home.
std::optional<std::filesystem::path> servers_dir();

// Creates `dir` and every missing directory on the way, each 0700, and
// checks the last two as pool directories (the pool and an entry).
std::expected<void, support::OsError> make_pool_dirs(const std::filesystem::path& dir);

// A held exclusive lock on an entry, with the entry's directory as it was
// locked. Destroying it closes the descriptor, which releases the lock.
class PoolEntryLock {
 public:
  PoolEntryLock(PrivateDir entry, support::Fd fd)
      : m_entry(std::move(entry)), m_fd(std::move(fd)) {}
  int fd() const noexcept { return m_fd.get(); }
  const PrivateDir& entry() const noexcept { return m_entry; }

 private:
  friend std::expected<void, support::OsError> unlock_pool_entry(PoolEntryLock lock);
  PrivateDir m_entry;
  support::Fd m_fd;
};

// Creates (0600) and locks entry/".lock", waiting as long as it takes. The
// entry must exist and pass the pool directory checks.
std::expected<PoolEntryLock, support::OsError> lock_pool_entry(const std::filesystem::path& entry);
std::expected<PoolEntryLock, support::OsError> lock_pool_entry(PrivateDir entry);
// Unlocks and closes, reporting either failure.
std::expected<void, support::OsError> unlock_pool_entry(PoolEntryLock lock);

// A held lease. Move-only; dropping it (or release()) removes the lease
// file and reclaims the entry, which starts the server's idle time when
// this was the last live lease.
class PoolLease {
 public:
  PoolLease(domain::servers::ServerRecord server, std::filesystem::path entry,
            std::filesystem::path lease_path, domain::servers::LeaseHolder holder,
            std::chrono::milliseconds linger, bool spawned);
  PoolLease(PoolLease&& other) noexcept;
  PoolLease& operator=(PoolLease&& other) noexcept;
  PoolLease(const PoolLease&) = delete;
  PoolLease& operator=(const PoolLease&) = delete;
  ~PoolLease();

  // The record as take_lease wrote it: its address is where to connect.
  const domain::servers::ServerRecord& server() const noexcept { return m_server; }
  const std::filesystem::path& entry() const noexcept { return m_entry; }
  const std::filesystem::path& lease_path() const noexcept { return m_lease_path; }
  const domain::servers::LeaseHolder& holder() const noexcept { return m_holder; }
  std::chrono::milliseconds linger() const noexcept { return m_linger; }
  // True when this take started the server, false when it joined one.
  bool spawned() const noexcept { return m_spawned; }

  // Releases now; later calls and the destructor do nothing.
  void release() noexcept;
  // Releases now and retires the leased server, should the entry still
  // record it: a server found unusable is not left for the next run, which
  // starts a fresh one. Nobody else holding it, it is stopped now; another
  // run's turn on it is not taken from under it, and the release of the
  // last such run stops it. Best effort; reports nothing.
  void retire() noexcept;

 private:
  void drop(bool stop) noexcept;

  domain::servers::ServerRecord m_server;
  std::filesystem::path m_entry;
  std::filesystem::path m_lease_path;
  domain::servers::LeaseHolder m_holder;
  std::chrono::milliseconds m_linger;
  bool m_spawned;
  bool m_held = true;
};

// A lease on the server of servers_dir/key, starting one with `launch` when
// none runs (or the running one does not match the launch). An entry
// discarded while this waited for its lock is made anew.
std::expected<PoolLease, support::OsError> take_lease(const std::filesystem::path& servers_dir,
                                                      std::string_view key,
                                                      const domain::servers::ServerLaunch& launch,
                                                      std::chrono::milliseconds linger);

// Removes the entry when, once dead leases are reclaimed, no server runs in
// it and nobody holds it: what a launch that never came up leaves behind.
// Anything else is left as it is. Best effort; reports nothing.
void discard_unused_entry(const std::filesystem::path& entry,
                          std::chrono::milliseconds linger) noexcept;

// Adds `note` to this process's lease file, replacing it whole through a
// ".lease.tmp" sibling. Takes no lock: the file is this process's alone.
std::expected<void, support::OsError> write_lease_note(const PoolLease& lease,
                                                       const domain::servers::LeaseNote& note);

// With the entry's lock held: removes the leases of dead holders (cleaning
// up after a dead dispatch on the shared app-server), stops the retired
// servers none of whose holders is left, then returns the running server's
// record, or none when there is no server (none recorded, its process gone,
// or stopped now after idling for its linger).
std::expected<std::optional<domain::servers::ServerRecord>, support::OsError> reclaim_dead_leases(
    const PrivateDir& entry, std::chrono::milliseconds linger);

}  // namespace tallyforge::io
