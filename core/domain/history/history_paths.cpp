// Both separators count on reading because stores were once written on
// systems that used a backslash; the check works on bytes, which is the same
// as working on characters here since "/", "\", ":" and NUL never occur
// inside a multi-byte UTF-8 sequence.

#include "core/domain/history/history_paths.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/domain/history/history_json.hpp"
#include "core/domain/history/history_names.hpp"
#include "core/support/assert.hpp"

namespace tallyforge::domain {
namespace {

constexpr std::string_view k_extension = ".jsonl";
constexpr std::string_view k_index_dir = ".index.d";
constexpr std::string_view k_separators = "/\\";

// Matches the whole part only, so a name such as "..a" is not a dot name.
bool is_dot_name(std::string_view part) noexcept { return part == "." || part == ".."; }

bool has_nul(std::string_view text) noexcept { return text.find('\0') != std::string_view::npos; }

// (project part, file part) at the first separator, when there is exactly one.
// Every index line read comes through here, so each separator is looked
// for with one memchr rather than a search of the set per byte.
std::optional<std::pair<std::string_view, std::string_view>> split_once(std::string_view text) {
  const std::size_t slash = text.find(k_separators[0]);
  const std::size_t backslash = text.find(k_separators[1]);
  // One separator of each kind already makes two, as in "a/b\c.jsonl", so the text is refused
  // before the file part is looked at.
  if (slash != std::string_view::npos && backslash != std::string_view::npos) return std::nullopt;
  // npos is the largest size_t, so the minimum picks whichever separator was found and is npos
  // only when neither was.
  const std::size_t at = std::min(slash, backslash);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view file = text.substr(at + 1);
  // The other separator is known to be absent by now, so only a repeat of the same one is left to
  // look for: "a/b/c.jsonl" stops here.
  if (file.find(text[at]) != std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, at), file};
}

// The file must be known to end in the extension. For a shorter text the unsigned subtraction
// would wrap and the whole text would come back.
std::string_view without_extension(std::string_view file) {
  return file.substr(0, file.size() - k_extension.size());
}

// A SessionPath was checked when it was made; only the split is left.
std::pair<std::string_view, std::string_view> split_valid(std::string_view text) {
  std::optional<std::pair<std::string_view, std::string_view>> parts = split_once(text);
  TALLYFORGE_ASSERT(parts.has_value(), "a SessionPath is valid by construction");
  return std::pair{parts->first, without_extension(parts->second)};
}

}  // namespace

// For "my/run.jsonl" the project is "my" and the file "run.jsonl", and both pass. The makers of a
// SessionPath below call this before constructing one, which is what split_valid relies on.
bool check_session_path(std::string_view text) {
  if (has_nul(text)) return false;
  std::optional<std::pair<std::string_view, std::string_view>> parts = split_once(text);
  if (!parts) return false;
  auto [project, file] = *parts;
  if (project.empty() || is_dot_name(project) || project.find(':') != std::string_view::npos ||
      project == k_index_dir) {
    return false;
  }
  if (file.empty() || is_dot_name(file) || file.find(':') != std::string_view::npos) return false;
  // The strict size comparison demands a stem: "a.jsonl" has 7 bytes against 6 and passes, while
  // ".jsonl" alone is refused.
  return file.size() > k_extension.size() && file.ends_with(k_extension);
}

// The parts are not checked one by one. A separator inside either of them shows up as a second
// separator in the joined text, and an empty id gives "my/.jsonl", which has no stem, so both end
// as nullopt.
std::optional<SessionPath> make_session_path(std::string_view project_slug,
                                             std::string_view session_id) {
  std::string text;
  text.reserve(project_slug.size() + session_id.size() + 1 + k_extension.size());
  text.append(project_slug).append("/").append(session_id).append(k_extension);
  if (!check_session_path(text)) return std::nullopt;
  return SessionPath(std::move(text));
}

std::expected<SessionPath, support::JsonError> parse_session_path(std::string_view text) {
  if (!check_session_path(text)) {
    return std::unexpected(support::JsonError{std::string(k_session_path_json_error)});
  }
  return SessionPath(std::string(text));
}

