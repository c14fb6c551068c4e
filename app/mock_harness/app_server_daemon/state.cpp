/*
 * Turns the in-memory daemon state into its outward forms: a JSON snapshot on disk, WebSocket text
 * frames on client sockets and lines in per-connection logs. A result or error reply is wrapped as
 * JSON-RPC and handed to send_frame, which logs it before writing it to the socket. Snapshots pass
 * through publish_private, so they appear whole, while logs are appended to. The numeric settings
 * share one strict parser that stops the process on bad text instead of falling back.
 */
#include "app/mock_harness/app_server_daemon/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>

#include "app/mock_harness/mock_common.hpp"
#include "app/mock_harness/mock_io.hpp"
#include "core/domain/servers/websocket_frame.hpp"
#include "core/support/json/json_write.hpp"
#include "core/support/text/trim.hpp"

namespace tallyforge::app::mock_harness::daemon {

namespace {

constexpr mode_t k_private_file = 0600;
constexpr mode_t k_private_dir = 0700;

// Dereferences mock_dir without a test, so callers must first check that it is set, as
// write_daemon_state does.
std::string state_path(const DaemonState& state) {
  return *state.mock_dir + "/state-" + std::to_string(state.pid) + ".json";
}

// Reports memory_bytes as the length of the thread's ballast string, not as measured memory.
// Subscribers come out in ascending order because they are kept in a std::set.
json loaded_view(const DaemonState& state) {
  json loaded = json::object();
  for (const auto& [id, thread] : state.loaded) {
    json subscribers = json::array();
    for (const std::uint64_t conn : thread.subscribers) {
      subscribers.push_back(conn);
    }
    loaded[id] = json{
        {"active_turn", thread.active_turn ? json(*thread.active_turn) : json(nullptr)},
        {"commands_running", thread.commands_running},
        {"memory_bytes", static_cast<std::uint64_t>(thread.ballast.size())},
        {"subscribers", std::move(subscribers)},
    };
  }
  return loaded;
}

// Shared by the three public widths, so they accept the same syntax and differ only in the largest
// value. A sign alone or blank text fails, because at least one digit must remain after trimming.
template <class Unsigned>
Unsigned parse_whole(std::string_view name, std::string_view value) {
  std::string_view digits = support::trim_white_space(value);
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
  }
  bool ok = !digits.empty();
  Unsigned number = 0;
  const Unsigned max = std::numeric_limits<Unsigned>::max();
  for (const char c : digits) {
    if (!ok) break;
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    const auto digit = static_cast<Unsigned>(c - '0');
    // Tests before multiplying, so the unsigned value cannot wrap. For 32 bits, with 429496729
    // read so far, a next digit 5 passes since (4294967295 - 5) / 10 is 429496729, while 6 gives
    // 429496728 and is rejected.
    if (number > (max - digit) / 10) {
      ok = false;
      break;
    }
    number = static_cast<Unsigned>(number * 10 + digit);
  }
  if (!ok) {
    std::string message(name);
    message += " must be a whole number, got `";
    message += value;
    message += '`';
    mock_fatal(message);
  }
  return number;
}

// The fallback applies only when env_given yields no value; a value that is present but malformed
// is fatal.
std::uint64_t setting(const char* name, std::uint64_t fallback) {
  const auto value = env_given(name);
  return value ? parse_whole_number(name, *value) : fallback;
}

// Guards g_threads. Its threads stay joinable, and destroying a joinable std::thread calls
// std::terminate, so entries must not be erased while the process runs.
std::mutex g_threads_mutex;
std::vector<std::thread> g_threads;

}  // namespace

const std::string* ThreadConfig::env_entry(std::string_view name) const {
  const auto found = env.find(std::string(name));
  return found == env.end() ? nullptr : &found->second;
}

void write_daemon_state(const DaemonState& state) {
  if (!state.mock_dir) {
    return;
  }
  // Connections and known threads come from unordered maps, so a reader of the snapshot must not
  // rely on the order of either array.
  json connections = json::array();
  for (const auto& [id, connection] : state.connections) {
    connections.push_back(id);
  }
  json known = json::array();
  for (const auto& [id, config] : state.known) {
    known.push_back(id);
  }
  json rss = json::array();
  for (const std::uint64_t bytes : state.open_rss) {
    rss.push_back(bytes);
  }
  const json document{
      {"approvals", state.approvals},
      {"commands", state.commands},
      {"connections", std::move(connections)},
      {"interrupts", state.interrupts},
      {"known", std::move(known)},
      {"loaded", loaded_view(state)},
      {"open_rss", std::move(rss)},
      {"pid", state.pid},
      {"releases", state.releases},
      {"turns", state.turns},
  };
  (void)publish_private(state_path(state), support::to_json_text(document));
}

void log_connection_record(DaemonState& state, std::uint64_t conn_id, std::string_view key,
                           const json& value) {
  const auto found = state.connections.find(conn_id);
  if (found == state.connections.end() || !found->second.log.valid()) {
    return;
  }
  json record = json::object();
  record[std::string(key)] = value;
  // The newline joins the record in one buffer, so a single write_all call covers the whole line.
  std::string line = support::to_json_text(record);
  line += '\n';
  (void)write_all(found->second.log.get(), line);
}

