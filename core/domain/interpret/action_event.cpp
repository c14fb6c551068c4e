// Reading follows the serde conventions that the history files were first
// written with: an object or a positional array, a missing key and a null
// both meaning absent, and error texts such as "missing field `index`" or
// "invalid length 9, expected struct ActionEvent with 11 elements" that the
// history readers show. A generic value cannot hold a repeated key, so the
// "duplicate field" check only exists for JSON text, and only for the
// event's own keys (a repeated key inside `input` keeps its last value, as
// generic values do).

#include "core/domain/interpret/action_event.hpp"

#include <algorithm>
#include <map>

#include "core/support/json/json_read.hpp"
#include "core/support/json/json_wording.hpp"
#include "core/support/json/json_write.hpp"
#include "core/support/text/number_text.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::domain {
namespace {

using Json = nlohmann::json;
using BigIntegers = std::map<std::string, std::string, std::less<>>;

// The position of a key here is its field number, used by the switch in read_field and by the
// array form alike: "kind" is 0, "index" 4, "duration_ms" 8, "timing_source" 10. Moving or
// inserting a key means changing that switch, the tests for fields 0 and 4 and the test for field
// 10 in read_event.
constexpr std::array<std::string_view, 11> k_event_keys = {
    "kind",       "name",        "input",       "output", "index",        "tool_call_id",
    "started_at", "finished_at", "duration_ms", "status", "timing_source"};

using support::json_invalid_type;
// The conversions shared by the object and the array form. Each returns either the converted value
// or an error text naming the expected type, and none of them touches the event.
struct FieldReader {
  // Exact digits of large integers, keyed by their place in the document. Borrowed, so the parse
  // result that owns the map must outlive the reader; null when the source was a generic value.
  const BigIntegers* big_integers = nullptr;
  // Goes in front of the field's own pointer, so that the two together spell the path under which
  // the number is looked up.
  std::string pointer_prefix;

  // A null is a success that holds no text, which is why the result is an optional inside an
  // expected; any other type than string is an error.
  std::expected<std::optional<std::string>, std::string> text(const Json& value) const {
    if (value.is_null()) return std::optional<std::string>();
    if (!value.is_string()) return std::unexpected(json_invalid_type(value, "a string"));
    return std::optional<std::string>(value.get<std::string>());
  }

  // A generic value may hold a non-negative number as signed when it was built from a signed
  // integer, so both storage kinds are tried: a signed 7 is accepted, while -1, 7.0 and null end
  // in the type error.
  std::expected<std::uint64_t, std::string> index(const Json& value) const {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
      return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::unexpected(json_invalid_type(value, "u64"));
  }

