/*
 * Turns the pool's records into JSON text and back, and checks the texts, process ids and argument
 * lists they carry. Each parser keeps a local RecordJson, wraps its objects in RecordObject and
 * hands them down through the read helpers; the first refusal ends the read and travels up
 * unchanged as the error string. The writers drive a JsonWriter over a local string and follow a
 * fixed key order. A server record goes through one reader and one writer wherever it occurs, so
 * its form inside a retired list has the same members as one that stands alone.
 */
#include "core/domain/servers/pool_record.hpp"

#include <limits>

#include "core/support/assert.hpp"
#include "core/support/json/json_wording.hpp"
#include "core/support/json/json_write.hpp"
#include "core/support/text/quoted_value.hpp"
#include "core/support/text/trim.hpp"
#include "core/support/text/utf8.hpp"
#include "core/support/try.hpp"

namespace tallyforge::domain::servers {

namespace {

using Json = nlohmann::json;

// process_identity leaves the switch by break and shares the final return, which also gives a
// value for a rule outside the enumerators.
std::string_view noun_of(TextRule rule) {
  switch (rule) {
    case TextRule::server_marker:
      return "server marker";
    case TextRule::dispatch_marker:
      return "dispatch marker";
    case TextRule::thread_id:
      return "thread id";
    case TextRule::turn_id:
      return "turn id";
    case TextRule::process_identity:
      break;
  }
  return "process identity";
}

// Two refusals are possible here: a value that is not a string fails in read_string, and a string
// that breaks the rule fails in make. The number 5 gives a type error, while "" gives the rule's
// own message.
template <class Text>
std::expected<Text, std::string> read_checked(const Json& value) {
  TRY_ASSIGN(std::string text, read_string(value));
  return Text::make(std::move(text));
}

// An absent or null member gives an empty optional, but a member that is present and bad is an
// error rather than "not set". For a turn, null reads as no turn while "" is refused.
template <class Text>
std::expected<std::optional<Text>, std::string> read_optional_checked(const RecordObject& object,
                                                                      std::string_view key) {
  TRY_ASSIGN(const Json* member, object.optional(key));
  if (member == nullptr) return std::optional<Text>();
  TRY_ASSIGN(Text text, read_checked<Text>(*member));
  return std::optional<Text>(std::move(text));
}

std::expected<std::optional<std::uint64_t>, std::string> read_optional_u64(
    const RecordObject& object, std::string_view key) {
  TRY_ASSIGN(const Json* member, object.optional(key));
  if (member == nullptr) return std::optional<std::uint64_t>();
  TRY_ASSIGN(const std::uint64_t number, read_u64(*member));
  return std::optional<std::uint64_t>(number);
}

std::expected<std::uint32_t, std::string> read_pid(const RecordObject& object) {
  TRY_ASSIGN(const Json* member, object.required("pid"));
  // Tested before read_u64 so that an oversized pid is refused in the JSON wording with u32 as the
  // expected type: 4294967296 stops here. A negative number is not unsigned, so -1 passes this
  // test and is refused by read_u64 instead; 0 passes both and is refused by check_pid.
  if (member->is_number_unsigned() &&
      member->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(support::json_invalid_value(*member, "u32"));
  }
  TRY_ASSIGN(const std::uint64_t pid, read_u64(*member));
  return check_pid(pid);
}

// One element that is not a string refuses the whole list. An empty array has the right type and
// gets through the loop, and it is LaunchArgv::make that turns it down.
std::expected<LaunchArgv, std::string> read_argv(const Json& value) {
  if (!value.is_array()) return std::unexpected(support::json_invalid_type(value, "a sequence"));
  std::vector<std::string> items;
  for (const Json& item : value.get_ref<const Json::array_t&>()) {
    TRY_ASSIGN(std::string text, read_string(item));
    items.push_back(std::move(text));
  }
  return LaunchArgv::make(std::move(items));
}

// The empty pointer makes a lookup of "pid" search the repeats for "/pid", the form in which the
// parser noted them. The returned object refers to `record`, so the caller must keep that alive
// while it reads.
std::expected<RecordObject, std::string> top_object(const RecordJson& record) {
  if (!record.value.is_object()) {
    return std::unexpected(support::json_invalid_type(record.value, "a map"));
  }
  return RecordObject(record.value, record, "");
}

// Looks up two keys and ignores the others, which lets it serve a lease file and a server object
// as well as a bare holder. The caller must already know that the value is an object, since the
// lookup takes the members by get_ref, which throws for another type.
std::expected<LeaseHolder, std::string> read_holder(const RecordObject& object) {
  TRY_ASSIGN(const std::uint32_t pid, read_pid(object));
  TRY_ASSIGN(const Json* identity, object.required("identity"));
  TRY_ASSIGN(ProcessIdentity checked, read_checked<ProcessIdentity>(*identity));
  return LeaseHolder{pid, std::move(checked)};
}

std::expected<LeasedThread, std::string> read_thread(const RecordObject& object) {
  // Must come before the lookups: they would throw on a value that is not an object, whereas this
  // returns a refusal.
  if (!object.is_object())
    return std::unexpected(support::json_invalid_type(object.value(), "a map"));
  TRY_ASSIGN(const Json* id, object.required("id"));
  TRY_ASSIGN(ThreadId thread, read_checked<ThreadId>(*id));
  TRY_ASSIGN(std::optional<TurnId> turn, read_optional_checked<TurnId>(object, "turn"));
  return LeasedThread{std::move(thread), std::move(turn)};
}

std::expected<LeaseNote, std::string> read_note(const RecordObject& object) {
  if (!object.is_object())
    return std::unexpected(support::json_invalid_type(object.value(), "a map"));
  TRY_ASSIGN(const Json* marker, object.required("marker"));
  TRY_ASSIGN(DispatchMarker dispatch, read_checked<DispatchMarker>(*marker));
  TRY_ASSIGN(const Json* thread, object.optional("thread"));
  std::optional<LeasedThread> leased;
  if (thread != nullptr) {
    // child extends the pointer along with the value. A repeated "id" in here is noted as
    // "/note/thread/id" and would be missed under a shorter pointer.
    TRY_ASSIGN(leased, read_thread(object.child("thread", *thread)));
  }
  return LeaseNote{std::move(dispatch), std::move(leased)};
}

// Writes into an object the caller has opened and leaves it open, so that lease_file_json can add
// the note after these members.
void write_holder_members(support::JsonWriter& writer, const LeaseHolder& holder) {
  writer.member("pid", holder.pid).member("identity", holder.identity.text());
}

std::expected<void, std::string> write_server_object(support::JsonWriter& writer,
                                                     const ServerRecord& record) {
  writer.begin_object();
  writer.member("pid", record.pid).member("identity", record.identity.text());
  writer.key("argv").begin_array();
  for (const std::string& item : record.argv.items()) writer.value(item);
  writer.end_array();
  writer.key("address");
  // A refusal here returns with the object still open and part of the text written. Callers must
  // give up their output string when this function fails, as both do by returning the error.
  TRY(write_server_address(writer, record.address));
  // Passed without a test, unlike the optional members below, so that the key is present even when
  // no idle time is set.
  writer.member("idle_since", record.idle_since);
  if (record.idle_since_ms) writer.member("idle_since_ms", *record.idle_since_ms);
  if (record.marker) writer.member("marker", record.marker->text());
  if (record.linger_ms) writer.member("linger_ms", *record.linger_ms);
  writer.end_object();
  return {};
}

// The members are read in a fixed order, which decides the refusal reported when several are bad:
// with pid 0 and no "argv", the caller hears about the pid.
std::expected<ServerRecord, std::string> read_server_object(const RecordObject& object) {
  if (!object.is_object()) {
    return std::unexpected(support::json_invalid_type(object.value(), "a map"));
  }
  TRY_ASSIGN(const LeaseHolder holder, read_holder(object));
  TRY_ASSIGN(const Json* argv_value, object.required("argv"));
  TRY_ASSIGN(LaunchArgv argv, read_argv(*argv_value));
  TRY_ASSIGN(const Json* address_value, object.required("address"));
  TRY_ASSIGN(ServerAddress address, read_server_address(object.child("address", *address_value)));
  TRY_ASSIGN(const auto idle_since, read_optional_u64(object, "idle_since"));
  TRY_ASSIGN(const auto idle_since_ms, read_optional_u64(object, "idle_since_ms"));
  TRY_ASSIGN(auto marker, read_optional_checked<ServerMarker>(object, "marker"));
  TRY_ASSIGN(const auto linger_ms, read_optional_u64(object, "linger_ms"));
  // The values must follow the field order of ServerRecord. The two idle times and the linger have
  // the same type, so swapping them would still compile.
  return ServerRecord{holder.pid, holder.identity, std::move(argv),   std::move(address),
                      idle_since, idle_since_ms,   std::move(marker), linger_ms};
}

std::expected<RetiredServer, std::string> read_retired(const RecordObject& object) {
  if (!object.is_object()) {
    return std::unexpected(support::json_invalid_type(object.value(), "a map"));
  }
  TRY_ASSIGN(const Json* server_value, object.required("server"));
  // The reads below this point work under a pointer such as "/0/server", so a repeat inside the
  // nested record is found as well.
  TRY_ASSIGN(ServerRecord server, read_server_object(object.child("server", *server_value)));
  TRY_ASSIGN(const Json* leases_value, object.required("leases"));
  if (!leases_value->is_array()) {
    return std::unexpected(support::json_invalid_type(*leases_value, "a sequence"));
  }
  std::vector<std::string> leases;
  for (const Json& item : leases_value->get_ref<const Json::array_t&>()) {
    TRY_ASSIGN(std::string name, read_string(item));
    leases.push_back(std::move(name));
  }
  return RetiredServer{std::move(server), std::move(leases)};
}

}  // namespace

std::optional<std::string> refuse_text(TextRule rule, std::string_view text) {
  // A process identity is only tested for being empty; the control characters that the other rules
  // refuse are accepted in it.
  if (rule == TextRule::process_identity) {
    if (text.empty()) return std::string("a process identity must not be empty");
    return std::nullopt;
  }
  // An empty text has no code points to loop over, so it has to be marked as refused beforehand.
  bool refused = text.empty();
  for (const char32_t c : support::code_points(text)) refused = refused || support::is_control(c);
  if (!refused) return std::nullopt;
  std::string message = support::quoted_literal(text, support::NulEscape::hex);
  message.append(" is not a ").append(noun_of(rule));
  return message;
}

// Goes through make like any other text, so a generated marker meets the same rule as one read
// from a file. The hyphenated form is neither empty nor holds control characters, hence an
// assertion instead of an error result.
template <TextRule Rule>
CheckedText<Rule> CheckedText<Rule>::from_uuid(const support::Uuid& uuid) {
  auto made = make(support::format_uuid(uuid));
  TALLYFORGE_ASSERT(made.has_value(), "a hyphenated uuid is a usable marker");
  return std::move(*made);
}

// from_uuid is defined in this source file, so other source files can link to it only for the
// rules instantiated here. Calling it on another CheckedText, such as ThreadId, needs a further
// line.
template class CheckedText<TextRule::server_marker>;
template class CheckedText<TextRule::dispatch_marker>;

std::expected<std::uint32_t, std::string> check_pid(std::uint64_t pid) {
  if (pid == 0) return std::unexpected(std::string("0 is not a process id"));
  // The comparison is made in 64 bits, before the cast: 4294967297 would otherwise be cut down to
  // 1 and pass for a real process id.
  if (pid > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected("invalid value: integer `" + std::to_string(pid) + "`, expected u32");
  }
  return static_cast<std::uint32_t>(pid);
}

std::expected<LaunchArgv, std::string> LaunchArgv::make(std::vector<std::string> items) {
  // The empty test must stay first, because front() on an empty vector is undefined. Trimming
  // serves the test alone: the items are stored as given, and later ones may be empty.
  if (items.empty() || support::trim_white_space(items.front()).empty()) {
    return std::unexpected(std::string("a launch argv must name a program"));
  }
  return LaunchArgv(std::move(items));
}

std::expected<std::string, std::string> server_record_text(const ServerRecord& record) {
  std::string out;
  support::JsonWriter writer(out, support::JsonLayout::pretty);
  TRY(write_server_object(writer, record));
  // Finishing comes before the line feed is added, so a failure the writer reports returns an
  // error and no text.
  if (auto done = writer.finish(); !done) return std::unexpected(done.error().text());
  out += '\n';
  return out;
}

// The result owns its strings, so it stays valid after `record`, into which all the member
// pointers point, is destroyed on return.
std::expected<ServerRecord, std::string> parse_server_record(std::string_view text) {
  TRY_ASSIGN(const RecordJson record, read_record_json(text));
  TRY_ASSIGN(const RecordObject object, top_object(record));
  return read_server_object(object);
}

std::string lease_holder_json(const LeaseHolder& holder) {
  std::string out;
  support::JsonWriter writer(out);
  writer.begin_object();
  write_holder_members(writer, holder);
  writer.end_object();
  return out;
}

// A damaged note does not hide the holder here: {"pid":7,"identity":"9","note":5} still gives pid
// 7, while parse_lease_file refuses the same text.
std::expected<LeaseHolder, std::string> parse_lease_holder(std::string_view text) {
  TRY_ASSIGN(const RecordJson record, read_record_json(text));
  TRY_ASSIGN(const RecordObject object, top_object(record));
  return read_holder(object);
}

// Without a note this makes the same writer calls as lease_holder_json, so the two texts are
// identical.
std::string lease_file_json(const LeaseFile& lease) {
  std::string out;
  support::JsonWriter writer(out);
  writer.begin_object();
  write_holder_members(writer, lease.holder);
  if (lease.note) {
    writer.key("note").begin_object().member("marker", lease.note->marker.text());
    // A turn is written only inside its thread, so it cannot appear without a thread id.
    if (const auto& thread = lease.note->thread) {
      writer.key("thread").begin_object().member("id", thread->id.text());
      if (thread->turn) writer.member("turn", thread->turn->text());
      writer.end_object();
    }
    writer.end_object();
  }
  writer.end_object();
  return out;
}

std::expected<LeaseFile, std::string> parse_lease_file(std::string_view text) {
  TRY_ASSIGN(const RecordJson record, read_record_json(text));
  TRY_ASSIGN(const RecordObject object, top_object(record));
  TRY_ASSIGN(LeaseHolder holder, read_holder(object));
  TRY_ASSIGN(const Json* note_value, object.optional("note"));
  std::optional<LeaseNote> note;
  // A missing or null note leaves the optional empty. One that is present but bad refuses the
  // whole lease file, even though the holder has already been read.
  if (note_value != nullptr) {
    TRY_ASSIGN(note, read_note(object.child("note", *note_value)));
  }
  return LeaseFile{std::move(holder), std::move(note)};
}

std::expected<std::string, std::string> retired_servers_text(
    const std::vector<RetiredServer>& servers) {
  std::string out;
  support::JsonWriter writer(out);
  writer.begin_array();
  for (const RetiredServer& retired : servers) {
    writer.begin_object().key("server");
    // One record that cannot be written fails the whole list, and the text built for the servers
    // before it is dropped.
    TRY(write_server_object(writer, retired.server));
    writer.key("leases").begin_array();
    for (const std::string& name : retired.leases) writer.value(name);
    writer.end_array().end_object();
  }
  writer.end_array();
  if (auto done = writer.finish(); !done) return std::unexpected(done.error().text());
  return out;
}

std::expected<std::vector<RetiredServer>, std::string> parse_retired_servers(
    std::string_view text) {
  TRY_ASSIGN(const RecordJson record, read_record_json(text));
  if (!record.value.is_array()) {
    return std::unexpected(support::json_invalid_type(record.value, "a sequence"));
  }
  std::vector<RetiredServer> servers;
  const auto& items = record.value.get_ref<const Json::array_t&>();
  // Counted by index because the position is part of the pointer: a repeated pid in the second
  // entry's server is noted as "/1/server/pid". One bad entry refuses the whole list, and an empty
  // array gives an empty vector.
  for (std::size_t i = 0; i < items.size(); ++i) {
    TRY_ASSIGN(RetiredServer retired,
               read_retired(RecordObject(items[i], record, "/" + std::to_string(i))));
    servers.push_back(std::move(retired));
  }
  return servers;
}

}  // namespace tallyforge::domain::servers
