// The record that binds a named session to a harness conversation: one
// small JSON file per project and session name, holding the harness
// selector that ran the last turn and that harness's own session token.
//
// Offers the record, its file's place under the sessions directory
// (`<project slug>/<session slug>.json`), the reading of a stored file (a
// damaged or foreign file is simply no record) and the building and
// rendering of the record a write stores.
//
// Leaves out the disk (core/io/session/session_store.hpp) and which record
// a run keeps (session_binding.hpp). Reading never fails with a message:
// absent and broken are the same to its callers. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallyforge::domain {

// The only record format this program writes and continues.
inline constexpr std::string_view k_session_schema_version = "0.2";

struct SessionRecord {
  std::string schema_version;
  std::string name;     // the session slug of the name (also the file's name)
  std::string project;  // the project directory as text
  std::string harness;  // a selector text that parsed as a HarnessSelector
  std::string token;    // the harness's own session id
  std::string created;  // UTC seconds text of the first write
  std::string updated;  // UTC seconds text of the latest write

  bool operator==(const SessionRecord&) const = default;
};

// `<project slug>/<session slug>.json`: the file's path below the sessions
// directory. The project directory's bytes are read lossily as UTF-8.
std::string session_file_relative_path(std::string_view project_dir, std::string_view session_name);

// The record a file holds: one JSON object with the seven keys (each once,
// each a string; other keys skipped), or an array of exactly the seven
// values in field order, followed only by white space; the harness must be
// a valid selector. Anything else is none.
std::optional<SessionRecord> parse_session_record(std::string_view text);

// The record a write stores at `now_seconds` (seconds since the epoch):
// `existing`'s creation time is kept when one is given.
SessionRecord make_session_record(std::string_view project_dir, std::string_view harness,
                                  std::string_view session_name, std::string_view token,
                                  const SessionRecord* existing, std::int64_t now_seconds);

// Pretty JSON (two-space indentation, keys in field order) and a newline.
std::string render_session_record(const SessionRecord& record);

}  // namespace tallyforge::domain
