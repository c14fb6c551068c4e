// The pool's record files on disk: reading and writing an entry's
// "server.json", and writing any other private pool file.
//
// Pool files name threads and lead to sockets that accept prompts, so every
// file written here is private to the user: created with mode 0600 and set
// to 0600 when it already existed with a wider mode. "server.json" is
// replaced whole through "server.json.tmp" and a rename, so a reader sees
// the old record or the new one; it is not synced, since a record lost in a
// crash only means the next process starts a new server.
//
// Failure: writes return the OsError of the step that failed ("open",
// "write", "rename", ...; "server.json" serialization as a numberless
// error). read_server_record never fails: a missing, unreadable or invalid
// file is no record.
//
// Thread-safe: no shared state. Callers serialize changes to one entry with
// the entry's lock.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/domain/servers/pool_record.hpp"
#include "core/support/os_error.hpp"

namespace tallyforge::io {

inline constexpr std::string_view k_server_record_name = "server.json";

// Creates or truncates `path` with mode 0600 and writes `text` to it.
std::expected<void, support::OsError> write_private_file(const std::filesystem::path& path,
                                                         std::string_view text);

std::optional<domain::servers::ServerRecord> read_server_record(const std::filesystem::path& entry);

std::expected<void, support::OsError> write_server_record(
    const std::filesystem::path& entry, const domain::servers::ServerRecord& record);

}  // namespace tallyforge::io
