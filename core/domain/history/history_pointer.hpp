// Pointer lines: the one-line JSON record that a run started with a pointer
// file appends for every candidate run it begins with history on, saying
// where that run's history went (store, project directory, session file)
// with the run's history id, session name, harness and labels.
//
// Offers the record (HistoryPointer), the place of a session file as the
// pointer spells it (session_file_parts), building and checking a pointer,
// and its compact JSON form: writing, reading unchecked, reading one checked
// line. Every pointer that build_history_pointer returns or parse_pointer_line
// accepts has a "1.<digits>" schema version, a harness_id spelled by harness
// and variant, absolute history_dir, history_file and project, a non-empty
// name, and a history_file that is "<history_session>.jsonl" in a directory
// named history_project directly below history_dir (compared component by
// component: repeated separators, a trailing one and "." make no difference).
//
// Leaves out: opening, appending to and reading the pointer file, and the
// store's warnings. Failures: session_file_parts gives a message text; the
// checks give a HistoryPointerError ("not a history pointer: {message}");
// the readers give support::JsonError values with the JSON reader's position.
// Pure functions, safe on any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/harness/selection.hpp"
#include "core/domain/history/history_id.hpp"
#include "core/domain/history/history_labels.hpp"
#include "core/support/json/json_error.hpp"
#include "core/support/json/json_write.hpp"

namespace tallyforge::domain {

inline constexpr std::string_view k_pointer_schema_version = "1.0";

// Fields in the order they are written.
struct HistoryPointer {
  std::string schema_version;
  HistoryId history_id;
  std::string history_dir;      // the store, absolute
  std::string history_project;  // name of the session file's project directory
  std::string history_session;  // session file name without ".jsonl"
  std::string history_file;     // the session file, absolute
  std::string name;             // the run's session name
  std::string project;          // the directory the run worked in, absolute
  std::string harness;          // the harness id
  std::optional<std::string> variant;
  HarnessSelector harness_id;  // harness, or harness ":" variant
  std::string started;         // UTC instant, whole seconds
  HistoryLabels labels;
};

struct SessionFileParts {
  std::string history_dir;
  std::string history_project;
  std::string history_session;
  std::string history_file;
  std::string name;
  std::string project;
  HistoryLabels labels;
};

struct HistoryPointerError {
  std::string message;
  // "not a history pointer: {message}"
  std::string text() const;
};

// The place of `session_file` below `store`, or the first failing check's
// message, in this order: "the store and the session file must be
// absolute", "the project directory must be absolute", "the session name is
// empty", "the session file has no stem", "the session file is not a session
// log", "the session file has no project directory", "the session file's
// project directory has no name", "the session file is not one project
// directory below the store". Texts of paths have invalid UTF-8 replaced.
std::expected<SessionFileParts, std::string> session_file_parts(
    const std::filesystem::path& store, const std::filesystem::path& session_file,
    std::string_view name, std::string_view project, HistoryLabels labels);

// A checked pointer with schema version "1.0", harness and variant split
// from the selector.
std::expected<HistoryPointer, HistoryPointerError> build_history_pointer(
    const SessionFileParts& parts, const HistoryId& history_id, const HarnessSelector& selector,
    std::string started);

// The pointer unchanged, or the first rule it breaks: the version, the
// spelling of harness_id, the place of the session file.
std::expected<HistoryPointer, HistoryPointerError> validate_history_pointer(HistoryPointer pointer);

// One compact JSON object, no newline: keys in field order, "variant" only
// when present, "labels" only when not empty.
void serialize_history_pointer(const HistoryPointer& pointer, support::JsonWriter& out);
std::string history_pointer_json(const HistoryPointer& pointer);

// The fields of an object (keys in any order, unknown keys ignored, a
// repeated key refused, "variant" and "labels" optional) or of the
// positional array, without the rules above.
std::expected<HistoryPointer, support::JsonError> deserialize_history_pointer(
    std::string_view text);

// One line of a pointer file, without its newline: read, then checked.
std::expected<HistoryPointer, support::JsonError> parse_pointer_line(std::string_view line);

// The error as a JSON reader error whose text is its display text.
support::JsonError history_pointer_error(const HistoryPointerError& error);

}  // namespace tallyforge::domain
