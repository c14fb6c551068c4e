// The sweeper keeps one thing between polls, the server it watches (pid,
// identity and marker, as the entry recorded it); every round looks at the
// entry's files afresh under the entry's lock, the same lock the runs that
// take and release leases hold, and the lock is never held while sleeping.
// That keeps a sweeper harmless when it is late, doubled or killed: a run
// that finds no live sweeper in "sweeper.json" simply starts another one.
//
// What it watches is remembered because the entry is only a path: when the
// state directory is deleted under a running server and another run makes
// the entry anew, the path leads to another server. A sweeper that took
// that one on instead would end with it and leave its own running with no
// record anywhere. So a round that finds the entry recording anything but
// the watched server (or finds no entry at all) stops the watched server
// by its marker; the sweeper then takes on what the entry records, unless
// the new entry's own sweeper watches it already.
//
// The first look needs the same care, and cannot learn it from the entry: a
// sweeper starts a moment after the run that launched its server let go of
// the entry's lock, and the entry may have been taken apart and made anew
// around another server in that moment. The launching run therefore names
// the server in the sweeper's environment, and a sweeper whose first look
// finds the entry recording anything else stops that server before it
// takes on (or leaves to its own sweeper) what the entry records. A first
// look that finds no entry at all (the sweeper refuses it and exits 2) stops
// that server as well.
//
// The sweeper stops only marked servers (the shared app-server): an
// unmarked record means the entry belongs to an HTTP control server, which
// is reclaimed by its own takers, so the sweeper leaves at once.
#include "core/io/servers/server_sweeper.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "core/domain/servers/pool_key.hpp"
#include "core/domain/servers/pool_record.hpp"
#include "core/domain/servers/shared_server_texts.hpp"
#include "core/io/process/self_launch.hpp"
#include "core/io/servers/app_server_stop.hpp"
#include "core/io/servers/pool_files.hpp"
#include "core/io/servers/pooled_process.hpp"
#include "core/io/servers/server_pool.hpp"
#include "core/support/fs.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::io {

namespace fs = std::filesystem;
using domain::servers::LeaseHolder;
using domain::servers::ProcessIdentity;
using domain::servers::ServerMarker;
using domain::servers::ServerRecord;

namespace {

// The path without trailing slashes, and its last segment.
std::pair<std::string, std::string> split_last(std::string text) {
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  const std::size_t slash = text.rfind('/');
  if (slash == std::string::npos) return {text, text};
  return {text, text.substr(slash + 1)};
}

std::optional<LeaseHolder> self_holder() {
  const pid_t pid = ::getpid();
  auto identity = process_identity(pid);
  if (!identity) return std::nullopt;
  return LeaseHolder{static_cast<std::uint32_t>(pid), std::move(*identity)};
}

// The server a sweeper watches, as the entry recorded it when the sweeper
// took it on. The marker finds its processes wherever its entry went.
struct WatchedServer {
  std::uint32_t pid;
  ProcessIdentity identity;
  ServerMarker marker;
  friend bool operator==(const WatchedServer&, const WatchedServer&) = default;
};

// The server this sweeper was started for, as its launcher named it; none
// when the variable is unset or names no marker (a sweeper started by hand).
std::optional<ServerMarker> started_for() {
  const char* value = std::getenv(std::string(domain::servers::k_sweeper_server_variable).c_str());
  if (value == nullptr) return std::nullopt;
  auto marker = ServerMarker::make(value);
  if (!marker) return std::nullopt;
  return std::move(*marker);
}

bool records(const std::optional<ServerRecord>& record, const WatchedServer& watched) {
  return record && record->pid == watched.pid && record->identity == watched.identity &&
         record->marker == watched.marker;
}

// A "leases" that is a link, or an entry that is gone or refused, is as
// taken apart as a missing one.
bool leases_directory_present(const fs::path& entry) {
  const auto dir = PrivateDir::open(entry, k_pool_role);
  return dir && dir->has_subdir(k_pool_leases_name);
}

// With the entry's lock held and `record` just read from the entry: settles
// who sweeps the entry and takes on the server `record` names; none ends
// the sweep. The caller's reading is the one judged, never a second one: the
// lock keeps out the runs, not a deletion of the state directory, which may
// take the record away between two reads.
std::optional<WatchedServer> take_on(const PrivateDir& dir, const std::optional<LeaseHolder>& self,
                                     const std::optional<ServerRecord>& record) {
  if (const auto other = read_sweeper_record(dir)) {
    const bool is_self = self && *self == *other;
    if (!is_self && holder_alive(*other)) return std::nullopt;
  }
  if (self) {
    (void)dir.write_record(k_sweeper_record_name, domain::servers::lease_holder_json(*self));
  }
  if (!record || !record->marker) {
    dir.remove(k_sweeper_record_name);
    return std::nullopt;
  }
  return WatchedServer{record->pid, record->identity, *record->marker};
}

// One round: what to watch from now on, none when the sweep ends.
std::optional<WatchedServer> look_again(const fs::path& entry, const WatchedServer& watched,
                                        const std::optional<LeaseHolder>& self) {
  // The entry was taken apart under the server: nobody can lease it any
  // more.
  if (!leases_directory_present(entry)) return std::nullopt;
  auto lock = lock_pool_entry(entry);
  if (!lock) return std::nullopt;
  const PrivateDir& dir = lock->entry();
  const auto record = read_server_record(dir);
  if (!records(record, watched)) {
    // The entry was made anew around another server, or lost its record:
    // its sweeper, this one or a new one, watches what it now records.
    return take_on(dir, self, record);
  }
  (void)reclaim_dead_leases(dir, domain::servers::k_default_app_server_linger);
  const auto reclaimed = read_server_record(dir);
  if (records(reclaimed, watched)) return watched;
  return take_on(dir, self, reclaimed);
}

}  // namespace

