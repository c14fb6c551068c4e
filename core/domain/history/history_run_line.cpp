// Both readers walk the same table of 30 fields: `read_field` sets one field
// from its JSON value, and the object and array forms only differ in how
// they find the values. A generic value keeps its object keys sorted, so
// when several members are wrong the refusal names the first in byte order
// of the keys; the missing-key check runs after all members, in key order.
// The text reader parses with repeated keys refused and with the exact text
// of every integer beyond 64 bits kept aside, which the millisecond fields
// look up by their JSON pointer.

#include "core/domain/history/history_run_line.hpp"

#include <algorithm>
#include <bitset>

#include "core/domain/history/history_fields.hpp"
#include "core/domain/report/run_report.hpp"
#include "core/support/json/json_read.hpp"
#include "core/support/json/json_write.hpp"

namespace tallyforge::domain {
namespace {

using namespace history_fields;

// A field's number is its position in k_run_record_keys. The switch in read_field, k_required and
// the positional array all rely on it, so moving or inserting a key means changing each of them,
// along with the limits below.
constexpr std::size_t k_field_count = k_run_record_keys.size();
constexpr std::size_t k_array_min = 28;  // "work" and "error" may be left off
constexpr std::string_view k_array_expected = "struct HistoryRunRecord with 30 elements";

// Indexes of the required keys, in key order.
constexpr std::array<std::size_t, 11> k_required = {0, 1, 2, 3, 5, 6, 7, 12, 13, 14, 25};

// The four token counts come first, in the order of the `counts` pointers in read_usage, and the
// cost comes last; read_usage picks the target and the number type from this position.
constexpr std::array<std::string_view, 5> k_usage_keys = {
    "input_tokens", "output_tokens", "cache_read_tokens", "cache_write_tokens", "cost_usd"};

// Moves a value that was read into its field, or passes the message on and leaves the field as it
// was. This gives every case of read_field the same result type, whatever the field's own type.
template <class T>
std::expected<void, std::string> assign(T& target, Read<T> read) {
  if (!read) return std::unexpected(read.error());
  target = std::move(*read);
  return {};
}

// Refuses text with a NUL character, which JSON can carry as an escape but a path cannot hold. A
// failure of read_text itself is passed on unchanged.
Read<std::string> read_path_text(const Json& value) {
  Read<std::string> text = read_text(value);
  if (text && text->find('\0') != std::string::npos) {
    return std::unexpected(std::string(k_path_text_json_error));
  }
  return text;
}

// Checks that each value is a string while collecting, then hands the whole set to
// validate_labels, so a type error is reported before a broken label rule. A null is refused like
// any other non-object; a record without labels leaves the key out.
Read<HistoryLabels> read_labels(const Json& value) {
  if (!value.is_object()) return std::unexpected(json_invalid_type(value, "a map"));
  HistoryLabels labels;
  for (auto member = value.begin(); member != value.end(); ++member) {
    if (!member->is_string()) return std::unexpected(json_invalid_type(*member, "a string"));
    labels[member.key()] = member->get<std::string>();
  }
  std::expected<HistoryLabels, std::string> valid = validate_labels(std::move(labels));
  if (!valid) return std::unexpected(valid.error());
  return std::move(*valid);
}

// Counts that are not named stay empty, so an empty object is a valid usage, while null or an
// array is refused. Unknown keys are skipped without looking at their values.
Read<Usage> read_usage(const Json& value) {
  if (!value.is_object()) return std::unexpected(json_invalid_type(value, "struct Usage"));
  Usage usage;
  std::array<std::optional<std::uint64_t>*, 4> counts = {&usage.input_tokens, &usage.output_tokens,
                                                         &usage.cache_read_tokens,
                                                         &usage.cache_write_tokens};
  for (auto member = value.begin(); member != value.end(); ++member) {
    auto known = std::find(k_usage_keys.begin(), k_usage_keys.end(), member.key());
    if (known == k_usage_keys.end()) continue;
    auto field = static_cast<std::size_t>(known - k_usage_keys.begin());
    // Positions 0 to 3 are token counts read as unsigned 64-bit integers; position 4, the cost,
    // falls outside `counts` and is read as a number.
    std::expected<void, std::string> read =
        field < counts.size() ? assign(*counts[field], read_optional_u64(*member))
                              : assign(usage.cost_usd, read_optional_number(*member));
    if (!read) return std::unexpected(read.error());
  }
  return usage;
}

// Sets the one field that `field` numbers and touches no other. `place` matters only to the exit
// code and the millisecond fields, whose readers take it to find integers that the parsed value
// could not hold exactly.
std::expected<void, std::string> read_field(HistoryRunRecord& record, std::size_t field,
                                            const Json& value, const Place& place) {
  switch (field) {
    case 0:
      return assign(record.schema_version, read_text(value));
    case 1:
      return assign(record.history_id, read_history_id(value));
    case 2:
      return assign(record.session, read_path_text(value));
    case 3:
      return assign(record.name, read_text(value));
    case 4:
      return assign(record.labels, read_labels(value));
    case 5:
      return assign(record.project, read_path_text(value));
    case 6:
      return assign(record.timestamp, read_text(value));
    case 7:
      return assign(record.harness, read_text(value));
    case 8:
      return assign(record.variant, read_optional_text(value));
    case 9:
      return assign(record.harness_id, read_optional_text(value));
    case 10:
      return assign(record.model, read_optional_text(value));
    case 11:
      return assign(record.observed_model, read_optional_text(value));
    case 12:
      return assign(record.prompt, read_text(value));
    case 13:
      return assign(record.permission_mode, read_enum<PermissionMode>(value));
    case 14:
      return assign(record.status, read_enum<Status>(value));
    case 15:
      return assign(record.exit_code, read_optional_i32(value, place));
    case 16:
      return assign(record.duration_ms, read_optional_u128(value, place));
    case 17:
      return assign(record.started_at, read_optional_text(value));
    case 18:
      return assign(record.finished_at, read_optional_text(value));
    case 19:
      return assign(record.model_ms, read_optional_u128(value, place));
    case 20:
      return assign(record.tool_ms, read_optional_u128(value, place));
    case 21:
      return assign(record.time_to_first_token_ms, read_optional_u128(value, place));
    case 22:
      return assign(record.observed_tool_ms, read_optional_u128(value, place));
    case 23:
      return assign(record.text, read_optional_text(value));
    case 24:
      return assign(record.text_source, read_optional_text(value));
    case 25:
      return assign(record.usage, read_usage(value));
    case 26:
      return assign(record.session_id, read_optional_text(value));
    case 27:
      return assign(record.failure_kind, read_optional_enum<FailureKind>(value));
    case 28:
      return assign(record.work, read_optional_enum<RunWork>(value));
    // This is position 29, the error. A larger number would land here too and be read as the
    // error, so callers must keep `field` below k_field_count.
    default:
      return assign(record.error, read_optional_bounded_text(value));
  }
}

// Reads either form of a record. `from_text` changes only the message for an array that is too
// long, not what is accepted.
Read<HistoryRunRecord> read_record(const Json& value, const Place& place, bool from_text) {
  HistoryRunRecord record;
  if (value.is_object()) {
    std::bitset<k_field_count> seen;
    for (auto member = value.begin(); member != value.end(); ++member) {
      auto known = std::find(k_run_record_keys.begin(), k_run_record_keys.end(), member.key());
      // Unknown keys are passed over before their value is read, so a line with extra members
      // still loads. The "type" member of a written run line is one of these.
      if (known == k_run_record_keys.end()) continue;
      auto field = static_cast<std::size_t>(known - k_run_record_keys.begin());
      std::expected<void, std::string> read =
          read_field(record, field, *member, place.at(member.key()));
      if (!read) return std::unexpected(read.error());
      // Marked only after a successful read. The loop below relies on this to tell a missing key
      // from a present one, since an absent text field would otherwise look like an empty string.
      seen.set(field);
    }
    for (std::size_t field : k_required) {
      if (!seen.test(field)) return std::unexpected(json_missing_field(k_run_record_keys[field]));
    }
    return record;
  }
  if (value.is_array()) {
    // Both length checks come before any element is read, so a wrong length is reported even when
    // an element is bad as well. Lengths 28, 29 and 30 pass.
    if (value.size() > k_field_count) {
      if (from_text) return std::unexpected(std::string("trailing characters"));
      return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
    }
    if (value.size() < k_array_min) {
      return std::unexpected(invalid_length(value.size(), k_array_expected));
    }
    // Stops at the array's own length: with 28 elements the positions 0 to 27 are read, and work
    // and error keep their empty defaults. Each element's place is its index as text, such as "16"
    // for duration_ms.
    for (std::size_t field = 0; field < value.size(); ++field) {
      std::expected<void, std::string> read =
          read_field(record, field, value[field], place.at(std::to_string(field)));
      if (!read) return std::unexpected(read.error());
    }
    return record;
  }
  return std::unexpected(json_invalid_type(value, "struct HistoryRunRecord"));
}

// Keeps the key and writes null when the value is absent, unlike write_if_present, which drops the
// key.
template <class E>
void write_enum(support::JsonWriter& out, std::string_view key, const std::optional<E>& value) {
  out.key(key);
  if (value) {
    out.value(support::enum_name(*value));
  } else {
    out.null();
  }
}

// A member that the line leaves out when absent.
template <class T>
void write_if_present(support::JsonWriter& out, std::string_view key,
                      const std::optional<T>& value) {
  if (value) out.member(key, *value);
}

}  // namespace

void serialize_history_usage(const Usage& usage, support::JsonWriter& out) {
  // The run report writes the same five keys in the same order; a
  // non-finite cost comes out as null there too.
  serialize_usage(usage, out);
}

// `events` has three states: a null pointer writes no "events" key, a pointer to an empty optional
// writes null, and a pointer to a list writes an array, even an empty one. The caller opens and
// closes the object, so it can put members of its own around these.
void write_run_record_members(const HistoryRunRecord& record, support::JsonWriter& out,
                              const std::optional<std::vector<ActionEvent>>* events) {
  out.member("schema_version", record.schema_version);
  out.member("history_id", fmt_history_id(record.history_id));
  out.member("session", record.session);
  out.member("name", record.name);
  // An empty set leaves the key out, which the reader accepts because labels are not among the
  // required keys.
  if (!record.labels.empty()) {
    out.key("labels").begin_object();
    for (const auto& [key, label] : record.labels) out.member(key, label);
    out.end_object();
  }
  out.member("project", record.project);
  out.member("timestamp", record.timestamp);
  out.member("harness", record.harness);
  write_if_present(out, "variant", record.variant);
  // The form with events always carries the harness_id key, while the run line omits it when there
  // is none.
  if (events != nullptr) {
    out.member("harness_id", record.harness_id);
  } else {
    write_if_present(out, "harness_id", record.harness_id);
  }
  out.member("model", record.model);
  write_if_present(out, "observed_model", record.observed_model);
  out.member("prompt", record.prompt);
  out.member("permission_mode", support::enum_name(record.permission_mode));
  out.member("status", support::enum_name(record.status));
  out.member("exit_code", record.exit_code);
  out.member("duration_ms", record.duration_ms);
  write_if_present(out, "started_at", record.started_at);
  out.member("finished_at", record.finished_at);
  write_if_present(out, "model_ms", record.model_ms);
  write_if_present(out, "tool_ms", record.tool_ms);
  write_if_present(out, "time_to_first_token_ms", record.time_to_first_token_ms);
  write_if_present(out, "observed_tool_ms", record.observed_tool_ms);
  out.member("text", record.text);
  out.member("text_source", record.text_source);
  out.key("usage");
  // Writes the value that belongs to the key just above; nothing may be written between the two
  // calls.
  serialize_history_usage(record.usage, out);
  out.member("session_id", record.session_id);
  if (events != nullptr) {
    out.key("events");
    if (*events) {
      out.begin_array();
      for (const ActionEvent& event : **events) serialize_action_event(event, out);
      out.end_array();
    } else {
      out.null();
    }
  }
  // failure_kind keeps its key when absent, but work and error appear only when set. They are also
  // the last two fields, the ones the positional array may leave off.
  write_enum(out, "failure_kind", record.failure_kind);
  if (record.work) out.member("work", support::enum_name(*record.work));
  if (record.error) out.member("error", record.error->text());
}

// Passes no event list, so the line holds the run alone, with its "type" tag first.
void serialize_history_run_line(const HistoryRunRecord& record, support::JsonWriter& out) {
  out.begin_object();
  out.member("type", "run");
  write_run_record_members(record, out);
  out.end_object();
}

// Parses the whole text before looking at any field, so a syntax error or a repeated key is
// reported ahead of a wrong or missing field.
std::expected<HistoryRunRecord, std::string> deserialize_history_run_record(std::string_view text) {
  std::expected<support::JsonWithBigIntegers, support::JsonError> parsed =
      support::parse_json_with_big_integers(text);
  if (!parsed) return std::unexpected(parsed.error().text());
  // The Place points into `parsed`, which must therefore stay alive until the record has been
  // read.
  Read<HistoryRunRecord> record =
      read_record(parsed->value, Place{&parsed->big_integers, ""}, true);
  // Field errors arise after parsing has finished and carry no position of their own, so at_end
  // adds one; parse errors above keep their own text.
  if (!record) return std::unexpected(record.error() + at_end(text));
  return record;
}

std::expected<HistoryRunRecord, std::string> deserialize_history_run_record_value(
    const nlohmann::json& value) {
  // With an empty Place there is no kept text for integers beyond 64 bits; a caller that has such
  // text uses the variant below.
  return read_record(value, Place{}, false);
}

// For a record nested in a larger document. `pointer` is the record's place in it and must start
// from the same root as the keys of `big_integers`, because member names are appended to it for
// the lookup. The map is only pointed to, not copied.
std::expected<HistoryRunRecord, std::string> deserialize_history_run_record_in(
    const nlohmann::json& value,
    const std::map<std::string, std::string, std::less<>>& big_integers, std::string_view pointer) {
  return read_record(value, Place{&big_integers, std::string(pointer)}, false);
}

// Reads a single field for callers that find the values themselves. It does not check for required
// keys, and `field` must be a valid position in k_run_record_keys. On failure the record keeps its
// former value.
std::expected<void, std::string> read_run_record_field(HistoryRunRecord& record, std::size_t field,
                                                       const nlohmann::json& value) {
  return read_field(record, field, value, Place{});
}

std::expected<RunWork, std::string> deserialize_run_work(const nlohmann::json& value) {
  return read_enum<RunWork>(value);
}

}  // namespace tallyforge::domain