  // An integer too big for 64 bits sits in the generic value as a double, which has lost digits.
  // 18446744073709551616 is therefore looked up by its pointer, such as "/duration_ms", and read
  // from its text. A real fraction such as 1.5 has no exact integer to find and falls to the error
  // at the end.
  std::expected<std::optional<support::UnixMillis>, std::string> duration(
      const Json& value, std::string_view pointer) const {
    if (value.is_null()) return std::optional<support::UnixMillis>();
    if (value.is_number_float() && big_integers != nullptr) {
      auto exact = big_integers->find(pointer_prefix + std::string(pointer));
      if (exact != big_integers->end()) {
        // Digits that do not parse as a 128-bit number do not end the search here; they fall
        // through to the same type error.
        if (std::optional<support::Uint128> number = support::parse_uint128(exact->second)) {
          return std::optional<support::UnixMillis>(*number);
        }
      }
    }
    // A negative number passes this test but is refused by index(). Its "u64" error is dropped, so
    // that the text returned below names u128, the type of this field.
    if (value.is_number_integer() || value.is_number_unsigned()) {
      if (std::expected<std::uint64_t, std::string> small = index(value)) {
        return std::optional<support::UnixMillis>(*small);
      }
    }
    return std::unexpected(json_invalid_type(value, "u128"));
  }
};

// Sets one field from its JSON value; `pointer` locates it for big integers.
std::expected<void, std::string> read_field(const FieldReader& reader, ActionEvent& event,
                                            std::size_t field, const Json& value,
                                            std::string_view pointer) {
  // Moves the value into the event only when the read succeeded, and otherwise passes the error on
  // with the target unchanged. It is generic because the fields differ in type: plain integer,
  // optional, or one of the compact forms.
  auto assign = [](auto& target, auto read) -> std::expected<void, std::string> {
    if (!read) return std::unexpected(read.error());
    target = std::move(*read);
    return {};
  };
  // The callers pass positions found in k_event_keys, so the default branch stands for field 10,
  // "timing_source".
  switch (field) {
    case 0:
      // Unlike the other texts, `kind` may not be null, so it does not go through reader.text(),
      // which would accept one.
      if (!value.is_string()) return std::unexpected(json_invalid_type(value, "a string"));
      event.kind = value.get_ref<const std::string&>();
      return {};
    case 1:
      return assign(event.name, reader.text(value));
    case 2:
      // A null clears the field instead of being stored as a JSON value, so that "input": null and
      // no "input" key give equal events.
      if (value.is_null()) {
        event.input.reset();
      } else {
        event.input = value;
      }
      return {};
    case 3:
      return assign(event.output, reader.text(value));
    case 4:
      return assign(event.index, reader.index(value));
    case 5:
      return assign(event.tool_call_id, reader.text(value));
    case 6:
      return assign(event.started_at, reader.text(value));
    case 7:
      return assign(event.finished_at, reader.text(value));
    case 8:
      return assign(event.duration_ms, reader.duration(value, pointer));
    case 9:
      // Null has to be handled before read_enum_value, whose result is a plain enum value with no
      // way to say "absent". The default branch does the same.
      if (value.is_null()) {
        event.status.reset();
        return {};
      }
      return assign(event.status, support::read_enum_value<ToolCallStatus>(value));
    default:
      if (value.is_null()) {
        event.timing_source.reset();
        return {};
      }
      return assign(event.timing_source, support::read_enum_value<TimingSource>(value));
  }
}

std::string missing(std::string_view key) { return support::json_missing_field(key); }

// Stops at the first field that fails. `from_text` only changes the wording for an array that is
// too long.
std::expected<ActionEvent, std::string> read_event(const Json& value, const FieldReader& reader,
                                                   bool from_text) {
  ActionEvent event;
  if (value.is_object()) {
    // The defaults cannot show whether these two were given, since 0 is a valid index, so their
    // presence is tracked apart. The other nine fields may be left out of an object.
    bool has_kind = false;
    bool has_index = false;
    // Members come in sorted key order, not in the order of the text: with both "kind" and "index"
    // of a wrong type, the error is about "index". Type errors also come before missing fields,
    // which are only tested after the loop.
    for (auto member = value.begin(); member != value.end(); ++member) {
      auto known = std::find(k_event_keys.begin(), k_event_keys.end(), member.key());
      if (known == k_event_keys.end()) continue;
      auto field = static_cast<std::size_t>(known - k_event_keys.begin());
      // The key can be used in the pointer as it is, because none of the known keys contains "~"
      // or "/", which a JSON pointer would need escaped.
      auto read = read_field(reader, event, field, *member, "/" + member.key());
      if (!read) return std::unexpected(read.error());
      has_kind |= field == 0;
      has_index |= field == 4;
    }
    if (!has_kind) return std::unexpected(missing("kind"));
    if (!has_index) return std::unexpected(missing("index"));
    return event;
  }
  if (value.is_array()) {
    constexpr std::string_view k_expected = "struct ActionEvent with 11 elements";
    // Tested before any element is read, so twelve elements give the length error even when the
    // first one has a wrong type.
    if (value.size() > k_event_keys.size()) {
      if (from_text) return std::unexpected("trailing characters");
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected fewer elements in array");
    }
    for (std::size_t field = 0; field < k_event_keys.size(); ++field) {
      if (field >= value.size()) {
        // Only the last field may be left out, so ten elements are complete. With nine, fields 0
        // to 8 are read first and may fail on their own; then field 9 gives "invalid length 9".
        if (field == 10) break;
        return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected " +
                               std::string(k_expected));
      }
      // In the array form a field is located by its position, so the duration's exact digits are
      // looked up under "/8".
      auto read = read_field(reader, event, field, value[field], "/" + std::to_string(field));
      if (!read) return std::unexpected(read.error());
    }
    return event;
  }
  return std::unexpected(json_invalid_type(value, "struct ActionEvent"));
}

