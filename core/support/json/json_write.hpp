// The JSON writer: every JSON text the program prints or stores is made here.
//
// Offers JsonWriter, a streaming writer that appends one document to a
// string in compact layout (no white space at all) or pretty layout (two-space
// indentation, "key": value, "{}" and "[]" for empty containers), and
// write_json/to_json_text for whole nlohmann values. Documents with a fixed
// key order are written member by member through JsonWriter (or built as
// nlohmann::ordered_json, written in insertion order); generic values
// (nlohmann::json) come out with their object keys in ascending byte order at
// every depth.
//
// Text rules, the same everywhere: strings get the escapes \" \\ \n \r \t \b
// \f, other control characters below U+0020 become \u00XX with lowercase hex,
// everything else (non-ASCII, DEL, U+2028) is written as its UTF-8 bytes;
// invalid UTF-8 never fails, each invalid subpart becomes U+FFFD. Integers are
// plain decimal over the whole 128-bit range. A double is written in its
// shortest round-trip form, a whole number keeping ".0" (see
// format_json_double); NaN and the infinities are written as null. A value
// read with parse_json_keeping_number_texts can be written with its number
// texts, so that numbers it still holds come out as they were spelt.
//
// A writer may also stream: given a JsonDrain, it hands the text on whenever
// the string holds a chunk's worth and empties it, so a document of any size
// (a long string value too) passes through a buffer of about one chunk.
//
// Leaves out: the final newline of a printed document (the printer adds it),
// and any knowledge of particular documents.
//
// Failure: writing never throws (but for std::bad_alloc). Misuse (a value in an object without its
// key, an unbalanced end, a second top-level value) and failures a document
// declares with fail() are recorded; finish() reports the first one. A
// JsonWriter is a single-threaded object; distinct writers are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/support/json/json_error.hpp"
#include "core/support/json/json_number_texts.hpp"
#include "core/support/text/number_text.hpp"

namespace tallyforge::support {

enum class JsonLayout : std::uint8_t {
  compact,  // no white space between tokens
  pretty,   // two-space indentation
};

// Where a streaming writer's text goes, a chunk at a time and in order.
class JsonDrain {
 public:
  virtual void take(std::string_view text) = 0;

 protected:
  ~JsonDrain() = default;
};

class JsonWriter {
 public:
  // Appends to `out`, which must outlive the writer.
  explicit JsonWriter(std::string& out, JsonLayout layout = JsonLayout::compact);

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The key of the next member of the open object.
  JsonWriter& key(std::string_view name);

  JsonWriter& null();
  JsonWriter& value(std::nullptr_t) { return null(); }
  JsonWriter& value(bool flag);
  JsonWriter& value(std::string_view text);
  JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(std::int64_t number);
  JsonWriter& value(std::uint64_t number);
  JsonWriter& value(Int128 number);
  JsonWriter& value(Uint128 number);
  JsonWriter& value(double number);  // NaN and the infinities: null
  // Any other standard integer type.
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) JsonWriter& value(T number);
  // A generic value, object keys in ascending byte order.
  JsonWriter& value(const nlohmann::json& generic);
  // A generic value whose numbers are written as `numbers` spells them
  // where the value at that place is still the one the literal reads as
  // (pointers relative to `generic`); other numbers as usual.
  JsonWriter& value(const nlohmann::json& generic, const JsonNumberTexts& numbers);
  // An ordered value, object keys in insertion order.
  JsonWriter& value(const nlohmann::ordered_json& ordered);
  // The value, or null when absent.
  template <class T>
  JsonWriter& value(const std::optional<T>& maybe);
  // A value given as the compact text a JsonWriter wrote for it (as a
  // JsonText keeps it): copied as it stands in compact layout, laid out again
  // in pretty layout, so either way the bytes are those the value itself
  // would give. The text is trusted, not checked.
  JsonWriter& compact_value(std::string_view text);

  // key(name) then value(v): one member of the open object.
  template <class T>
  JsonWriter& member(std::string_view name, const T& v);

  // From here on, whenever the string holds `chunk` bytes or more at a token
  // boundary (or inside a long string value, at a character boundary), its
  // text goes to `drain` and the string is emptied. The drain must outlive
  // the writer; what is left in the string at the end is the caller's to
  // hand on.
  void stream_to(JsonDrain& drain, std::size_t chunk);

  // Declares the document unwritable (say, a path that has no text form);
  // the first failure is the one finish() reports.
  void fail(std::string message);

  // Success when exactly one complete value was written and nothing failed.
  std::expected<void, JsonError> finish() const;

 private:
  struct Frame {
    bool is_object = false;
    bool has_members = false;
  };

  bool before_value();
  JsonWriter& close(bool object);
  void new_line_and_indent();
  void misuse(const char* what);
  void drain_if_full();
  void append_long_string(std::string_view text);
  void append_pretty(std::string_view compact);
  template <class Json>
  void write_generic(const Json& value);
  bool write_number_text(double number);
  bool write_negative_zero_text();
  const std::string* noted_number_text() const;

  std::string& m_out;
  JsonLayout m_layout;
  std::vector<Frame> m_frames;
  bool m_key_pending = false;
  bool m_root_written = false;
  std::optional<JsonError> m_error;
  JsonDrain* m_drain = nullptr;
  std::size_t m_chunk = 0;
  // While a value with number texts is written: those texts, and the JSON
  // pointer of the place being written.
  const JsonNumberTexts* m_numbers = nullptr;
  std::string m_pointer;
};

// The whole value as JSON text, appended to `out` or returned. Never fails.
void write_json(std::string& out, const nlohmann::json& value,
                JsonLayout layout = JsonLayout::compact);
void write_json(std::string& out, const nlohmann::ordered_json& value,
                JsonLayout layout = JsonLayout::compact);
std::string to_json_text(const nlohmann::json& value, JsonLayout layout = JsonLayout::compact);
std::string to_json_text(const nlohmann::ordered_json& value,
                         JsonLayout layout = JsonLayout::compact);
std::string to_json_text(const nlohmann::json& value, const JsonNumberTexts& numbers,
                         JsonLayout layout = JsonLayout::compact);

// Appends `text` as a JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view text);

// Inline implementations

template <class T>
requires(std::is_integral_v<T> &&
         !std::is_same_v<T, bool>) JsonWriter& JsonWriter::value(T number) {
  if constexpr (std::is_signed_v<T>) {
    return value(static_cast<std::int64_t>(number));
  } else {
    return value(static_cast<std::uint64_t>(number));
  }
}

template <class T>
JsonWriter& JsonWriter::value(const std::optional<T>& maybe) {
  if (!maybe) return null();
  return value(*maybe);
}

template <class T>
JsonWriter& JsonWriter::member(std::string_view name, const T& v) {
  key(name);
  return value(v);
}

}  // namespace tallyforge::support
