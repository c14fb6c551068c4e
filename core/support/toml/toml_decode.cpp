/*
 * Reads a parsed TOML tree as typed values, pairing each value with its key path and the source
 * text so that a failure can name and locate it. Control starts at a table: a lookup wraps an
 * entry as a field, and the field's reader checks the TOML kind before taking the value out.
 * Compound readers go through array() or table() and then read each child as a field of its own,
 * so a child's error already has its full path and is passed up unchanged. The optional readers
 * share one helper that tells an absent key from a bad value.
 */
#include "core/support/toml/toml_decode.hpp"

#include <algorithm>
#include <utility>

#include "core/support/text/quoted_value.hpp"

namespace tallyforge::support {

namespace {

bool is_bare_key(std::string_view key) {
  // The ranges are spelled out in ASCII, so the result does not depend on the locale and a byte
  // above 127 simply fails. An empty key is not bare and ends up written as a pair of quotes.
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

std::string join_path(const std::string& parent, std::string_view key) {
  // The parent is already rendered text, so only the new key is quoted. Parent `hooks` and key
  // `a.b` give `hooks."a.b"`, which keeps a dot inside a key apart from the dots between parts.
  return parent.empty() ? toml_key_text(key) : parent + "." + toml_key_text(key);
}

template <class T>
using Decoded = std::expected<T, TomlError>;

// Runs `read` on the field under `key` when there is one.
template <class T, class Read>
Decoded<std::optional<T>> read_optional(const TomlFieldTable& table, std::string_view key,
                                        Read read) {
  const std::optional<TomlField> field = table.find(key);
  if (!field) {
    // Absence is a success holding an empty optional; only a key that is present can produce an
    // error.
    return std::optional<T>();
  }
  Decoded<T> value = read(*field);
  if (!value) {
    return std::unexpected(std::move(value).error());
  }
  return std::optional<T>(std::move(*value));
}

}  // namespace

std::string toml_key_text(std::string_view key) {
  if (is_bare_key(key)) {
    return cut_quoted_value(key);
  }
  std::string out = "\"";
  for (const char c : key) {
    // Just the quote and the backslash are escaped here, so `a"b` becomes `"a\"b"`. Other
    // characters are left to toml_printable, which gets the text with both outer quotes in place.
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return toml_printable(out + "\"");
}

std::string toml_spelling_list(std::span<const std::string_view> spellings) {
  std::string out;
  if (spellings.size() == 2) {
    return "`" + std::string(spellings[0]) + "` or `" + std::string(spellings[1]) + "`";
  }
  if (spellings.size() > 2) {
    out = "one of ";
  }
  // A single spelling comes out as "`a`" without a prefix, and an empty list gives an empty
  // string, so a message built on it ends right after "expected ".
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    out += (i == 0 ? "`" : ", `") + std::string(spellings[i]) + "`";
  }
  return out;
}

// ----------------------------------------------------------------------------
// TomlField

TomlField::TomlField(const TomlValue& value, std::string key, std::string path,
                     TomlPosition key_position, std::string_view source)
    : m_value(&value),
      m_key(std::move(key)),
      m_path(std::move(path)),
      m_key_position(key_position),
      m_source(source) {}

TomlError TomlField::error(std::string message) const {
  return make_toml_error(m_source, m_value->position(), m_path, std::move(message));
}

TomlError TomlField::key_error(std::string message) const {
  return make_toml_error(m_source, m_key_position, m_path, std::move(message));
}

// `expected` is put into the sentence as it is, so callers pass it with its article, as in "a
// string".
TomlError TomlField::type_error(std::string_view expected) const {
  return error("expected " + std::string(expected) + ", found " +
               std::string(toml_kind_name(m_value->kind())));
}

// Like the other scalar readers, this tests the kind before calling the matching as_*() accessor.
// The caller gets a string of its own, which may outlive the tree.
Decoded<std::string> TomlField::string() const {
  if (m_value->kind() != TomlKind::string) {
    return std::unexpected(type_error("a string"));
  }
  return m_value->as_string();
}

Decoded<bool> TomlField::boolean() const {
  if (m_value->kind() != TomlKind::boolean) {
    return std::unexpected(type_error("a boolean"));
  }
  return m_value->as_boolean();
}

Decoded<std::int64_t> TomlField::integer() const {
  if (m_value->kind() != TomlKind::integer) {
    return std::unexpected(type_error("an integer"));
  }
  return m_value->as_integer();
}

Decoded<std::uint64_t> TomlField::unsigned_integer(std::uint64_t min, std::uint64_t max) const {
  Decoded<std::int64_t> value = integer();
  if (!value) {
    return std::unexpected(std::move(value).error());
  }
  // The sign is tested before the casts: -1 cast to 64 unsigned bits is 18446744073709551615,
  // which would pass the default maximum.
  const bool in_range = *value >= 0 && static_cast<std::uint64_t>(*value) >= min &&
                        static_cast<std::uint64_t>(*value) <= max;
  if (in_range) {
    return static_cast<std::uint64_t>(*value);
  }
  // A TOML integer never exceeds the signed range, so a limit beyond it says
  // "no upper limit".
  const bool unbounded =
      max >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The wording follows the limits that matter to the reader. With the defaults, -3 gives
  // "expected a non-negative integer, found `-3`"; with min 1 and max 10, 0 gives "expected an
  // integer from 1 to 10, found `0`".
  std::string wanted;
  if (unbounded && min == 0) {
    wanted = "a non-negative integer";
  } else if (unbounded) {
    wanted = "an integer of at least " + std::to_string(min);
  } else {
    wanted = "an integer from " + std::to_string(min) + " to " + std::to_string(max);
  }
  return std::unexpected(error("expected " + wanted + ", found `" + std::to_string(*value) + "`"));
}

Decoded<std::vector<std::string>> TomlField::string_array() const {
  Decoded<std::vector<TomlField>> items = array("an array of strings");
  if (!items) {
    return std::unexpected(std::move(items).error());
  }
  std::vector<std::string> out;
  out.reserve(items->size());
  for (const TomlField& item : *items) {
    // The first element that is not a string ends the read, and no partial list is returned. The
    // error comes from the element, so its path has the index, such as `args[2]`.
    Decoded<std::string> text = item.string();
    if (!text) {
      return std::unexpected(std::move(text).error());
    }
    out.push_back(std::move(*text));
  }
  return out;
}

Decoded<std::map<std::string, std::string>> TomlField::string_map() const {
  Decoded<TomlFieldTable> entries = table("a table of strings");
  if (!entries) {
    return std::unexpected(std::move(entries).error());
  }
  std::map<std::string, std::string> out;
  for (const TomlField& entry : entries->fields()) {
    Decoded<std::string> text = entry.string();
    if (!text) {
      return std::unexpected(std::move(text).error());
    }
    // The map gets the raw key, while the path in an error has the quoted form. Sorting by key
    // means the document order is lost; use fields() where it matters.
    out.emplace(entry.key(), std::move(*text));
  }
  return out;
}

Decoded<std::size_t> TomlField::choice(std::span<const std::string_view> spellings) const {
  Decoded<std::string> text = string();
  if (!text) {
    return std::unexpected(std::move(text).error());
  }
  // The comparison is case-sensitive, and the result is a position in `spellings`, so reordering
  // that list changes what callers receive. If a spelling is listed twice, the lower index is
  // returned.
  const auto found = std::find(spellings.begin(), spellings.end(), *text);
  if (found == spellings.end()) {
    return std::unexpected(error("unknown variant `" + toml_printable(*text) + "`, expected " +
                                 toml_spelling_list(spellings)));
  }
  return static_cast<std::size_t>(found - spellings.begin());
}

Decoded<std::vector<TomlField>> TomlField::array(std::string_view expected) const {
  if (m_value->kind() != TomlKind::array) {
    return std::unexpected(type_error(expected));
  }
  std::vector<TomlField> out;
  const TomlArray& items = m_value->as_array();
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // An element has no key, so its own position also serves as the key position and key_error()
    // still points at it. The field keeps a pointer to `items[i]`, so the array must not be
    // modified while the fields are in use.
    out.emplace_back(items[i], std::string(), m_path + "[" + std::to_string(i) + "]",
                     items[i].position(), m_source);
  }
  return out;
}

Decoded<TomlFieldTable> TomlField::table(std::string_view expected) const {
  if (m_value->kind() != TomlKind::table) {
    return std::unexpected(type_error(expected));
  }
  // The path and position are handed on, so keys found in the inner table extend this field's path
  // and a key missing from it is reported at this value.
  return TomlFieldTable(m_value->as_table(), m_path, m_value->position(), m_source);
}

// ----------------------------------------------------------------------------
// TomlFieldTable

TomlFieldTable TomlFieldTable::top_level(const TomlTable& table, std::string_view source) {
  // The top level has no position of its own; a message about it carries
  // none rather than a made-up first line.
  return TomlFieldTable(table, std::string(), TomlPosition{}, source);
}

// `position` is used only by require(), as the place to report a missing key.
TomlFieldTable::TomlFieldTable(const TomlTable& table, std::string path, TomlPosition position,
                               std::string_view source)
    : m_table(&table), m_path(std::move(path)), m_position(position), m_source(source) {}

// Both find() and fields() build their fields here, so a key gets the same path and position
// whichever way it is reached.
TomlField TomlFieldTable::make_field(const TomlEntry& entry) const {
  return TomlField(entry.value, entry.key, join_path(m_path, entry.key), entry.key_position,
                   m_source);
}

std::expected<void, TomlError> TomlFieldTable::check_keys(
    std::span<const std::string_view> accepted) const {
  // This looks only for keys that are not wanted: an empty table passes, and a key that must be
  // there needs require(). The error points at the unknown key but carries the path of the table,
  // since the message itself names the key.
  for (const TomlEntry& entry : *m_table) {
    if (std::find(accepted.begin(), accepted.end(), entry.key) == accepted.end()) {
      return std::unexpected(make_toml_error(m_source, entry.key_position, m_path,
                                             "unknown key `" + toml_key_text(entry.key) +
                                                 "`, expected " + toml_spelling_list(accepted)));
    }
  }
  return {};
}

std::optional<TomlField> TomlFieldTable::find(std::string_view key) const {
  const TomlEntry* entry = m_table->find_entry(key);
  if (entry == nullptr) {
    return std::nullopt;
  }
  return make_field(*entry);
}

Decoded<TomlField> TomlFieldTable::require(std::string_view key) const {
  std::optional<TomlField> field = find(key);
  if (!field) {
    // A key that is absent has no position, so the error takes the table's.
    return std::unexpected(
        make_toml_error(m_source, m_position, m_path, "missing key `" + toml_key_text(key) + "`"));
  }
  // The explicit move is needed because `*field` is an lvalue of another type than the return
  // value; without it the key and path strings would be copied.
  return std::move(*field);
}

std::vector<TomlField> TomlFieldTable::fields() const {
  std::vector<TomlField> out;
  out.reserve(m_table->size());
  for (const TomlEntry& entry : *m_table) {
    out.push_back(make_field(entry));
  }
  return out;
}

Decoded<std::optional<std::string>> TomlFieldTable::optional_string(std::string_view key) const {
  // A present key of the wrong kind is an error and is not treated as absent, so a caller's
  // default applies only when the key was left out.
  return read_optional<std::string>(*this, key,
                                    [](const TomlField& field) { return field.string(); });
}

Decoded<std::optional<bool>> TomlFieldTable::optional_boolean(std::string_view key) const {
  return read_optional<bool>(*this, key, [](const TomlField& field) { return field.boolean(); });
}

Decoded<std::optional<std::uint64_t>> TomlFieldTable::optional_unsigned(std::string_view key,
                                                                        std::uint64_t min,
                                                                        std::uint64_t max) const {
  // Capturing the limits by reference is enough, because read_optional runs the lambda before it
  // returns.
  return read_optional<std::uint64_t>(
      *this, key, [&](const TomlField& field) { return field.unsigned_integer(min, max); });
}

Decoded<std::optional<std::vector<std::string>>> TomlFieldTable::optional_string_array(
    std::string_view key) const {
  // An empty array in the document gives an empty vector inside the optional, which stays distinct
  // from an absent key.
  return read_optional<std::vector<std::string>>(
      *this, key, [](const TomlField& field) { return field.string_array(); });
}

Decoded<std::optional<std::map<std::string, std::string>>> TomlFieldTable::optional_string_map(
    std::string_view key) const {
  return read_optional<std::map<std::string, std::string>>(
      *this, key, [](const TomlField& field) { return field.string_map(); });
}

Decoded<std::optional<std::size_t>> TomlFieldTable::optional_choice(
    std::string_view key, std::span<const std::string_view> spellings) const {
  // An absent key gives std::nullopt and the first spelling gives index 0, so callers must test
  // for presence before using the index.
  return read_optional<std::size_t>(
      *this, key, [&](const TomlField& field) { return field.choice(spellings); });
}

}  // namespace tallyforge::support