// Where the text's value ends, for errors that follow a successful parse.
std::string at_end(std::string_view text) { return support::json_position_at_end(text); }

// A key repeated among the event object's own keys (not inside `input`).
std::optional<std::string> repeated_top_key(std::string_view text) {
  std::vector<std::string> keys;
  std::optional<std::string> repeated;
  // The parser is run for this callback alone. Keys of the outermost object are reported at depth
  // 1 and those inside `input` at 2 or more, which is how the nested ones are passed over. Only
  // the first repeat is kept.
  Json::parser_callback_t note = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth == 1 && event == Json::parse_event_t::key && !repeated && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
        repeated = key;
      } else {
        keys.push_back(key);
      }
    }
    return true;
  };
  // Parsed with exceptions turned off, and from repaired UTF-8, so that bad bytes inside a string
  // do not stop the walk before the later keys.
  Json ignored = Json::parse(support::decode_lossy(text), note, false);
  (void)ignored;
  return repeated;
}

template <class E>
std::expected<E, std::string> read_enum_text(std::string_view text) {
  // The first character that is not white space decides: a quote or a brace goes to the full
  // parser, and anything else is refused at that character without parsing. For "  12" the
  // position is taken from the first three characters.
  std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start != std::string_view::npos && (text[start] == '"' || text[start] == '{')) {
    support::JsonReadOptions options;
    std::expected<Json, support::JsonError> value = support::parse_json(text, options);
    if (!value) return std::unexpected(value.error().text());
    // An empty object names no variant, so it is refused as a missing value, with the position
    // taken just past the two characters of "{}".
    if (value->is_object() && value->empty()) {
      return std::unexpected("expected value" + at_end(text.substr(0, start + 2)));
    }
    std::expected<E, std::string> read = support::read_enum_value<E>(*value);
    // A parse error carries its own position; a wrong variant is only known after the whole text
    // was read, so it gets the end position.
    if (!read) return std::unexpected(read.error() + at_end(text));
    return read;
  }
  if (start == std::string_view::npos)
    return std::unexpected("EOF while parsing a value" + at_end(text));
  return std::unexpected("expected value" + at_end(text.substr(0, start + 1)));
}

// Writes the key in both cases; an absent text becomes null, which FieldReader::text reads back as
// absent.
void write_text(support::JsonWriter& out, std::string_view key, const support::CompactText& text) {
  out.key(key);
  if (text) {
    out.value(*text);
  } else {
    out.null();
  }
}

void write_time(support::JsonWriter& out, std::string_view key,
                const support::UtcMillisText& time) {
  out.key(key);
  if (time) {
    out.value(time.text());
  } else {
    out.null();
  }
}

}  // namespace

// Writes the value alone, so the caller must have written the key first, as serialize_action_event
// does.
void serialize_tool_call_status(std::optional<ToolCallStatus> status, support::JsonWriter& out) {
  if (!status) {
    out.null();
    return;
  }
  out.value(support::enum_name(*status));
}

void serialize_timing_source(TimingSource source, support::JsonWriter& out) {
  out.value(support::enum_name(source));
}

