// The app-server daemon's shared state and the small operations every part
// of the daemon uses on it: the state file, frames to one connection, the
// per-connection log, the two reply forms, the whole-number settings and the
// daemon's private files.
//
// One DaemonState per process lives in a SharedState behind one mutex. Every
// function here that takes a DaemonState& expects that mutex held by the
// caller; frames are written under the state mutex and then the connection's
// writer lock, always in that order, and nothing takes the state mutex while
// holding a writer lock. Sleeps and waits never hold the state mutex.
//
// Every file of the daemon (state, server, connection logs, thread files,
// capture and rollout files) is private: files 0600, directories 0700. They
// carry whole thread environments, tokens included. Write errors on files
// and sockets are ignored throughout; fatal stops go through mock_fatal.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/support/fs.hpp"
#include "core/support/text/number_text.hpp"

namespace tallyforge::app::mock_harness::daemon {

using nlohmann::json;

// The write side of one connection's socket; every write to the client goes
// through `mutex`. A send timeout bounds how long a peer that stops reading
// can keep the writer (and with it the state mutex) busy.
struct Writer {
  std::mutex mutex;
  support::Fd fd;
};

struct DaemonConnection {
  std::vector<std::string> frames;  // raw requests seen before a capture file opened
  std::shared_ptr<Writer> writer;
  support::Fd log;      // conn-{pid}-{id}.jsonl, when the mock directory has one
  support::Fd capture;  // the thread environment's MOCK_CODEX_APP_SERVER_LOG
  bool read_shut = false;
};

struct ThreadConfig {
  std::string cwd;
  std::vector<std::string> env_exclude;
  std::optional<std::string> model;
  std::optional<std::string> approval_policy;
  std::optional<std::string> sandbox;
  std::map<std::string, std::string> env;
  // config.thread_unload_delay_secs of the request that opened the thread:
  // only 0 unloads it when its last subscriber leaves. Like the real
  // server's delay (a minute or so), anything else keeps it loaded, here
  // for the daemon's life.
  std::optional<std::uint64_t> unload_delay_secs;

  // The entry of `env` named `name`, or null.
  const std::string* env_entry(std::string_view name) const;
  bool has_env(std::string_view name) const { return env_entry(name) != nullptr; }
};

struct LoadedThread {
  std::optional<std::uint64_t> pending_approval;
  ThreadConfig config;
  std::string ballast;
  std::optional<std::string> active_turn;
  std::set<std::uint64_t> subscribers;
  std::uint64_t turn_count = 0;
  std::uint64_t commands_running = 0;
  // While the thread is loaded: an exclusive flock on its writer file under
  // $CODEX_HOME/sessions, which a `codex exec resume` of the thread finds
  // taken (the real Codex's "already has an active writer").
  support::Fd writer;
};

inline constexpr std::uint64_t k_first_request_id = std::uint64_t{1} << 50;

struct DaemonState {
  std::string fault;
  json turns = json::array();
  json commands = json::array();
  json approvals = json::array();
  json interrupts = json::array();
  json releases = json::array();
  std::vector<std::uint64_t> open_rss;
  std::optional<std::string> mock_dir;
  std::optional<std::string> first_thread_id;
  std::unordered_map<std::uint64_t, DaemonConnection> connections;
  std::unordered_map<std::string, LoadedThread> loaded;
  std::unordered_map<std::string, ThreadConfig> known;
  std::uint64_t thread_bytes = 0;
  std::uint64_t next_connection_id = 1;
  std::uint64_t next_thread_number = 1;
  std::uint64_t next_request_id = k_first_request_id;
  std::uint32_t pid = 0;
  bool broadcast = false;
  bool ignore_unsubscribe = false;

  bool fault_is(std::string_view name) const { return fault == name; }
};

struct SharedState {
  std::mutex mutex;
  DaemonState state;
};
using StatePtr = std::shared_ptr<SharedState>;

// Rewrites state-{pid}.json (through a .tmp sibling and a rename); nothing
// without a mock directory.
void write_daemon_state(const DaemonState& state);

// One text frame holding the compact JSON of `value`, logged as "out"; an
// unregistered id gets nothing.
void send_frame(DaemonState& state, std::uint64_t conn_id, const json& value);
// {key: value} as one line of the connection's log, when it has one.
void log_connection_record(DaemonState& state, std::uint64_t conn_id, std::string_view key,
                           const json& value);

// The reply forms every handler uses; errors always carry code -32600.
void send_result(DaemonState& state, std::uint64_t conn_id, const json& id, json result);
void send_error(DaemonState& state, std::uint64_t conn_id, const json& id,
                std::string_view message);

// Whole numbers of the scripting variables: surrounding white space, one
// optional "+", digits, within range; anything else is the fatal
// "{name} must be a whole number, got `{value}`" with the untrimmed value.
std::uint64_t parse_whole_number(std::string_view name, std::string_view value);
std::uint32_t parse_whole_number_u32(std::string_view name, std::string_view value);
support::Uint128 parse_whole_number_u128(std::string_view name, std::string_view value);

std::uint64_t server_bytes_setting();
std::uint64_t thread_bytes_setting();
std::uint64_t early_frames_setting();
std::uint64_t loaded_page_setting();

// VmRSS of /proc/self/status in bytes; 0 when unreadable.
std::uint64_t current_rss_bytes();

// The daemon's private files: created 0600 (directories 0700), errors
// ignored. `append_private` keeps the descriptor closed between writes.
void create_private_dirs(const std::string& path);
void append_private(const std::string& path, std::string_view bytes);
support::Fd open_private_append(const std::string& path);
bool replace_private(const std::string& path, std::string_view bytes);
// Writes `path` + ".tmp" and renames it over `path`, so a reader that finds
// the file (a test waiting for it, say) never sees it half-written.
bool publish_private(const std::string& path, std::string_view bytes);

// Starts `body` on a thread that is kept, never joined: the daemon only
// ends through _exit, so no destructor runs under a live thread. False when
// the system refuses a thread.
bool start_kept_thread(std::function<void()> body);

// Sleeps forever in naps of `nap_ms`.
[[noreturn]] void sleep_forever(std::uint64_t nap_ms);

}  // namespace tallyforge::app::mock_harness::daemon
