// Typed decoding of a parsed TOML document into records, with messages that
// point at the value concerned.
//
// A TomlField is one value together with what a message needs: its key path
// ("harness.codex.model", "hooks[1].command"), the position of its key and
// the document text for the offending line. Its readers take the value
// exactly as TOML typed it, without conversions: a string must be a TOML
// string, a boolean a TOML boolean, an integer field refuses a float. A
// TomlFieldTable is a table read as a record: check_keys() refuses any key
// outside a fixed list and names the accepted keys in the list's order, and
// the optional_*() readers decode a key when it is present.
//
// Leaves out: what a record means. This layer knows nothing of the
// program's configuration; callers give the key lists, ranges and
// spellings.
//
// Failure: every reader returns a TomlError positioned at the value (or at
// the key, for key problems), e.g. "line 4, column 9, in `harness.codex.model`:
// expected a string, found an integer" plus the line and a caret. Nothing
// throws.
//
// Fields and tables refer to the parsed tree and the document text without
// owning them: both must outlive them. Thread-safe for concurrent reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/toml/toml.hpp"

namespace tallyforge::support {

class TomlFieldTable;

class TomlField {
 public:
  // `source` is the document text the value was parsed from.
  TomlField(const TomlValue& value, std::string key, std::string path, TomlPosition key_position,
            std::string_view source);

  const TomlValue& value() const { return *m_value; }
  // The last part of the path as written: the table key, or empty for an
  // array element.
  const std::string& key() const { return m_key; }
  const std::string& path() const { return m_path; }
  TomlPosition key_position() const { return m_key_position; }

  // An error about the value, at the value; about the key, at the key.
  TomlError error(std::string message) const;
  TomlError key_error(std::string message) const;

  std::expected<std::string, TomlError> string() const;
  std::expected<bool, TomlError> boolean() const;
  std::expected<std::int64_t, TomlError> integer() const;
  // An integer within [min, max]; a negative one is refused whatever the
  // range says.
  std::expected<std::uint64_t, TomlError> unsigned_integer(
      std::uint64_t min = 0, std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) const;
  std::expected<std::vector<std::string>, TomlError> string_array() const;
  // A table whose values are all strings, ordered by the bytes of the keys.
  std::expected<std::map<std::string, std::string>, TomlError> string_map() const;
  // The index of the spelling the string equals exactly; else "unknown
  // variant `{value}`, expected one of `a`, `b`, `c`" (two spellings:
  // "expected `a` or `b`").
  std::expected<std::size_t, TomlError> choice(std::span<const std::string_view> spellings) const;
  // The elements of an array, or the entries of a table; `expected` names
  // the thing wanted in the type error ("a harness table").
  std::expected<std::vector<TomlField>, TomlError> array(
      std::string_view expected = "an array") const;
  std::expected<TomlFieldTable, TomlError> table(std::string_view expected = "a table") const;

 private:
  TomlError type_error(std::string_view expected) const;

  const TomlValue* m_value;
  std::string m_key;
  std::string m_path;
  TomlPosition m_key_position;
  std::string_view m_source;
};

class TomlFieldTable {
 public:
  // The document's top level.
  static TomlFieldTable top_level(const TomlTable& table, std::string_view source);
  TomlFieldTable(const TomlTable& table, std::string path, TomlPosition position,
                 std::string_view source);

  const TomlTable& table() const { return *m_table; }
  const std::string& path() const { return m_path; }

  // Refuses the first key, in document order, that `accepted` does not hold
  // (compared exactly): "unknown key `{key}`, expected one of `a`, `b`".
  std::expected<void, TomlError> check_keys(std::span<const std::string_view> accepted) const;

  std::optional<TomlField> find(std::string_view key) const;
  // The field, or "missing key `{key}`" at the table.
  std::expected<TomlField, TomlError> require(std::string_view key) const;
  // Every entry in document order.
  std::vector<TomlField> fields() const;

  // Absent keys give std::nullopt; present ones are decoded as the
  // TomlField readers of the same name do.
  std::expected<std::optional<std::string>, TomlError> optional_string(std::string_view key) const;
  std::expected<std::optional<bool>, TomlError> optional_boolean(std::string_view key) const;
  std::expected<std::optional<std::uint64_t>, TomlError> optional_unsigned(
      std::string_view key, std::uint64_t min = 0,
      std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) const;
  std::expected<std::optional<std::vector<std::string>>, TomlError> optional_string_array(
      std::string_view key) const;
  std::expected<std::optional<std::map<std::string, std::string>>, TomlError> optional_string_map(
      std::string_view key) const;
  std::expected<std::optional<std::size_t>, TomlError> optional_choice(
      std::string_view key, std::span<const std::string_view> spellings) const;

 private:
  TomlField make_field(const TomlEntry& entry) const;

  const TomlTable* m_table;
  std::string m_path;
  TomlPosition m_position;
  std::string_view m_source;
};

// A key as TOML would write it: bare when it can be ("model"), else quoted
// with escapes ("\"a.b\""); a long key is cut (support::cut_quoted_value).
std::string toml_key_text(std::string_view key);

// Spellings in backticks: "one of `a`, `b`, `c`", "`a` or `b`", "`a`".
std::string toml_spelling_list(std::span<const std::string_view> spellings);

}  // namespace tallyforge::support
