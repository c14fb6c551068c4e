// The pool keeps no state in memory: every fact lives in the entry's files,
// read and changed only under the entry's flock, so any number of processes
// (of this version or another) can share an entry. A lease is a file named
// after its holder's pid plus a fresh UUID and holding the holder's pid and
// start time; a holder is alive while that pid still has that start time, so
// a crashed holder's lease is found dead by whoever reclaims next, and a
// recycled pid cannot keep a lease alive.
//
// Reclaiming is the one place that decides a server's fate. It runs on
// every take and every release (and in the sweeper), so the entry settles
// even when nobody is left to release: leases of dead holders go, a server
// whose process died loses its record, and an unheld server first notes
// when it became idle, then is stopped at the first reclaim past its linger.
// The arithmetic of that is core/domain/servers/pool_idle.
//
// A dead holder of the shared app-server may have left a turn running and
// commands started for it. Its lease note names the turn and the dispatch's
// marker, so the reclaim interrupts the turn, stops the marked commands,
// tries the interrupt again when the first one failed (the commands may
// have been what kept the turn busy), and releases the thread, holding the
// entry's lock throughout so that no one joins a server mid-clean-up.
//
// An entry whose launch never came up (no server, no lease) is discarded
// whole, under its lock and with the lock file last; a taker that was
// waiting for that lock notices that the file it locked is gone and makes
// the entry again, so it never writes into a removed directory.
//
// An entry is worked on through its directory descriptor (PrivateDir), which
// refuses an entry someone else could have written to, and never follows a
// name inside: a link planted as "leases" or as a lease is removed, not
// listed or emptied through.
//
// A "server.json" that exists but does not read as a record leaves a server
// that nothing could ever stop: its marker is unknown. Before anything
// else happens the pool stops the marked processes that run in the entry
// (core/io/servers/app_server_stop), so that a new server does not join a
// stray one.
//
// A server found unusable while other runs still hold it cannot stay the
// entry's record (the next taker would join it) nor be stopped under their
// turns, and the entry records one server only. So it moves to
// "retired.json", listed with the names of the leases that held it then:
// those are its holders, and no lease is ever added to them. Every reclaim
// strikes the listed leases that are gone and stops a retired server none
// of whose holders is left; its holders do not count as holding the
// server the entry records now. Only a retired server's own processes are
// stopped: the entry's socket and the dispatches in its leases belong to
// the server that took its place. (Runs find only OpenCode's control
// servers unusable, each on a port of its own. A shared app-server is
// retired only when another launch replaces its record, and its sweeper,
// which watches "server.json" alone, may stop it sooner.)
//
// A record that does not match the launch of the next taker is replaced by
// a new server. Its old process is retired as an unusable one is: stopped
// at once when nobody holds it, else when its last holder lets go. A pid
// that now names another process is never signalled.
#include "core/io/servers/server_pool.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <vector>

#include "core/domain/servers/dialogue.hpp"
#include "core/domain/servers/pool_idle.hpp"
#include "core/domain/servers/thread_env.hpp"
#include "core/io/printer.hpp"
#include "core/io/servers/app_server_connection.hpp"
#include "core/io/servers/app_server_stop.hpp"
#include "core/io/servers/pool_files.hpp"
#include "core/io/servers/pooled_process.hpp"
#include "core/io/state_dir.hpp"
#include "core/support/try.hpp"
#include "core/support/uuid.hpp"

