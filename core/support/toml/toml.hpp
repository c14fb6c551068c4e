// TOML documents as a small value tree of our own, and their parse errors.
//
// parse_toml() reads TOML 1.1.0 text into a TomlTable: strings, 64-bit
// integers, doubles, booleans, the four date/time kinds (kept as their kind
// and a canonical RFC 3339 text), arrays and tables. Tables keep their keys in
// the order the document defines them, and every key and value knows the line
// and column where it stands, so that the typed decoding on top of the tree
// (core/support/toml_decode.hpp) can point at the exact place of a problem.
//
// Left out: writing TOML; comments and formatting are not kept; fractional
// seconds beyond nanoseconds are truncated.
//
// Failures are values: a document that is not valid TOML 1.1.0 (syntax, a key
// defined twice, an integer outside the signed 64-bit range, ...) yields a
// TomlError carrying the position, a message and the offending line; text()
// renders it in the compiler style "line L, column C: message" followed by
// the line and a caret. Nothing throws.
//
// Thread-safety: parse_toml() is reentrant; the tree is a plain value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tallyforge::support {

// 1-based line and column; columns count characters (code points), not bytes.
struct TomlPosition {
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  friend bool operator==(const TomlPosition&, const TomlPosition&) = default;
};

enum class TomlKind : std::uint8_t {
  string,
  integer,
  floating,
  boolean,
  offset_date_time,
  local_date_time,
  local_date,
  local_time,
  array,
  table,
};

// "a string", "an integer", "a local date-time", ...: the kind as it reads in
// a message.
std::string_view toml_kind_name(TomlKind kind);

class TomlValue;
struct TomlEntry;
using TomlArray = std::vector<TomlValue>;

// Keys in the order the document defines them (the order of their first
// appearance). Keys are unique: the parser refuses a key defined twice.
class TomlTable {
 public:
  const std::vector<TomlEntry>& entries() const { return m_entries; }
  std::size_t size() const { return m_entries.size(); }
  bool empty() const { return m_entries.empty(); }
  auto begin() const { return m_entries.begin(); }
  auto end() const { return m_entries.end(); }

  // The entry or value under `key`, or nullptr.
  const TomlEntry* find_entry(std::string_view key) const;
  const TomlValue* find(std::string_view key) const;

  // Appends without checking for an existing key; the parser guarantees
  // uniqueness, so only trees built by hand (tests) can break it.
  void append(std::string key, TomlPosition key_position, TomlValue value);

 private:
  std::vector<TomlEntry> m_entries;
};

// One TOML value with the position where it starts in the text. The
// accessors as_*() require the matching kind (checked by an assertion).
class TomlValue {
 public:
  static TomlValue make_string(std::string value, TomlPosition position = {});
  static TomlValue make_integer(std::int64_t value, TomlPosition position = {});
  static TomlValue make_float(double value, TomlPosition position = {});
  static TomlValue make_boolean(bool value, TomlPosition position = {});
  // `kind` is one of the four date/time kinds; `text` its canonical form.
  static TomlValue make_date_time(TomlKind kind, std::string text, TomlPosition position = {});
  static TomlValue make_array(TomlArray value, TomlPosition position = {});
  static TomlValue make_table(TomlTable value, TomlPosition position = {});

  TomlKind kind() const { return m_kind; }
  TomlPosition position() const { return m_position; }
  bool is_date_time() const;

  const std::string& as_string() const;
  std::int64_t as_integer() const;
  double as_float() const;
  bool as_boolean() const;
  // Canonical RFC 3339 text: "1979-05-27T07:32:00.5-07:00" (offset "Z" when
  // zero), "1979-05-27T07:32:00", "1979-05-27", "07:32:00.999"; seconds
  // always written, fractional digits without trailing zeros.
  const std::string& as_date_time() const;
  const TomlArray& as_array() const;
  const TomlTable& as_table() const;

 private:
  using Data = std::variant<std::string, std::int64_t, double, bool, TomlArray, TomlTable>;

  // Built in place: moving a whole variant trips g++ 12's
  // maybe-uninitialized analysis.
  template <class T>
  TomlValue(TomlKind kind, T value, TomlPosition position)
      : m_kind(kind), m_data(std::in_place_type<T>, std::move(value)), m_position(position) {}

  TomlKind m_kind;
  Data m_data;
  TomlPosition m_position;
};

struct TomlEntry {
  std::string key;
  TomlPosition key_position;
  TomlValue value;
};

struct TomlError {
  TomlPosition position;
  // Dotted path of the key concerned ("harness.codex.model", "hooks[1]"),
  // empty for syntax errors and for the document's top level.
  std::string key_path;
  std::string message;
  // The text of the line at `position`, without its line break; invalid
  // UTF-8 replaced by U+FFFD.
  std::string source_line;
  // As given to parse_toml(); text() leaves it out because the configuration
  // loader already names the file in front of the message.
  std::string source_name;

  // "line 3, column 7, in `key.path`: message" and, when the line is known,
  // the line (a window of it around the column when it is long) with a
  // caret under the column:
  //     3 | foo = @
  //       |       ^
  std::string text() const;
};

// `text` fit to quote inside a one-line message: control characters written
// as escapes ("\n", "\u001B"), invalid UTF-8 as U+FFFD, a long text cut
// (support::cut_quoted_value).
std::string toml_printable(std::string_view text);

// An error at `position` of `source` (the document's text), with its line.
TomlError make_toml_error(std::string_view source, TomlPosition position, std::string key_path,
                          std::string message);

// Parses a whole document. `source_name` only travels into errors.
std::expected<TomlTable, TomlError> parse_toml(std::string_view text,
                                               std::string_view source_name = {});

// ----------------------------------------------------------------------------
// Inline implementations

inline const TomlEntry* TomlTable::find_entry(std::string_view key) const {
  for (const TomlEntry& entry : m_entries) {
    if (entry.key == key) {
      return &entry;
    }
  }
  return nullptr;
}

inline const TomlValue* TomlTable::find(std::string_view key) const {
  const TomlEntry* entry = find_entry(key);
  return entry ? &entry->value : nullptr;
}

}  // namespace tallyforge::support
