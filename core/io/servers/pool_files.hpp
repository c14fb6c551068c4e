// The pool's record files on disk: reading and writing an entry's
// "server.json" and "retired.json", and reading its "sweeper.json".
//
// Pool files name threads and lead to sockets that accept prompts, so every
// file written here is private to the user (mode 0600). "server.json" and
// "retired.json" are replaced whole through a ".tmp" sibling and a rename,
// so a reader sees the old record or the new one; they are not synced,
// since a record lost in a crash only means the next process starts a new
// server. Inside an entry
// everything, here and in the rest of the pool, is read and written through
// its PrivateDir (core/io/private_dir), never by path: no link planted
// there is followed, and no file with a second (hard) link is written
// through.
//
// Failure: writes return the OsError of the step that failed ("open",
// "write", "rename", ...; "server.json" serialization, or a record larger
// than the pool reads back, as a numberless error). read_server_record
// never fails: a missing, unreadable or invalid file is no record;
// load_server_record tells the two apart. read_retired_servers never fails
// either: an unreadable list is none.
//
// Thread-safe: no shared state. Callers serialize changes to one entry with
// the entry's lock.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/domain/servers/pool_record.hpp"
#include "core/io/private_dir.hpp"
#include "core/support/os_error.hpp"

namespace tallyforge::io {

// How a refusal names the pool's directories: "refusing the pool directory ...".
inline constexpr std::string_view k_pool_role = "pool";
inline constexpr std::string_view k_server_record_name = "server.json";
inline constexpr std::string_view k_sweeper_record_name = "sweeper.json";
inline constexpr std::string_view k_retired_record_name = "retired.json";

// The entry's record: absent when there is no "server.json", damaged when
// there is one that does not read as a record.
struct LoadedRecord {
  RecordState state = RecordState::absent;
  std::optional<domain::servers::ServerRecord> record;  // when present
};
LoadedRecord load_server_record(const PrivateDir& entry);

std::optional<domain::servers::ServerRecord> read_server_record(const PrivateDir& entry);
std::optional<domain::servers::ServerRecord> read_server_record(const std::filesystem::path& entry);

std::expected<void, support::OsError> write_server_record(
    const PrivateDir& entry, const domain::servers::ServerRecord& record);
std::expected<void, support::OsError> write_server_record(
    const std::filesystem::path& entry, const domain::servers::ServerRecord& record);

// The entry's retired servers; none without "retired.json" or when it does
// not read as a list of them.
std::vector<domain::servers::RetiredServer> read_retired_servers(const PrivateDir& entry);
// Replaces "retired.json" whole, or removes it when `servers` is empty.
std::expected<void, support::OsError> write_retired_servers(
    const PrivateDir& entry, const std::vector<domain::servers::RetiredServer>& servers);

// The entry's sweeper as "sweeper.json" names it; none when it names none.
// A "sweeper.json" that is no regular file, or too large, is removed.
std::optional<domain::servers::LeaseHolder> read_sweeper_record(const PrivateDir& entry);

}  // namespace tallyforge::io