void send_frame(DaemonState& state, std::uint64_t conn_id, const json& value) {
  // Logged before the socket write, so the log shows what the daemon tried to send even if the
  // peer has gone.
  log_connection_record(state, conn_id, "out", value);
  const auto found = state.connections.find(conn_id);
  if (found == state.connections.end()) {
    return;
  }
  Writer& writer = *found->second.writer;
  // Encoded before the writer lock is taken, which keeps the lock to the write itself.
  const std::string frame = domain::servers::ws_encode_frame(
      domain::servers::ws_opcode::text, support::to_json_text(value), std::nullopt);
  std::lock_guard lock(writer.mutex);
  (void)write_all(writer.fd.get(), frame);
}

void send_result(DaemonState& state, std::uint64_t conn_id, const json& id, json result) {
  send_frame(state, conn_id, json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
}

void send_error(DaemonState& state, std::uint64_t conn_id, const json& id,
                std::string_view message) {
  // In JSON-RPC, -32600 means Invalid Request; here it goes out whatever the failure was, so
  // clients can tell errors apart only by the message.
  send_frame(
      state, conn_id,
      json{{"error", {{"code", -32600}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}});
}

std::uint64_t parse_whole_number(std::string_view name, std::string_view value) {
  return parse_whole<std::uint64_t>(name, value);
}

std::uint32_t parse_whole_number_u32(std::string_view name, std::string_view value) {
  return parse_whole<std::uint32_t>(name, value);
}

support::Uint128 parse_whole_number_u128(std::string_view name, std::string_view value) {
  return parse_whole<support::Uint128>(name, value);
}

std::uint64_t server_bytes_setting() { return setting("CODEX_MOCK_SERVER_BYTES", 0); }
std::uint64_t thread_bytes_setting() { return setting("CODEX_MOCK_THREAD_BYTES", 0); }
std::uint64_t early_frames_setting() { return setting("CODEX_MOCK_EARLY_FRAMES", 1); }

// Unset means a page as large as the type allows, in effect no paging. Zero is refused because a
// page must hold at least one entry.
std::uint64_t loaded_page_setting() {
  const std::uint64_t page =
      setting("CODEX_MOCK_LOADED_PAGE", std::numeric_limits<std::uint64_t>::max());
  if (page == 0) {
    mock_fatal("CODEX_MOCK_LOADED_PAGE must be at least 1");
  }
  return page;
}

// Walks the status text line by line until one starts with VmRSS:. A line reading "VmRSS: 2048 kB"
// gives 2048 * 1024 = 2097152. A missing line or unreadable number gives 0, which callers cannot
// tell from a real zero.
std::uint64_t current_rss_bytes() {
  const auto status = read_file("/proc/self/status");
  if (!status) {
    return 0;
  }
  std::string_view rest(*status);
  for (;;) {
    if (rest.starts_with("VmRSS:")) {
      rest.remove_prefix(6);
      const auto unit = rest.find("kB");
      const auto newline = rest.find('\n');
      // The unit has to be on the same line; otherwise the kB of a later entry would be found and
      // the text between taken as the number.
      if (unit == std::string_view::npos || (newline != std::string_view::npos && unit > newline)) {
        return 0;
      }
      std::string_view digits = support::trim_white_space(rest.substr(0, unit));
      if (digits.starts_with('+')) digits.remove_prefix(1);
      const auto kib = parse_u64(digits);
      return kib && *kib <= std::numeric_limits<std::uint64_t>::max() / 1024 ? *kib * 1024 : 0;
    }
    const auto newline = rest.find('\n');
    if (newline == std::string_view::npos) {
      return 0;
    }
    rest.remove_prefix(newline + 1);
  }
}

// Creates one prefix at a time: "/a/b" tries "/", "/a", then "/a/b". Directories that already
// exist are accepted and keep their mode. Any other error ends the walk silently, and the caller
// notices only when it opens a file there.
void create_private_dirs(const std::string& path) {
  std::error_code ignored;
  std::filesystem::path built;
  for (const auto& part : std::filesystem::path(path)) {
    built /= part;
    if (::mkdir(built.c_str(), k_private_dir) != 0 && errno != EEXIST) {
      return;
    }
  }
}

// O_APPEND puts every write at the current end of the file, so separate descriptors on one path do
// not overwrite each other. The mode applies only when the file is created.
support::Fd open_private_append(const std::string& path) {
  auto fd = support::open_file(path, O_WRONLY | O_APPEND | O_CREAT, k_private_file);
  return fd ? std::move(*fd) : support::Fd();
}

void append_private(const std::string& path, std::string_view bytes) {
  const support::Fd fd = open_private_append(path);
  if (fd.valid()) {
    (void)write_all(fd.get(), bytes);
  }
}

// Truncates in place, so a reader may catch the file empty or partly written; use publish_private
// where that matters.
bool replace_private(const std::string& path, std::string_view bytes) {
  auto fd = support::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, k_private_file);
  return fd && write_all(fd->get(), bytes);
}

// The temporary sits beside its target, so the rename stays within one file system and replaces
// the file in one step. If the write fails, the old file remains. The temporary's name is fixed,
// so calls for the same path must not overlap.
bool publish_private(const std::string& path, std::string_view bytes) {
  const std::string temporary = path + ".tmp";
  return replace_private(temporary, bytes) && ::rename(temporary.c_str(), path.c_str()) == 0;
}

// The lock covers the vector, not the body, which runs independently once started.
bool start_kept_thread(std::function<void()> body) {
  try {
    std::lock_guard lock(g_threads_mutex);
    g_threads.emplace_back(std::move(body));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void sleep_forever(std::uint64_t nap_ms) {
  for (;;) {
    sleep_ms(nap_ms);
  }
}

}  // namespace tallyforge::app::mock_harness::daemon