void serialize_action_event(const ActionEvent& event, support::JsonWriter& out) {
  out.begin_object();
  // Dereferenced without a test, which relies on `kind` always being present: it starts as a text,
  // and read_field only ever assigns a string to it.
  out.member("kind", *event.kind);
  write_text(out, "name", event.name);
  out.key("input");
  if (event.input) {
    // Hands over the stored text of `input`, so no JSON tree is built for writing.
    out.compact_value(event.input.text());
  } else {
    out.null();
  }
  write_text(out, "output", event.output);
  out.member("index", event.index);
  write_text(out, "tool_call_id", event.tool_call_id);
  write_time(out, "started_at", event.started_at);
  write_time(out, "finished_at", event.finished_at);
  out.member("duration_ms", std::optional<support::UnixMillis>(event.duration_ms));
  out.key("status");
  serialize_tool_call_status(event.status, out);
  if (event.timing_source) {
    out.key("timing_source");
    serialize_timing_source(*event.timing_source, out);
  }
  out.end_object();
}

// Mirrors serialize_action_event field by field; a field added to one has to be added to the
// other, to k_event_keys and to read_field.
nlohmann::json action_event_value(const ActionEvent& event) {
  auto text_or_null = [](const support::CompactText& text) -> Json {
    return text ? Json(*text) : Json(nullptr);
  };
  Json value = Json::object();
  value["kind"] = *event.kind;
  value["name"] = text_or_null(event.name);
  value["input"] = event.input.value();
  value["output"] = text_or_null(event.output);
  value["index"] = event.index;
  value["tool_call_id"] = text_or_null(event.tool_call_id);
  value["started_at"] = event.started_at ? Json(event.started_at.text()) : Json(nullptr);
  value["finished_at"] = event.finished_at ? Json(event.finished_at.text()) : Json(nullptr);
  // Three cases: absent gives null, up to 18446744073709551615 stays an exact integer, and
  // anything above becomes a double.
  if (!event.duration_ms) {
    value["duration_ms"] = nullptr;
  } else if (*event.duration_ms <= UINT64_MAX) {
    value["duration_ms"] = static_cast<std::uint64_t>(*event.duration_ms);
  } else {
    // A generic value holds no integer beyond 64 bits; the nearest double
    // is the best it can carry.
    value["duration_ms"] = static_cast<double>(*event.duration_ms);
  }
  value["status"] = event.status ? Json(support::enum_name(*event.status)) : Json(nullptr);
  if (event.timing_source) value["timing_source"] = support::enum_name(*event.timing_source);
  return value;
}

// There are no exact digits to look up for a generic value, so a duration held as a double is
// refused here.
std::expected<ActionEvent, std::string> deserialize_action_event(const nlohmann::json& value) {
  return read_event(value, FieldReader{}, false);
}

std::expected<ToolCallStatus, std::string> deserialize_tool_call_status(
    const nlohmann::json& value) {
  return support::read_enum_value<ToolCallStatus>(value);
}

std::expected<TimingSource, std::string> deserialize_timing_source(const nlohmann::json& value) {
  return support::read_enum_value<TimingSource>(value);
}

// Errors come in a fixed order: syntax first, then a repeated key, then the fields themselves.
std::expected<ActionEvent, std::string> deserialize_action_event_text(std::string_view text) {
  support::JsonReadOptions options;
  // Repeats must pass the parser, because one inside `input` is allowed; those of the event object
  // are found by the separate walk below.
  options.allow_duplicate_keys = true;
  std::expected<support::JsonWithBigIntegers, support::JsonError> parsed =
      support::parse_json_with_big_integers(text, options);
  if (!parsed) return std::unexpected(parsed.error().text());
  if (parsed->value.is_object()) {
    if (std::optional<std::string> key = repeated_top_key(text)) {
      return std::unexpected("duplicate field `" + *key + "`" + at_end(text));
    }
  }
  // Points into `parsed`, which therefore has to stay alive until read_event has returned.
  FieldReader reader{&parsed->big_integers, ""};
  std::expected<ActionEvent, std::string> event = read_event(parsed->value, reader, true);
  if (!event) return std::unexpected(event.error() + at_end(text));
  return event;
}

std::expected<ToolCallStatus, std::string> deserialize_tool_call_status_text(
    std::string_view text) {
  return read_enum_text<ToolCallStatus>(text);
}

std::expected<TimingSource, std::string> deserialize_timing_source_text(std::string_view text) {
  return read_enum_text<TimingSource>(text);
}

}  // namespace tallyforge::domain