namespace tallyforge::io {

using domain::servers::LeaseFile;
using domain::servers::LeaseHolder;
using domain::servers::LeaseNote;
using domain::servers::RetiredServer;
using domain::servers::ServerLaunch;
using domain::servers::ServerRecord;
using support::OsError;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view k_lease_extension = ".lease";
constexpr std::string_view k_lease_tmp_extension = ".lease.tmp";

// How long a reclaim waits for its own stopped server before it leaves the
// child for a later reap; the entry's lock is held meanwhile.
constexpr auto k_own_server_exit_wait = 5s;

// Clean-up after a dead dispatch: the limits of each step.
constexpr auto k_dead_connect_limit = 2s;
constexpr auto k_dead_interrupt_limit = 1500ms;
constexpr auto k_dead_retry_connect_limit = 5s;
constexpr auto k_dead_retry_interrupt_limit = 5s;
constexpr auto k_dead_resume_limit = 5s;
constexpr auto k_dead_budget = 5s;
constexpr auto k_dead_budget_reserve = 1200ms;
constexpr auto k_dead_min_grace = 300ms;

// The text after the last "." of a name, unless that "." starts the name.
std::string_view extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

bool pid_answers(std::uint64_t pid) {
  if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
    return false;
  }
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

bool still_has_identity(const ServerRecord& record) {
  if (!pid_answers(record.pid)) return false;
  const auto identity = process_identity(static_cast<pid_t>(record.pid));
  return identity && *identity == record.identity;
}

// An unmarked server is stopped by its process group, and only while its
// pid still names it.
void signal_server(const ServerRecord& record) {
  if (!still_has_identity(record)) return;
  const auto pid = static_cast<pid_t>(record.pid);
  ::kill(-pid, SIGTERM);
  ::kill(pid, SIGTERM);
}

// Stops the server the entry records, nobody holding it: a marked one with
// its dispatches' commands and its socket.
void stop_unheld_server(const PrivateDir& entry, const ServerRecord& record) {
  if (record.marker) {
    stop_server(entry, record);
  } else {
    signal_server(record);
  }
  wait_spawned_server_for(static_cast<pid_t>(record.pid), k_own_server_exit_wait);
}

// Stops a retired server whose holders are gone. Only its own processes:
// the entry's socket and the dispatches noted in its leases belong to the
// server that took its place.
void stop_retired_server(const ServerRecord& record) {
  if (record.marker) {
    stop_server_processes(*record.marker);
  } else {
    signal_server(record);
  }
  wait_spawned_server_for(static_cast<pid_t>(record.pid), k_own_server_exit_wait);
}

std::chrono::nanoseconds since(Clock::time_point start) { return Clock::now() - start; }

// The dead holder's turn interrupted, its commands stopped and its thread
// released, as far as the server lets us.
void clean_up_dead_dispatch(const ServerRecord& record, const LeaseFile& lease) {
  const LeaseNote& note = *lease.note;
  const Clock::time_point started = Clock::now();
  std::optional<io::servers::AppServerConnection> connection =
      io::servers::initialize_connection(record, k_dead_connect_limit);

  const auto& thread = note.thread;
  const bool has_turn = thread && thread->turn;
  bool interrupted = true;
  if (has_turn) {
    interrupted = connection &&
                  io::servers::interrupt_thread_turn(*connection, thread->id.text(),
                                                     thread->turn->text(), k_dead_interrupt_limit);
  }

  auto grace = std::chrono::duration_cast<std::chrono::nanoseconds>(k_dead_budget) -
               since(started) - k_dead_budget_reserve;
  grace = std::max(grace, std::chrono::nanoseconds(k_dead_min_grace));
  stop_dispatch_commands(domain::servers::k_dispatch_marker_var, note.marker.text(), grace);

  if (!interrupted) {
    if (!connection) {
      connection = io::servers::initialize_connection(record, k_dead_retry_connect_limit);
    }
    const bool retried = connection && io::servers::interrupt_thread_turn(
                                           *connection, thread->id.text(), thread->turn->text(),
                                           k_dead_retry_interrupt_limit);
    if (!retried) {
      write_warning(
          "could not interrupt the dead dispatch's turn on the shared codex app-server (pid " +
          std::to_string(lease.holder.pid) + ")");
    }
  }

  if (connection && thread) {
    // Resumed only to be released, with the delay that unloads it then.
    const nlohmann::json params = {{"threadId", thread->id.text()},
                                   {"config", {{std::string(domain::k_unload_delay_key), 0}}}};
    (void)io::servers::rpc_call(*connection, "thread/resume", params, k_dead_resume_limit);
    io::servers::release_thread(*connection, thread->id.text());
    io::servers::close_connection(*connection);
  }
}

struct Reclaimed {
  std::optional<ServerRecord> server;
  int live = 0;     // live leases on the recorded server
  int holding = 0;  // live leases still on a retired server
};

// Sorts the entry's lease files into live ones (kept) and dead ones
// (cleaned up after and removed). Returns the names of the live leases.
// A "leases" that is missing, refused or no directory lists as empty.
std::vector<std::string> sweep_leases(const PrivateDir& entry,
                                      const std::optional<ServerRecord>& record) {
  std::vector<std::string> live;
  const auto leases = entry.open_subdir(k_pool_leases_name);
  if (!leases || !*leases) return live;
  const PrivateDir& dir = **leases;
  for (const std::string& name : dir.names()) {
    // A note being written; its lease is the file it will replace.
    if (extension_of(name) == "tmp") continue;
    const RecordRead read = dir.read_record(name);
    if (read.state == RecordState::absent) continue;
    std::optional<LeaseHolder> holder;
    if (read.state == RecordState::present) {
      if (auto parsed = domain::servers::parse_lease_holder(read.text)) holder = std::move(*parsed);
    }
    if (!holder) {
      dir.remove(name);
      continue;
    }
    if (holder_alive(*holder)) {
      live.push_back(name);
      continue;
    }
    if (record && record->marker) {
      const auto lease = domain::servers::parse_lease_file(read.text);
      if (lease && lease->note) clean_up_dead_dispatch(*record, *lease);
    }
    dir.remove(name);
  }
  return live;
}

bool holds_retired(const std::vector<RetiredServer>& retired, const std::string& lease) {
  return std::ranges::any_of(retired, [&](const RetiredServer& server) {
    return std::ranges::find(server.leases, lease) != server.leases.end();
  });
}

// With the live leases known: stops each retired server none of whose
// holders is left, drops one whose process is gone (stopping what is left
// of a marked one's tree), and keeps the others, listing only their live
// holders. Returns the number of live leases that still hold one.
int settle_retired_servers(const PrivateDir& entry, const std::vector<std::string>& live) {
  std::vector<RetiredServer> retired = read_retired_servers(entry);
  std::vector<RetiredServer> kept;
  bool changed = false;
  for (RetiredServer& server : retired) {
    const std::size_t listed = server.leases.size();
    std::erase_if(server.leases, [&](const std::string& lease) {
      return std::ranges::find(live, lease) == live.end();
    });
    changed = changed || server.leases.size() != listed;
    if (!pid_answers(server.server.pid)) {
      if (server.server.marker) stop_server_processes(*server.server.marker);
      changed = true;
    } else if (server.leases.empty()) {
      stop_retired_server(server.server);
      changed = true;
    } else {
      kept.push_back(std::move(server));
    }
  }
  // A list that does not read is removed here as well: it stops nothing.
  if (changed || kept.empty()) (void)write_retired_servers(entry, kept);
  return static_cast<int>(std::ranges::count_if(
      live, [&](const std::string& lease) { return holds_retired(kept, lease); }));
}

std::expected<Reclaimed, OsError> reclaim(const PrivateDir& entry,
                                          std::chrono::milliseconds linger) {
  reap_spawned_servers();
  LoadedRecord loaded = load_server_record(entry);
  if (loaded.state == RecordState::damaged) {
    entry.remove(k_server_record_name);
    stop_unrecorded_servers(entry);
  }
  std::optional<ServerRecord> record = std::move(loaded.record);
  const std::vector<std::string> live_leases = sweep_leases(entry, record);
  Reclaimed reclaimed;
  reclaimed.holding = settle_retired_servers(entry, live_leases);
  reclaimed.live = static_cast<int>(live_leases.size()) - reclaimed.holding;
  if (!record) return reclaimed;

  if (!pid_answers(record->pid)) {
    if (record->marker) stop_server(entry, *record);
    entry.remove(k_server_record_name);
    return reclaimed;
  }
  if (reclaimed.live > 0) {
    record->idle_since.reset();
    record->idle_since_ms.reset();
    TRY(write_server_record(entry, *record));
    reclaimed.server = std::move(record);
    return reclaimed;
  }
  const auto now = domain::servers::wall_instant(std::chrono::system_clock::now());
  switch (domain::servers::judge_idle_server(*record, linger, now)) {
    case domain::servers::IdleVerdict::lingering:
      reclaimed.server = std::move(record);
      return reclaimed;
    case domain::servers::IdleVerdict::becomes_idle: {
      ServerRecord idle = domain::servers::idle_from(std::move(*record), now);
      TRY(write_server_record(entry, idle));
      reclaimed.server = std::move(idle);
      return reclaimed;
    }
    case domain::servers::IdleVerdict::stop:
      break;
  }
  stop_unheld_server(entry, *record);
  entry.remove(k_server_record_name);
  return reclaimed;
}

// With the entry's lock held, the lease of the caller already gone: the
// record of a server found unusable goes, so that no run leases it again.
// Nobody else holding it, it is stopped at once; otherwise it is listed as
// retired with the leases that hold it, and their turns run on it until
// the last of them is released (settle_retired_servers).
void retire_server(const PrivateDir& entry, const ServerRecord& record) {
  const std::vector<std::string> live = sweep_leases(entry, record);
  std::vector<RetiredServer> retired = read_retired_servers(entry);
  std::vector<std::string> holders;
  for (const std::string& lease : live) {
    if (!holds_retired(retired, lease)) holders.push_back(lease);
  }
  if (holders.empty()) {
    stop_unheld_server(entry, record);
  } else {
    retired.push_back(RetiredServer{record, std::move(holders)});
    // Unlisted, the server keeps its record: better joined again than left
    // running with nothing that would ever stop it.
    if (!write_retired_servers(entry, retired)) return;
  }
  entry.remove(k_server_record_name);
}

// Whether the locked lock file is still the one at the entry's lock name,
// in an entry still linked where it was opened.
bool lock_still_linked(const PoolEntryLock& lock) {
  struct stat held {};
  struct stat named {};
  return ::fstat(lock.fd(), &held) == 0 &&
         ::fstatat(lock.entry().fd(), k_pool_lock_name.data(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

std::expected<PoolLease, OsError> take_locked(const PrivateDir& entry, const ServerLaunch& launch,
                                              std::chrono::milliseconds linger) {
  const pid_t own_pid = ::getpid();
  const auto identity = process_identity(own_pid);
  if (own_pid <= 0 || !identity) {
    return std::unexpected(OsError{0, std::string(k_no_identity_text)});
  }
  TRY_ASSIGN(Reclaimed reclaimed, reclaim(entry, linger));

  std::optional<ServerRecord> server = std::move(reclaimed.server);
  bool spawned = false;
  if (server &&
      !(domain::servers::launch_matches(launch, *server) && still_has_identity(*server))) {
    // Nothing would refer to the old process once its record is replaced:
    // it is stopped now, or retired to stop when its holders are gone.
    if (still_has_identity(*server)) {
      retire_server(entry, *server);
    } else {
      entry.remove(k_server_record_name);
    }
    server.reset();
  }
  if (!server) {
    TRY_ASSIGN(server, spawn_server(entry.path(), launch, linger));
    spawned = true;
  }

  const LeaseHolder holder{static_cast<std::uint32_t>(own_pid), *identity};
  std::string name = std::to_string(own_pid);
  name.append("-")
      .append(support::format_uuid_simple(support::new_uuid_v7()))
      .append(k_lease_extension);
  TRY_ASSIGN(const PrivateDir leases, entry.make_subdir(k_pool_leases_name));
  TRY(leases.write_record(name, domain::servers::lease_holder_json(holder)));
  const fs::path lease_path = leases.path() / name;

  ServerRecord held = std::move(*server);
  held.idle_since.reset();
  held.idle_since_ms.reset();
  TRY(write_server_record(entry, held));
  return PoolLease(std::move(held), entry.path(), lease_path, holder, linger, spawned);
}

}  // namespace

std::expected<void, OsError> make_pool_dirs(const fs::path& dir) {
  TRY_ASSIGN(const PrivateDir pool, PrivateDir::make_root(dir.parent_path(), k_pool_role));
  TRY(pool.make_subdir(dir.filename().native()));
  return {};
}

std::optional<fs::path> servers_dir() {
  auto home = state_home();
  if (!home) return std::nullopt;
  return *home / "tallyforge" / "servers";
}

std::expected<PoolEntryLock, OsError> lock_pool_entry(const fs::path& entry) {
  TRY_ASSIGN(PrivateDir dir, PrivateDir::open(entry, k_pool_role));
  return lock_pool_entry(std::move(dir));
}

std::expected<PoolEntryLock, OsError> lock_pool_entry(PrivateDir entry) {
  TRY_ASSIGN(support::Fd fd, entry.open_private_file(k_pool_lock_name, O_RDWR));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(OsError::from_errno("flock"));
  }
  return PoolEntryLock(std::move(entry), std::move(fd));
}

std::expected<void, OsError> unlock_pool_entry(PoolEntryLock lock) {
  if (::flock(lock.m_fd.get(), LOCK_UN) != 0) {
    return std::unexpected(OsError::from_errno("flock"));
  }
  return lock.m_fd.close();
}

PoolLease::PoolLease(ServerRecord server, fs::path entry, fs::path lease_path, LeaseHolder holder,
                     std::chrono::milliseconds linger, bool spawned)
    : m_server(std::move(server)),
      m_entry(std::move(entry)),
      m_lease_path(std::move(lease_path)),
      m_holder(std::move(holder)),
      m_linger(linger),
      m_spawned(spawned) {}

PoolLease::PoolLease(PoolLease&& other) noexcept
    : m_server(std::move(other.m_server)),
      m_entry(std::move(other.m_entry)),
      m_lease_path(std::move(other.m_lease_path)),
      m_holder(std::move(other.m_holder)),
      m_linger(other.m_linger),
      m_spawned(other.m_spawned),
      m_held(std::exchange(other.m_held, false)) {}

PoolLease& PoolLease::operator=(PoolLease&& other) noexcept {
  if (this != &other) {
    release();
    m_server = std::move(other.m_server);
    m_entry = std::move(other.m_entry);
    m_lease_path = std::move(other.m_lease_path);
    m_holder = std::move(other.m_holder);
    m_linger = other.m_linger;
    m_spawned = other.m_spawned;
    m_held = std::exchange(other.m_held, false);
  }
  return *this;
}

PoolLease::~PoolLease() { release(); }

void PoolLease::release() noexcept { drop(false); }

void PoolLease::retire() noexcept { drop(true); }

void PoolLease::drop(bool stop) noexcept {
  if (!std::exchange(m_held, false)) return;
  try {
    auto entry = PrivateDir::open(m_entry, k_pool_role);
    if (!entry) return;
    if (const auto leases = entry->open_subdir(k_pool_leases_name); leases && *leases) {
      (*leases)->remove(m_lease_path.filename().native());
    }
    auto lock = lock_pool_entry(std::move(*entry));
    if (!lock) return;
    if (stop) {
      // Only while the entry still records the server this lease was on:
      // a record that changed meanwhile is another server's.
      const LoadedRecord loaded = load_server_record(lock->entry());
      if (loaded.record && loaded.record->pid == m_server.pid &&
          loaded.record->identity == m_server.identity) {
        retire_server(lock->entry(), *loaded.record);
      }
    }
    (void)reclaim(lock->entry(), m_linger);
    (void)unlock_pool_entry(std::move(*lock));
  } catch (...) {
    // Dropping a lease reports nothing; the next reclaim settles the entry.
  }
}

std::expected<PoolLease, OsError> take_lease(const fs::path& servers_dir, std::string_view key,
                                             const ServerLaunch& launch,
                                             std::chrono::milliseconds linger) {
  TRY_ASSIGN(const PrivateDir pool, PrivateDir::make_root(servers_dir, k_pool_role));
  std::optional<PoolEntryLock> held;
  while (!held) {
    TRY_ASSIGN(PrivateDir entry, pool.make_subdir(key));
    TRY(entry.make_subdir(k_pool_leases_name));
    auto lock = lock_pool_entry(std::move(entry));
    // The entry was discarded between the two steps: make it again.
    if (!lock && lock.error().code == ENOENT) continue;
    if (!lock) return std::unexpected(std::move(lock.error()));
    // Discarded while we waited for its lock: the lock we hold is of a
    // file no longer there, and guards nothing.
    if (lock_still_linked(*lock)) held.emplace(std::move(*lock));
  }
  PoolEntryLock lock = std::move(*held);
  auto lease = take_locked(lock.entry(), launch, linger);
  // Destroying the lock on an early return releases it as well; this reports
  // nothing more.
  (void)unlock_pool_entry(std::move(lock));
  return lease;
}

void discard_unused_entry(const fs::path& entry_path, std::chrono::milliseconds linger) noexcept {
  try {
    auto lock = lock_pool_entry(entry_path);
    if (!lock) return;
    const PrivateDir& entry = lock->entry();
    const auto reclaimed = reclaim(entry, linger);
    if (reclaimed && !reclaimed->server && reclaimed->live == 0 && reclaimed->holding == 0) {
      // An entry holds files and the two directories "leases" and "sock",
      // nothing deeper; each name goes as itself, never followed.
      for (const std::string& name : entry.names()) {
        if (name == k_pool_lock_name) continue;
        if (const auto inner = entry.open_subdir(name); inner && *inner) {
          for (const std::string& item : (*inner)->names()) (*inner)->remove(item);
        }
        entry.remove(name);
      }
      // The lock file last, under its own lock: a taker waiting for it sees
      // it gone and makes the entry anew. The directory goes only when
      // nothing else came into it.
      entry.remove(k_pool_lock_name);
      ::rmdir(entry_path.c_str());
    }
    (void)unlock_pool_entry(std::move(*lock));
  } catch (...) {
    // Best effort: an entry left behind is only clutter.
  }
}

std::expected<void, OsError> write_lease_note(const PoolLease& lease, const LeaseNote& note) {
  const std::string text = domain::servers::lease_file_json(LeaseFile{lease.holder(), note});
  fs::path temporary = lease.lease_path().filename();
  temporary.replace_extension(k_lease_tmp_extension);
  TRY_ASSIGN(const PrivateDir entry, PrivateDir::open(lease.entry(), k_pool_role));
  TRY_ASSIGN(const std::optional<PrivateDir> leases, entry.open_subdir(k_pool_leases_name));
  // The entry was taken apart: the note has no lease left to go with.
  if (!leases) return std::unexpected(OsError{ENOENT, "rename"});
  return leases->replace_record(lease.lease_path().filename().native(), temporary.native(), text);
}

std::expected<std::optional<ServerRecord>, OsError> reclaim_dead_leases(
    const PrivateDir& entry, std::chrono::milliseconds linger) {
  TRY_ASSIGN(Reclaimed reclaimed, reclaim(entry, linger));
  return std::move(reclaimed.server);
}

}  // namespace tallyforge::io
