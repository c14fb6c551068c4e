// A pointer repeats its session file's place three times: as the store plus
// the project and session names, and as the file's own path. Readers use
// whichever is handy, so every pointer built or read is checked to spell the
// same place both ways. Paths are compared by their components, not by their
// text, so that a store given with a trailing "/" (or a file path with "//"
// or "/./" in it) still matches; ".." stays a name, because resolving it
// would need the file system.

#include "core/domain/history/history_pointer.hpp"

#include <array>
#include <vector>

#include "core/domain/history/history_json.hpp"
#include "core/domain/history/history_time.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::domain {
namespace {

using Json = nlohmann::json;

// Path components after the root: empty and "." components dropped.
std::vector<std::string_view> components(std::string_view path) {
  // The views point into the caller's text, which must outlive them. "/a//b/./c/" gives a, b, c,
  // and "/" gives an empty list.
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    // Must leave before the prefix is removed: npos + 1 wraps to 0, which would remove nothing and
    // repeat the last part forever.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

bool is_absolute(std::string_view text) { return !text.empty() && text.front() == '/'; }

// The file name split as a stem and an extension at its last ".", unless
// that "." is the first character (".jsonl" is all stem).
std::pair<std::string_view, std::optional<std::string_view>> stem_and_extension(
    std::string_view name) {
  // "a.b.jsonl" splits into "a.b" and "jsonl". A name ending in a dot has an empty extension,
  // which differs from having none.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// The position of a key here is its Field value, its slot in Draft::texts and its place in the
// array form of a pointer. A change of order or length must be made in Field and Draft as well.
constexpr std::array<std::string_view, 13> k_pointer_keys = {
    "schema_version", "history_id", "history_dir", "history_project", "history_session",
    "history_file",   "name",       "project",     "harness",         "variant",
    "harness_id",     "started",    "labels"};

// Unscoped, so that the values serve directly as indexes. f_labels, the last one, is 12.
enum Field : std::size_t {
  f_schema_version,
  f_history_id,
  f_history_dir,
  f_history_project,
  f_history_session,
  f_history_file,
  f_name,
  f_project,
  f_harness,
  f_variant,
  f_harness_id,
  f_started,
  f_labels,
};

// The fields read so far; the pointer is assembled once all are there.
struct Draft {
  // The slots of history_id, variant, harness_id and labels stay empty, since those fields have
  // typed members below. The started instant does live here, as text.
  std::array<std::optional<std::string>, 13> texts;  // the plain text fields
  std::optional<HistoryId> history_id;
  // The outer optional tells whether the field was read and the inner one whether it held a text,
  // so an explicit null still counts as present.
  std::optional<std::optional<std::string>> variant;
  std::optional<HarnessSelector> harness_id;
  std::optional<HistoryLabels> labels;

  // Tells whether a field was read, wherever it is stored. A field given a typed member needs its
  // own case here, or the default would look into a slot that is never filled.
  bool has(std::size_t field) const {
    switch (field) {
      case f_history_id:
        return history_id.has_value();
      case f_variant:
        return variant.has_value();
      case f_harness_id:
        return harness_id.has_value();
      case f_labels:
        return labels.has_value();
      default:
        return texts[field].has_value();
    }
  }
};

// Reads one value into the draft, the same way for the object and the array form. A failure comes
// back as plain text, because only the callers know the member and can add its position.
std::expected<void, std::string> read_field(Draft& draft, std::size_t field, const Json& value) {
  switch (field) {
    case f_history_id: {
      std::expected<HistoryId, support::JsonError> id = history_id_from_json(value);
      if (!id) return std::unexpected(std::move(id).error().message);
      draft.history_id = *id;
      return {};
    }
    case f_variant: {
      if (value.is_null()) {
        // With no argument, emplace fills the outer optional with an empty inner one. Assigning
        // nullopt would leave the field looking unread.
        draft.variant.emplace();
        return {};
      }
      std::expected<std::string, std::string> text = json_text(value);
      if (!text) return std::unexpected(std::move(text).error());
      draft.variant.emplace(std::move(*text));
      return {};
    }
    case f_harness_id: {
      std::expected<HarnessSelector, std::string> selector = deserialize_harness_selector(value);
      if (!selector) return std::unexpected(std::move(selector).error());
      draft.harness_id.emplace(std::move(*selector));
      return {};
    }
    case f_started: {
      std::expected<std::string, std::string> text = json_text(value);
      if (!text) return std::unexpected(std::move(text).error());
      std::expected<std::string, UtcInstantError> instant = parse_utc_instant(*text);
      if (!instant) return std::unexpected(fmt_instant_error(instant.error()));
      // What is stored is the text parse_utc_instant gives back, not the text that was read.
      draft.texts[field] = std::move(*instant);
      return {};
    }
    case f_labels: {
      std::expected<HistoryLabels, std::string> labels = json_labels(value);
      if (!labels) return std::unexpected(std::move(labels).error());
      draft.labels = std::move(*labels);
      return {};
    }
    default: {
      std::expected<std::string, std::string> text = json_text(value);
      if (!text) return std::unexpected(std::move(text).error());
      draft.texts[field] = std::move(*text);
      return {};
    }
  }
}

// Every field but variant and labels must have been read, because the others are dereferenced
// unchecked; both readers see to that first. The values are moved out, so the draft is spent
// afterwards. A missing variant becomes none, just as a null one does, and missing labels become
// an empty set.
HistoryPointer assemble(Draft& draft) {
  return HistoryPointer{
      .schema_version = std::move(*draft.texts[f_schema_version]),
      .history_id = *draft.history_id,
      .history_dir = std::move(*draft.texts[f_history_dir]),
      .history_project = std::move(*draft.texts[f_history_project]),
      .history_session = std::move(*draft.texts[f_history_session]),
      .history_file = std::move(*draft.texts[f_history_file]),
      .name = std::move(*draft.texts[f_name]),
      .project = std::move(*draft.texts[f_project]),
      .harness = std::move(*draft.texts[f_harness]),
      .variant = draft.variant ? std::move(*draft.variant) : std::nullopt,
      .harness_id = std::move(*draft.harness_id),
      .started = std::move(*draft.texts[f_started]),
      .labels = draft.labels ? std::move(*draft.labels) : HistoryLabels{},
  };
}

std::expected<HistoryPointer, support::JsonError> read_object(const JsonLine& line) {
  Draft draft;
  for (const JsonLine::Member& member : line.members()) {
    const auto* known = std::find(k_pointer_keys.begin(), k_pointer_keys.end(), member.key);
    // Unknown keys are passed over with their values unread, so a pointer that carries additional
    // members can still be read.
    if (known == k_pointer_keys.end()) continue;
    const auto field = static_cast<std::size_t>(known - k_pointer_keys.begin());
    // Tested before the value is read, so a second occurrence is reported as a duplicate even when
    // its value is also bad. A null variant followed by another variant counts too.
    if (draft.has(field)) {
      return std::unexpected(line.error_at(member, json_duplicate_field(member.key)));
    }
    std::expected<void, std::string> read = read_field(draft, field, member.value);
    if (!read) return std::unexpected(line.error_at(member, std::move(read).error()));
  }
  // Walks the keys in table order, so with several fields missing the error names the first in
  // that order, whatever order the object used.
  for (std::size_t field = 0; field < k_pointer_keys.size(); ++field) {
    if (field == f_variant || field == f_labels || draft.has(field)) continue;
    return std::unexpected(line.error_at_end(json_missing_field(k_pointer_keys[field])));
  }
  return assemble(draft);
}

// In the array form the position alone says which field a value belongs to. Labels come last and
// may be left off, but an absent variant must be written as null to keep the later fields in
// place.
std::expected<HistoryPointer, support::JsonError> read_array(const JsonLine& line) {
  const std::vector<JsonLine::Member>& elements = line.members();
  // With 14 or more elements the error points at the one with index 13, the first without a field.
  if (elements.size() > k_pointer_keys.size()) {
    return std::unexpected(line.error_at(elements[k_pointer_keys.size()], "trailing characters"));
  }
  // 11 elements are too few, 12 give a pointer with empty labels and 13 fill every field. This is
  // what lets assemble dereference the required fields after the loop.
  if (elements.size() < f_labels) {
    return std::unexpected(line.error_at_end("invalid length " + std::to_string(elements.size()) +
                                             ", expected struct HistoryPointer with 13 elements"));
  }
  Draft draft;
  for (std::size_t field = 0; field < elements.size(); ++field) {
    std::expected<void, std::string> read = read_field(draft, field, elements[field].value);
    if (!read) return std::unexpected(line.error_at(elements[field], std::move(read).error()));
  }
  return assemble(draft);
}

HistoryPointerError pointer_error(std::string message) {
  return HistoryPointerError{std::move(message)};
}

// Returns nothing when the version is fine. "1.0" and "1.12" pass; "10.1" fails because its dot is
// at 2, "1." because no digit follows, and "1.2.3" because the second dot is not a digit. A text
// with no dot at all gets the shorter message.
std::optional<HistoryPointerError> version_error(const std::string& version) {
  const std::size_t dot = version.find('.');
  if (dot == std::string::npos) return pointer_error("schema_version `" + version + "`");
  bool ok = dot == 1 && version[0] == '1' && dot + 1 < version.size();
  for (std::size_t i = dot + 1; ok && i < version.size(); ++i) {
    ok = version[i] >= '0' && version[i] <= '9';
  }
  if (ok) return std::nullopt;
  return pointer_error("schema_version `" + version + "` is not a 1.x pointer");
}

// Checks that harness and variant together give harness_id: "a" with variant "b" must stand beside
// "a:b", and "a" without a variant beside plain "a".
std::optional<HistoryPointerError> spelling_error(const HistoryPointer& pointer) {
  std::string_view spelled = pointer.harness_id.text();
  const std::size_t colon = spelled.find(':');
  // Without a colon the count is npos and substr takes the whole text. The split is at the first
  // colon, so any later one would belong to the variant.
  bool ok = spelled.substr(0, colon) == pointer.harness;
  if (pointer.variant) {
    ok = ok && colon != std::string_view::npos && spelled.substr(colon + 1) == *pointer.variant;
  } else {
    // No variant means no colon at all; "a:" is refused because its colon announces a variant.
    ok = ok && colon == std::string_view::npos;
  }
  if (ok) return std::nullopt;
  return pointer_error("harness `" + pointer.harness + "` / variant `" +
                       pointer.variant.value_or("") + "` do not spell harness_id `" +
                       pointer.harness_id.text() + "`");
}

}  // namespace

std::string HistoryPointerError::text() const { return "not a history pointer: " + message; }

// Derives the project and session names from the two paths by their text alone, without touching a
// file. Store "/s" with file "/s/p/run.jsonl" gives project "p" and session "run". The errors are
// bare reasons; validate_history_pointer wraps them in a HistoryPointerError.
std::expected<SessionFileParts, std::string> session_file_parts(
    const std::filesystem::path& store, const std::filesystem::path& session_file,
    std::string_view name, std::string_view project, HistoryLabels labels) {
  const std::string& store_bytes = store.native();
  const std::string& file_bytes = session_file.native();
  if (!is_absolute(store_bytes) || !is_absolute(file_bytes)) {
    return std::unexpected("the store and the session file must be absolute");
  }
  if (!is_absolute(project)) return std::unexpected("the project directory must be absolute");
  if (name.empty()) return std::unexpected("the session name is empty");

  std::vector<std::string_view> file_parts = components(file_bytes);
  // The file "/" has no components, so the emptiness test has to come before back(). A final ".."
  // names a directory whose real name is unknown here.
  if (file_parts.empty() || file_parts.back() == "..") {
    return std::unexpected("the session file has no stem");
  }
  auto [stem, extension] = stem_and_extension(file_parts.back());
  // The stem becomes a text field that must name this very file, so bytes that are not UTF-8 are
  // refused rather than replaced.
  if (stem.empty() || !support::is_valid_utf8(stem)) {
    return std::unexpected("the session file has no stem");
  }
  // An absent extension compares unequal to the text, so "run" is refused along with "run.txt".
  // Case counts as well.
  if (extension != "jsonl") return std::unexpected("the session file is not a session log");
  // An absolute path always has a parent (at worst the root), so "the session
  // file has no project directory" cannot arise here.
  file_parts.pop_back();
  if (file_parts.empty() || file_parts.back() == ".." ||
      !support::is_valid_utf8(file_parts.back())) {
    return std::unexpected("the session file's project directory has no name");
  }
  const std::string_view project_dir = file_parts.back();
  file_parts.pop_back();
  // With the file and project names popped, what remains must equal the store. For store "/s", the
  // file "/s/p/q/run.jsonl" leaves s, p and is refused, as is "/s/run.jsonl", which leaves
  // nothing. A store of "/" has no components and matches "/p/run.jsonl".
  if (file_parts != components(store_bytes)) {
    return std::unexpected("the session file is not one project directory below the store");
  }
  // Only the two whole paths go through decode_lossy; the project and session names were found to
  // be valid UTF-8 above.
  return SessionFileParts{
      .history_dir = support::decode_lossy(store_bytes),
      .history_project = std::string(project_dir),
      .history_session = std::string(stem),
      .history_file = support::decode_lossy(file_bytes),
      .name = std::string(name),
      .project = std::string(project),
      .labels = std::move(labels),
  };
}

// Takes harness and variant from the selector itself, so that they and harness_id share one
// source. The started text is stored as the caller gives it; unlike the JSON reader, this path
// does not parse it.
std::expected<HistoryPointer, HistoryPointerError> build_history_pointer(
    const SessionFileParts& parts, const HistoryId& history_id, const HarnessSelector& selector,
    std::string started) {
  std::optional<std::string_view> variant = selector.variant();
  HistoryPointer pointer{
      .schema_version = std::string(k_pointer_schema_version),
      .history_id = history_id,
      .history_dir = parts.history_dir,
      .history_project = parts.history_project,
      .history_session = parts.history_session,
      .history_file = parts.history_file,
      .name = parts.name,
      .project = parts.project,
      .harness = std::string(selector.base_id()),
      .variant = variant ? std::optional<std::string>(*variant) : std::nullopt,
      .harness_id = selector,
      .started = std::move(started),
      .labels = parts.labels,
  };
  // A built pointer passes the same checks as one read from JSON, so parts filled in by hand that
  // disagree with each other are refused here.
  return validate_history_pointer(std::move(pointer));
}

// Hands the pointer back unchanged when it passes. The version is judged first, so a pointer of
// another major version is reported as such and not by some later mismatch.
std::expected<HistoryPointer, HistoryPointerError> validate_history_pointer(
    HistoryPointer pointer) {
  if (std::optional<HistoryPointerError> error = version_error(pointer.schema_version)) {
    return std::unexpected(std::move(*error));
  }
  if (std::optional<HistoryPointerError> error = spelling_error(pointer)) {
    return std::unexpected(std::move(*error));
  }
  // The path arguments are temporaries made from the pointer's strings. They live until the call
  // returns, and the result owns its texts, so nothing in parts refers to them.
  std::expected<SessionFileParts, std::string> parts = session_file_parts(
      pointer.history_dir, pointer.history_file, pointer.name, pointer.project, pointer.labels);
  if (!parts) return std::unexpected(pointer_error(std::move(parts).error()));
  // The names derived from history_file must equal those stored. With file "/s/p/run.jsonl", a
  // history_session of "run2" fails here although the paths themselves fit.
  if (parts->history_project != pointer.history_project ||
      parts->history_session != pointer.history_session) {
    return std::unexpected(pointer_error("history_project `" + pointer.history_project +
                                         "` / history_session `" + pointer.history_session +
                                         "` do not name `" + pointer.history_file + "`"));
  }
  return pointer;
}

// Writes the keys in the order of k_pointer_keys. An absent variant and empty labels are left out,
// and read_object turns the missing keys back into the same values.
void serialize_history_pointer(const HistoryPointer& pointer, support::JsonWriter& out) {
  out.begin_object();
  out.member("schema_version", pointer.schema_version);
  out.member("history_id", fmt_history_id(pointer.history_id));
  out.member("history_dir", pointer.history_dir);
  out.member("history_project", pointer.history_project);
  out.member("history_session", pointer.history_session);
  out.member("history_file", pointer.history_file);
  out.member("name", pointer.name);
  out.member("project", pointer.project);
  out.member("harness", pointer.harness);
  if (pointer.variant) out.member("variant", *pointer.variant);
  out.member("harness_id", pointer.harness_id.text());
  out.member("started", pointer.started);
  if (!pointer.labels.empty()) {
    out.key("labels").begin_object();
    for (const auto& [key, value] : pointer.labels) out.member(key, value);
    out.end_object();
  }
  out.end_object();
}

std::string history_pointer_json(const HistoryPointer& pointer) {
  std::string out;
  support::JsonWriter writer(out);
  serialize_history_pointer(pointer, writer);
  return out;
}

// Reads the form only: keys, types and the format of single values. Whether the fields agree with
// each other is left to validate_history_pointer, which parse_pointer_line adds.
std::expected<HistoryPointer, support::JsonError> deserialize_history_pointer(
    std::string_view text) {
  std::expected<JsonLine, support::JsonError> line = JsonLine::read(text);
  if (!line) return std::unexpected(std::move(line).error());
  if (line->is_object()) return read_object(*line);
  if (line->is_array()) return read_array(*line);
  // Neither object nor array, so a lone scalar such as a number or null; the error names its type.
  return std::unexpected(
      line->error_at_end(json_invalid_type(line->scalar(), "struct HistoryPointer")));
}

// Runs both stages, so a pointer returned from here is well formed and also consistent. A failure
// of the first stage is built with its place in the line, while one of the second concerns the
// pointer as a whole and carries the message alone.
std::expected<HistoryPointer, support::JsonError> parse_pointer_line(std::string_view line) {
  std::expected<HistoryPointer, support::JsonError> pointer = deserialize_history_pointer(line);
  if (!pointer) return pointer;
  std::expected<HistoryPointer, HistoryPointerError> valid =
      validate_history_pointer(std::move(*pointer));
  if (!valid) return std::unexpected(history_pointer_error(valid.error()));
  return std::move(*valid);
}

// Uses text() rather than the bare message, so the reader's error keeps the prefix saying that
// this is not a history pointer.
support::JsonError history_pointer_error(const HistoryPointerError& error) {
  return support::JsonError{error.text()};
}

}  // namespace tallyforge::domain
