// Session paths: how an index entry names the session file that holds its
// line, relative to the history store, as "<project-slug>/<session>.jsonl".
//
// A SessionPath has exactly one separator ("/" or a backslash; paths made
// here always use "/", paths read from JSON keep theirs), a project part
// that is not empty, ".", "..", ".index.d" and holds no ":", and a file part
// that is not ".", ".." and holds no ":", made of a non-empty stem and
// ".jsonl". No part may hold a NUL (a path is cut there when it is opened).
// So a SessionPath never leaves its project directory, never reaches into
// the index directory and always names a ".jsonl" file.
//
// The legacy flat index files named their sessions more loosely (":" allowed);
// LegacySessionPath is that form, or a path inside ".index.d" kept whole so
// that the store can refuse it with its own message.
//
// Also here: the name and the UTC day read out of a session id.
//
// Refusal is an absent value, or for the JSON readers a support::JsonError
// without position carrying k_session_path_json_error. Pure functions that
// join paths but touch no file; safe on any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/history/history_time.hpp"
#include "core/support/json/json_error.hpp"

namespace tallyforge::domain {

inline constexpr std::string_view k_session_path_json_error =
    "must be `<project-slug>/<session>.jsonl`, relative to the history store";

// A text that passed check_session_path.
class SessionPath {
 public:
  const std::string& text() const noexcept { return m_text; }
  friend bool operator==(const SessionPath&, const SessionPath&) = default;

 private:
  friend std::optional<SessionPath> make_session_path(std::string_view, std::string_view);
  friend std::expected<SessionPath, support::JsonError> parse_session_path(std::string_view);
  explicit SessionPath(std::string text) : m_text(std::move(text)) {}

  std::string m_text;
};

// True when the text is a valid session path (see above).
bool check_session_path(std::string_view text);

// "<project_slug>/<session_id>.jsonl" when that is a valid session path.
std::optional<SessionPath> make_session_path(std::string_view project_slug,
                                             std::string_view session_id);

// A session path read from a JSON string; the error carries
// k_session_path_json_error.
std::expected<SessionPath, support::JsonError> parse_session_path(std::string_view text);
// The same from a parsed value; a non-string is the reader's type error.
std::expected<SessionPath, support::JsonError> session_path_from_json(const nlohmann::json& value);

struct SessionPathParts {
  std::string project;
  std::string stem;  // without ".jsonl"
  friend bool operator==(const SessionPathParts&, const SessionPathParts&) = default;
};

// (project part, stem) of a valid session path, as views into the text.
std::optional<std::pair<std::string_view, std::string_view>> split_session_path(
    std::string_view text);
SessionPathParts session_path_components(const SessionPath& path);
// The same as views into the path's text.
std::pair<std::string_view, std::string_view> session_path_views(const SessionPath& path);

// store / project / "<stem>.jsonl"; a backslash separator becomes a real one.
std::filesystem::path session_file_in_store(const SessionPath& path,
                                            const std::filesystem::path& store);

// A session path of the legacy flat index files: two normal components
// ("." and ".." refused, ":" allowed), the file ending in ".jsonl" after at
// least one byte, the project not ".index.d".
using LegacyPath = SessionPathParts;
std::optional<LegacyPath> split_legacy_session_path(std::string_view text);

// A path whose first component is ".index.d", kept whole.
struct PathInIndexDir {
  std::string text;
  friend bool operator==(const PathInIndexDir&, const PathInIndexDir&) = default;
};
using LegacySessionPath = std::variant<LegacyPath, PathInIndexDir>;

// A legacy path, else a path inside ".index.d", else k_session_path_json_error.
std::expected<LegacySessionPath, support::JsonError> parse_legacy_session_path(
    std::string_view text);

// store / project / "<stem>.jsonl".
std::filesystem::path legacy_entry_file_in_store(const LegacyPath& path,
                                                 const std::filesystem::path& store);

// The name before the last two "-" of a valid session id (not checked
// further), or none when the id's second is not valid.
std::optional<std::string> session_id_name(std::string_view session_id);

// The UTC day of the second in a session id, or none (an invalid id, or a
// year outside 1000 to 9999).
std::optional<UtcDate> session_id_day(std::string_view session_id);

}  // namespace tallyforge::domain