std::expected<SessionPath, support::JsonError> session_path_from_json(const nlohmann::json& value) {
  if (!value.is_string()) {
    return std::unexpected(support::JsonError{json_invalid_type(value, "a string")});
  }
  // The type test above has to come first, since get_ref throws when the value does not hold a
  // string.
  return parse_session_path(value.get_ref<const std::string&>());
}

std::optional<std::pair<std::string_view, std::string_view>> split_session_path(
    std::string_view text) {
  if (!check_session_path(text)) return std::nullopt;
  // Dereferenced without a test because check_session_path has already found split_once to succeed
  // on this text.
  auto [project, file] = *split_once(text);
  return std::pair{project, without_extension(file)};
}

SessionPathParts session_path_components(const SessionPath& path) {
  auto [project, stem] = split_valid(path.text());
  return SessionPathParts{std::string(project), std::string(stem)};
}

std::pair<std::string_view, std::string_view> session_path_views(const SessionPath& path) {
  return split_valid(path.text());
}

std::filesystem::path session_file_in_store(const SessionPath& path,
                                            const std::filesystem::path& store) {
  auto [project, stem] = split_valid(path.text());
  std::string file(stem);
  file.append(k_extension);
  // Neither part holds a separator, so the result lies exactly two levels below the store. An
  // absolute right side would make operator/ discard the store.
  return store / std::string(project) / file;
}

// Uses the same split and extension rules as check_session_path but has no test for ":", so
// "my:proj/run.jsonl" is accepted here and refused there.
std::optional<LegacyPath> split_legacy_session_path(std::string_view text) {
  if (has_nul(text)) return std::nullopt;
  std::optional<std::pair<std::string_view, std::string_view>> parts = split_once(text);
  if (!parts) return std::nullopt;
  auto [project, file] = *parts;
  if (file.size() <= k_extension.size() || !file.ends_with(k_extension)) return std::nullopt;
  if (project == k_index_dir) return std::nullopt;
  if (project.empty() || is_dot_name(project) || is_dot_name(file)) return std::nullopt;
  return LegacyPath{std::string(project), std::string(without_extension(file))};
}

std::expected<LegacySessionPath, support::JsonError> parse_legacy_session_path(
    std::string_view text) {
  if (std::optional<LegacyPath> legacy = split_legacy_session_path(text)) return *legacy;
  // Reached only when the text is no legacy path. The first separator alone decides, so
  // ".index.d/a/b" is kept whole although it has two; a NUL anywhere still leads to the error.
  const std::size_t at = text.find_first_of(k_separators);
  if (!has_nul(text) && at != std::string_view::npos && text.substr(0, at) == k_index_dir) {
    return PathInIndexDir{std::string(text)};
  }
  return std::unexpected(support::JsonError{std::string(k_session_path_json_error)});
}

std::filesystem::path legacy_entry_file_in_store(const LegacyPath& path,
                                                 const std::filesystem::path& store) {
  return store / path.project / (path.stem + std::string(k_extension));
}

// For "fix-bug-20240102T030405Z-77" the two searches from the end find the dashes before "77" and
// before the second, which leaves "fix-bug". The instant check first proves that both dashes exist
// and that the last is not at position 0, so pid_dash - 1 cannot wrap.
std::optional<std::string> session_id_name(std::string_view session_id) {
  if (!session_id_instant(session_id)) return std::nullopt;
  const std::size_t pid_dash = session_id.rfind('-');
  const std::size_t time_dash = session_id.rfind('-', pid_dash - 1);
  return std::string(session_id.substr(0, time_dash));
}

std::optional<UtcDate> session_id_day(std::string_view session_id) {
  std::optional<std::string> instant = session_id_instant(session_id);
  if (!instant) return std::nullopt;
  // A second that session_id_instant accepts can still be refused by this narrower reader, so its
  // failure also means no day.
  std::expected<std::string, UtcInstantError> normalized = parse_utc_instant(*instant);
  if (!normalized) return std::nullopt;
  return instant_date(*normalized);
}

}  // namespace tallyforge::domain