std::optional<SweeperExit> sweeper_main() {
  set_self_launch_mark();
  const char* value = std::getenv(std::string(domain::servers::k_sweeper_variable).c_str());
  if (value == nullptr) return std::nullopt;
  const fs::path entry(value);
  if (auto checked = check_sweeper_entry(entry); !checked) {
    // The entry may have been taken apart before this first look (the state
    // directory deleted under a server just started): no entry records the
    // server this sweeper was started for, and nothing else would stop it.
    if (const auto server = started_for()) stop_server_processes(*server);
    return SweeperExit{
        2, domain::servers::sweeper_refusal_text(support::decode_lossy(value), checked.error())};
  }
  sweep_servers(entry, started_for());
  return SweeperExit{0, std::nullopt};
}

std::expected<void, std::string> check_sweeper_entry(const std::optional<fs::path>& pool,
                                                     const fs::path& path) {
  if (!pool) return std::unexpected(std::string(domain::servers::k_sweeper_no_state_reason));
  const auto [whole, name] = split_last(path.string());
  if (name.empty() || name == "." || name == ".." || name == "/" || !support::is_valid_utf8(name) ||
      !domain::servers::check_pool_key(name)) {
    return std::unexpected(std::string(domain::servers::k_sweeper_no_key_reason));
  }
  std::error_code error;
  const fs::path canonical_pool = fs::canonical(*pool, error);
  if (error) return std::unexpected(pool->string() + ": " + error.message());

  const auto not_under = [&] {
    return std::unexpected(domain::servers::sweeper_not_under_pool_reason(canonical_pool.string()));
  };
  struct stat status {};
  if (::lstat(whole.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return not_under();
  fs::path parent = fs::path(whole).parent_path();
  if (parent.empty()) parent = ".";
  const fs::path canonical_parent = fs::canonical(parent, error);
  if (error || canonical_parent != canonical_pool) return not_under();
  return {};
}

std::expected<void, std::string> check_sweeper_entry(const fs::path& path) {
  return check_sweeper_entry(servers_dir(), path);
}

void sweep_servers(const fs::path& entry, const std::optional<ServerMarker>& started_for) {
  const std::optional<LeaseHolder> self = self_holder();
  std::optional<WatchedServer> watched;
  bool still_recorded = false;
  if (auto lock = lock_pool_entry(entry)) {
    // One reading decides both whether the server this sweeper was started
    // for is still recorded and what to watch; two could disagree, and
    // leave that server neither watched nor stopped.
    const auto record = read_server_record(lock->entry());
    still_recorded = started_for && record && record->marker == started_for;
    watched = take_on(lock->entry(), self, record);
  }
  // Stopped with the entry unlocked, as in every round: a stop waits out its
  // grace period.
  if (started_for && !still_recorded) stop_server_processes(*started_for);
  while (watched) {
    std::this_thread::sleep_for(domain::servers::k_sweeper_poll_period);
    std::optional<WatchedServer> next = look_again(entry, *watched, self);
    // Whatever became of the entry, the server this sweeper watched does
    // not outlive the watch: once no entry records it, nothing else would
    // ever stop it. One the pool stopped already leaves nothing to find.
    if (next != watched) stop_server_processes(watched->marker);
    watched = std::move(next);
  }
}

}  // namespace tallyforge::io
