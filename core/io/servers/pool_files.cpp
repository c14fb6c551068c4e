/*
 * Moves the JSON records of a pool entry between disk and the domain layer's types. A read takes
 * the raw text from the PrivateDir and hands it to a domain parser, and a failure at either step
 * ends as no record or an empty list, not as an error. A write runs the other way: the domain
 * layer makes the text, replace_pool_record checks it, and the PrivateDir swaps it in. The
 * overloads that take a path open the directory first and then share the same route.
 */
#include "core/io/servers/pool_files.hpp"

#include "core/support/text/utf8.hpp"
#include "core/support/try.hpp"

namespace tallyforge::io {

using support::OsError;

namespace {

// The temporary names are fixed, so two writers of the same record in one entry would share one
// temporary; the entry's lock has to keep them apart.
constexpr std::string_view k_server_record_temporary = "server.json.tmp";
constexpr std::string_view k_retired_record_temporary = "retired.json.tmp";

// A record the next reader would find damaged is as good as none, and
// would leave its server without anything that could stop it.
std::expected<void, OsError> replace_pool_record(const PrivateDir& entry, std::string_view name,
                                                 std::string_view temporary,
                                                 std::expected<std::string, std::string> text) {
  // Code 0 marks an error that came from no system call; here it carries the serializer's own
  // message.
  if (!text) return std::unexpected(OsError{0, text.error()});
  // Checked before anything is written, so a refusal leaves the old record in place. A text of
  // exactly k_record_limit bytes still passes.
  if (text->size() > k_record_limit) {
    return std::unexpected(OsError{0, "the server record would take " +
                                          std::to_string(text->size()) + " bytes, more than the " +
                                          std::to_string(k_record_limit) +
                                          " a pool record may hold"});
  }
  return entry.replace_record(name, temporary, *text);
}

}  // namespace

LoadedRecord load_server_record(const PrivateDir& entry) {
  RecordRead read = entry.read_record(k_server_record_name);
  // Absent and damaged pass through unchanged, so the caller can tell them apart; `record` is
  // filled only on the last return.
  if (read.state != RecordState::present) return {read.state, std::nullopt};
  if (!support::is_valid_utf8(read.text)) return {RecordState::damaged, std::nullopt};
  auto record = domain::servers::parse_server_record(read.text);
  if (!record) return {RecordState::damaged, std::nullopt};
  return {RecordState::present, std::move(*record)};
}

std::optional<domain::servers::ServerRecord> read_server_record(const PrivateDir& entry) {
  return load_server_record(entry).record;
}

std::optional<domain::servers::ServerRecord> read_server_record(
    const std::filesystem::path& entry) {
  const auto dir = PrivateDir::open(entry, k_pool_role);
  // A directory that cannot be opened counts as having no record.
  if (!dir) return std::nullopt;
  return read_server_record(*dir);
}

std::expected<void, OsError> write_server_record(const PrivateDir& entry,
                                                 const domain::servers::ServerRecord& record) {
  return replace_pool_record(entry, k_server_record_name, k_server_record_temporary,
                             domain::servers::server_record_text(record));
}

std::expected<void, OsError> write_server_record(const std::filesystem::path& entry,
                                                 const domain::servers::ServerRecord& record) {
  TRY_ASSIGN(const PrivateDir dir, PrivateDir::open(entry, k_pool_role));
  return write_server_record(dir, record);
}

std::vector<domain::servers::RetiredServer> read_retired_servers(const PrivateDir& entry) {
  const RecordRead read = entry.read_record(k_retired_record_name);
  if (read.state != RecordState::present || !support::is_valid_utf8(read.text)) return {};
  auto servers = domain::servers::parse_retired_servers(read.text);
  if (!servers) return {};
  return std::move(*servers);
}

std::expected<void, OsError> write_retired_servers(
    const PrivateDir& entry, const std::vector<domain::servers::RetiredServer>& servers) {
  // An empty list is stored as no file, which read_retired_servers turns back into an empty list.
  if (servers.empty()) {
    entry.remove(k_retired_record_name);
    return {};
  }
  return replace_pool_record(entry, k_retired_record_name, k_retired_record_temporary,
                             domain::servers::retired_servers_text(servers));
}

std::optional<domain::servers::LeaseHolder> read_sweeper_record(const PrivateDir& entry) {
  const RecordRead read = entry.read_record(k_sweeper_record_name);
  // A damaged file is removed and the call still answers none. Text that was read but does not
  // parse as a holder also gives none, yet its file stays.
  if (read.state == RecordState::damaged) entry.remove(k_sweeper_record_name);
  if (read.state != RecordState::present) return std::nullopt;
  auto holder = domain::servers::parse_lease_holder(read.text);
  if (!holder) return std::nullopt;
  return std::move(*holder);
}

}  // namespace tallyforge::io
