// The records of the server pool: "server.json" (the entry's running
// server), lease files (who holds the server and, on the shared app-server,
// which thread and turn the holder drives), "sweeper.json" (the entry's
// sweeper) and "retired.json" (servers found unusable while other runs
// still held them), with the validated texts they carry.
//
// Several processes read these files, some of other versions and some that
// died half-way through a write, so readers are strict about the values
// they rely on and lenient about the rest: unknown keys are skipped (even
// when repeated), a known key given twice is refused, null counts as missing
// for optional keys. Whoever reads a file treats a refusal as "absent" or
// "dead", never as a reason to stop; the refusal texts below are fixed all
// the same because building a record from bad values uses the same checks.
//
// Writing: "server.json" is pretty JSON (two-space indentation, keys in a
// fixed order, "idle_since" always present, other optional keys only when
// set, one final line feed); lease files, "sweeper.json" and "retired.json"
// are compact JSON without a final line feed. Files themselves are read and written by
// core/io/servers/pool_files.hpp.
//
// Pure; safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/servers/server_address.hpp"
#include "core/support/uuid.hpp"

namespace tallyforge::domain::servers {

enum class TextRule : std::uint8_t {
  process_identity,
  server_marker,
  dispatch_marker,
  thread_id,
  turn_id
};

// Why `text` breaks `rule`, or nothing when it passes: "a process identity
// must not be empty", or "{value} is not a server marker" (dispatch marker,
// thread id, turn id) with the value as a quoted literal, for an empty text
// or one holding a control character (U+0000-U+001F, U+007F-U+009F).
std::optional<std::string> refuse_text(TextRule rule, std::string_view text);

// A text known to pass its rule.
template <TextRule Rule>
class CheckedText {
 public:
  static std::expected<CheckedText, std::string> make(std::string text) {
    if (auto refusal = refuse_text(Rule, text)) return std::unexpected(std::move(*refusal));
    return CheckedText(std::move(text));
  }
  // A fresh marker: the hyphenated lower-case form of a version-7 UUID.
  static CheckedText from_uuid(const support::Uuid& uuid);

  const std::string& text() const noexcept { return m_text; }
  friend bool operator==(const CheckedText&, const CheckedText&) = default;

 private:
  explicit CheckedText(std::string text) : m_text(std::move(text)) {}
  std::string m_text;
};

// A process named over time: the start time of /proc/<pid>/stat.
using ProcessIdentity = CheckedText<TextRule::process_identity>;
using ServerMarker = CheckedText<TextRule::server_marker>;
using DispatchMarker = CheckedText<TextRule::dispatch_marker>;
using ThreadId = CheckedText<TextRule::thread_id>;
using TurnId = CheckedText<TextRule::turn_id>;

// A process id: not 0 ("0 is not a process id") and within 32 bits.
std::expected<std::uint32_t, std::string> check_pid(std::uint64_t pid);

// An argument list whose first element names a program once white space is
// trimmed; otherwise "a launch argv must name a program".
class LaunchArgv {
 public:
  static std::expected<LaunchArgv, std::string> make(std::vector<std::string> items);
  const std::vector<std::string>& items() const noexcept { return m_items; }
  friend bool operator==(const LaunchArgv&, const LaunchArgv&) = default;

 private:
  explicit LaunchArgv(std::vector<std::string> items) : m_items(std::move(items)) {}
  std::vector<std::string> m_items;
};

struct ServerRecord {
  std::uint32_t pid;
  ProcessIdentity identity;
  LaunchArgv argv;
  ServerAddress address;
  std::optional<std::uint64_t> idle_since;     // Unix seconds at which the server became idle
  std::optional<std::uint64_t> idle_since_ms;  // the same instant in milliseconds
  std::optional<ServerMarker> marker;
  std::optional<std::uint64_t> linger_ms;  // overrides the reclaimer's own linger
  friend bool operator==(const ServerRecord&, const ServerRecord&) = default;
};

struct LeaseHolder {
  std::uint32_t pid;
  ProcessIdentity identity;
  friend bool operator==(const LeaseHolder&, const LeaseHolder&) = default;
};

struct LeasedThread {
  ThreadId id;
  std::optional<TurnId> turn;
  friend bool operator==(const LeasedThread&, const LeasedThread&) = default;
};

// What a holder of the shared app-server is doing on it.
struct LeaseNote {
  DispatchMarker marker;
  std::optional<LeasedThread> thread;
  friend bool operator==(const LeaseNote&, const LeaseNote&) = default;
};

struct LeaseFile {
  LeaseHolder holder;
  std::optional<LeaseNote> note;
  friend bool operator==(const LeaseFile&, const LeaseFile&) = default;
};

// A server retired while other runs held it: it takes no new lease, and is
// stopped once none of the leases that held it then is left. "retired.json"
// is a list of them: [{"server": <record>, "leases": [<lease file name>..]}].
struct RetiredServer {
  ServerRecord server;
  std::vector<std::string> leases;
  friend bool operator==(const RetiredServer&, const RetiredServer&) = default;
};

// The text of "server.json"; fails only for a socket path that is not UTF-8.
std::expected<std::string, std::string> server_record_text(const ServerRecord& record);
std::expected<ServerRecord, std::string> parse_server_record(std::string_view text);

// {"pid":..,"identity":".."}: a new lease file, or "sweeper.json".
std::string lease_holder_json(const LeaseHolder& holder);
// Reads the holder of a lease file or of "sweeper.json": keys other than
// "pid" and "identity" ("note" among them, even repeated) are skipped.
std::expected<LeaseHolder, std::string> parse_lease_holder(std::string_view text);
// A lease file with its note, compact, "note" omitted when absent.
std::string lease_file_json(const LeaseFile& lease);
std::expected<LeaseFile, std::string> parse_lease_file(std::string_view text);

// The text of "retired.json"; fails only for a socket path that is not UTF-8.
std::expected<std::string, std::string> retired_servers_text(
    const std::vector<RetiredServer>& servers);
std::expected<std::vector<RetiredServer>, std::string> parse_retired_servers(std::string_view text);

}  // namespace tallyforge::domain::servers
