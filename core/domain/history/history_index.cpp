// The reader is shaped by two facts about the lines it reads. "kind" may
// stand anywhere in the object, so the members are first all read (JsonLine
// holds them) and only then interpreted as a run or an event. And the
// locator was added to the format later and is only a shortcut: an entry
// whose locator is missing or damaged still names its line by its other
// fields, so the locator is taken when it is well formed and silently
// dropped otherwise, while every other field keeps the strict rules.
//
// Errors are reported in the order a single pass over the object meets
// them: first what concerns "kind" (a bad value, a repeat), then the fields
// in member order, then the first missing field in table order.

#include "core/domain/history/history_index.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "core/domain/history/history_index_fast.hpp"
#include "core/domain/history/history_json.hpp"
#include "core/domain/history/history_time.hpp"

namespace tallyforge::domain {
namespace {

using Json = nlohmann::json;

// Decides which field table read_fields gets and which entry type is built, so it has to be known
// before any other member is interpreted.
enum class Kind : std::uint8_t { run, event };

// Tells read_field how to check a value and where in the Draft to put it. Text and instant values
// go to the slot of their own table position; id, u64, session_path and labels have one slot each,
// so a table can hold at most one field of each of those types.
enum class FieldType : std::uint8_t { text, id, u64, session_path, labels, instant };

struct FieldSpec {
  std::string_view key;
  FieldType type;
};

// The position in this table is the field's index in Draft, and deserialize_index_entry_json picks
// the texts by that number (0, 3, 4, 5, 6 and 8), so a reordering here must be followed there. The
// order also decides which missing field is reported first.
constexpr std::array<FieldSpec, 9> k_run_fields = {{
    {"schema_version", FieldType::text},
    {"history_id", FieldType::id},
    {"session_path", FieldType::session_path},
    {"session", FieldType::text},
    {"name", FieldType::text},
    {"project_slug", FieldType::text},
    {"harness_id", FieldType::text},
    {"labels", FieldType::labels},
    {"recorded_at", FieldType::instant},
}};

// Positions differ from the run table: project_slug is 4 and harness_id is 5 here, against 5 and 6
// there. Keys that only a run has, such as "session", are absent and so are skipped in an event.
constexpr std::array<FieldSpec, 7> k_event_fields = {{
    {"schema_version", FieldType::text},
    {"run_id", FieldType::id},
    {"event_index", FieldType::u64},
    {"session_path", FieldType::session_path},
    {"project_slug", FieldType::text},
    {"harness_id", FieldType::text},
    {"labels", FieldType::labels},
}};

// The fields of one entry as they are read, by their place in the table.
struct Draft {
  // Sized for the longer table; an event uses only the first seven places. A new run field needs
  // both arrays to grow.
  std::array<bool, 9> seen{};
  // Slots of fields that are neither text nor instant stay empty.
  std::array<std::string, 9> texts;
  std::optional<HistoryId> id;
  // Filled by "event_index"; a run has no u64 field and leaves it at 0.
  std::uint64_t number = 0;
  std::optional<SessionPath> session_path;
  HistoryLabels labels;
};

// Returns only the message of a refusal; read_fields knows the member and adds its position. The
// draft is changed only when the value was accepted.
std::expected<void, std::string> read_field(Draft& draft, std::size_t field, FieldType type,
                                            const Json& value) {
  switch (type) {
    case FieldType::text: {
      std::expected<std::string, std::string> text = json_text(value);
      if (!text) return std::unexpected(std::move(text).error());
      draft.texts[field] = std::move(*text);
      return {};
    }
    case FieldType::id: {
      std::expected<HistoryId, support::JsonError> id = history_id_from_json(value);
      // Only the message is kept from the error, because the position that counts is the member's
      // place in the line, which read_fields attaches.
      if (!id) return std::unexpected(std::move(id).error().message);
      draft.id = *id;
      return {};
    }
    case FieldType::u64: {
      std::expected<std::uint64_t, std::string> number = json_u64(value);
      if (!number) return std::unexpected(std::move(number).error());
      draft.number = *number;
      return {};
    }
    case FieldType::session_path: {
      std::expected<SessionPath, support::JsonError> path = session_path_from_json(value);
      if (!path) return std::unexpected(std::move(path).error().message);
      draft.session_path = std::move(*path);
      return {};
    }
    case FieldType::labels: {
      std::expected<HistoryLabels, std::string> labels = json_labels(value);
      if (!labels) return std::unexpected(std::move(labels).error());
      draft.labels = std::move(*labels);
      return {};
    }
    case FieldType::instant: {
      std::expected<std::string, std::string> text = json_text(value);
      if (!text) return std::unexpected(std::move(text).error());
      std::expected<std::string, UtcInstantError> instant = parse_utc_instant(*text);
      if (!instant) return std::unexpected(fmt_instant_error(instant.error()));
      // What is stored is the text parse_utc_instant gives back, not the text of the member.
      draft.texts[field] = std::move(*instant);
      return {};
    }
  }
  // Reached by no FieldType, as each case above returns; it ends the function for the compiler.
  return {};
}

// A locator value: an integer of at least `minimum`, else none.
std::optional<std::uint64_t> locator_number(const Json& value, std::uint64_t minimum) {
  // Strings, null and fractions are dropped before json_u64 is asked. Its error text is not passed
  // on, since a bad locator must not fail the entry.
  if (!value.is_number_integer()) return std::nullopt;
  std::expected<std::uint64_t, std::string> number = json_u64(value);
  if (!number || *number < minimum) return std::nullopt;
  return *number;
}

// Goes over the members again instead of using the field tables, where any bad value or repeat
// would be an error for the whole line.
std::optional<LineLocator> read_index_locator(const JsonLine& line) {
  const Json* offset = nullptr;
  const Json* length = nullptr;
  bool repeated = false;
  for (const JsonLine::Member& member : line.members()) {
    const Json** slot = member.key == "offset"   ? &offset
                        : member.key == "length" ? &length
                                                 : nullptr;
    if (slot == nullptr) continue;
    // Must run before the slot is set, or the first occurrence would already count as a repeat. A
    // repeated key loses the locator even when both values are the same.
    repeated |= *slot != nullptr;
    *slot = &member.value;
  }
  if (repeated || offset == nullptr || length == nullptr) return std::nullopt;
  // Offset may be 0, for the first line of a file, but length must be at least 1: offset 0 with
  // length 120 is taken, offset 120 with length 0 gives no locator.
  std::optional<std::uint64_t> at = locator_number(*offset, 0);
  std::optional<std::uint64_t> size = locator_number(*length, 1);
  if (!at || !size) return std::nullopt;
  return LineLocator{*at, *size};
}

// On success every field of the table except labels has been read, which is what lets the caller
// dereference the draft's id and session path without a check.
std::expected<Draft, support::JsonError> read_fields(const JsonLine& line,
                                                     std::span<const FieldSpec> fields) {
  Draft draft;
  for (const JsonLine::Member& member : line.members()) {
    const auto spec = std::find_if(fields.begin(), fields.end(),
                                   [&](const FieldSpec& f) { return f.key == member.key; });
    // Skipped before the value is looked at, so an unknown key may hold anything. "kind", "offset"
    // and "length" are in neither table and pass through here too.
    if (spec == fields.end()) continue;
    const auto field = static_cast<std::size_t>(spec - fields.begin());
    // Tested before the value is read, so a second "name" is reported as a duplicate even when its
    // value is also of the wrong type.
    if (draft.seen[field]) {
      return std::unexpected(line.error_at(member, json_duplicate_field(member.key)));
    }
    draft.seen[field] = true;
    std::expected<void, std::string> read = read_field(draft, field, spec->type, member.value);
    if (!read) return std::unexpected(line.error_at(member, std::move(read).error()));
  }
  for (std::size_t field = 0; field < fields.size(); ++field) {
    // Labels are the one field that may be missing; the draft then keeps its empty set.
    if (draft.seen[field] || fields[field].type == FieldType::labels) continue;
    return std::unexpected(line.error_at_end(json_missing_field(fields[field].key)));
  }
  return draft;
}

// Goes on to the last member after finding the kind, so that a repeat is caught:
// {"kind":"run","kind":"event"} is refused at the second one, not read as either.
std::expected<Kind, support::JsonError> read_kind(const JsonLine& line) {
  std::optional<Kind> kind;
  for (const JsonLine::Member& member : line.members()) {
    if (member.key != "kind") continue;
    if (kind) return std::unexpected(line.error_at(member, json_duplicate_field("kind")));
    if (!member.value.is_string()) {
      return std::unexpected(
          line.error_at(member, json_invalid_type(member.value, "variant identifier")));
    }
    const auto& name = member.value.get_ref<const std::string&>();
    // Matched exactly, letter case included, so "Run" is an unknown variant.
    if (name == "run") {
      kind = Kind::run;
    } else if (name == "event") {
      kind = Kind::event;
    } else {
      return std::unexpected(
          line.error_at(member, "unknown variant `" + name + "`, expected `run` or `event`"));
    }
  }
  if (!kind) return std::unexpected(line.error_at_end(json_missing_field("kind")));
  return *kind;
}

// Writes the members in the order in which read_run in history_index_fast.cpp expects them. A line
// in another order would still be read, but by the slower general reader.
void write_run(const RunIndexEntry& entry, support::JsonWriter& out) {
  out.member("kind", "run");
  out.member("schema_version", entry.schema_version);
  out.member("history_id", fmt_history_id(entry.history_id));
  out.member("session_path", entry.session_path.text());
  out.member("session", entry.session);
  out.member("name", entry.name);
  out.member("project_slug", entry.project_slug);
  out.member("harness_id", entry.harness_id);
  if (!entry.labels.empty()) write_labels(entry.labels, out);
  out.member("recorded_at", entry.recorded_at);
  serialize_index_locator(entry.locator, out);
}

// The counterpart of read_event, with the same tie between the order here and the fast path.
void write_event(const EventIndexEntry& entry, support::JsonWriter& out) {
  out.member("kind", "event");
  out.member("schema_version", entry.schema_version);
  out.member("run_id", fmt_history_id(entry.run_id));
  out.member("event_index", entry.event_index);
  out.member("session_path", entry.session_path.text());
  out.member("project_slug", entry.project_slug);
  out.member("harness_id", entry.harness_id);
  write_labels(entry.labels, out);
  serialize_index_locator(entry.locator, out);
}

}  // namespace

// Adds to an object the caller has already opened, and comes after the other members because the
// fast reader looks for the locator just before the closing brace.
void serialize_index_locator(const std::optional<LineLocator>& locator, support::JsonWriter& out) {
  if (!locator) return;
  out.member("offset", locator->offset);
  out.member("length", locator->length);
}

void serialize_index_entry(const HistoryIndexEntry& entry, support::JsonWriter& out) {
  out.begin_object();
  if (const auto* run = std::get_if<RunIndexEntry>(&entry)) {
    write_run(*run, out);
  } else {
    // The variant has two alternatives, so what is not a run is an event.
    write_event(std::get<EventIndexEntry>(entry), out);
  }
  out.end_object();
}

void serialize_index_entry(const HistoryIndexEntry& entry, std::string& out) {
  support::JsonWriter writer(out);
  serialize_index_entry(entry, writer);
}

std::expected<HistoryIndexEntry, support::JsonError> deserialize_index_entry(
    std::string_view text) {
  // Nothing here is not yet a failure: the line may just have a space after a colon, or hold a
  // value that is refused. The general reader then starts over from the whole text and decides the
  // result or the error.
  if (std::optional<HistoryIndexEntry> entry = read_written_index_entry(text)) {
    return std::move(*entry);
  }
  return deserialize_index_entry_json(text);
}

std::expected<HistoryIndexEntry, support::JsonError> deserialize_index_entry_json(
    std::string_view text) {
  std::expected<JsonLine, support::JsonError> line = JsonLine::read(text);
  if (!line) return std::unexpected(std::move(line).error());
  if (!line->is_object()) {
    // Only the type is wanted for the wording, so an empty array stands for whatever the line's
    // array holds; any other value is passed as it is.
    const Json found = line->is_array() ? Json::array() : line->scalar();
    return std::unexpected(line->error_at_end(json_invalid_type(found, "an index entry object")));
  }
  std::expected<Kind, support::JsonError> kind = read_kind(*line);
  if (!kind) return std::unexpected(std::move(kind).error());

  if (*kind == Kind::run) {
    std::expected<Draft, support::JsonError> draft = read_fields(*line, k_run_fields);
    if (!draft) return std::unexpected(std::move(draft).error());
    // The texts are taken by their position in k_run_fields. 1, 2 and 7 are left out because the
    // id, session path and labels have their own slots in the draft. The locator comes from the
    // line itself, so moving out of the draft does not touch it.
    return RunIndexEntry{
        .schema_version = std::move(draft->texts[0]),
        .history_id = *draft->id,
        .session_path = std::move(*draft->session_path),
        .session = std::move(draft->texts[3]),
        .name = std::move(draft->texts[4]),
        .project_slug = std::move(draft->texts[5]),
        .harness_id = std::move(draft->texts[6]),
        .labels = std::move(draft->labels),
        .recorded_at = std::move(draft->texts[8]),
        .locator = read_index_locator(*line),
    };
  }
  std::expected<Draft, support::JsonError> draft = read_fields(*line, k_event_fields);
  if (!draft) return std::unexpected(std::move(draft).error());
  // The numbers follow k_event_fields: 4 is project_slug and 5 is harness_id, one less than in the
  // run above.
  return EventIndexEntry{
      .schema_version = std::move(draft->texts[0]),
      .run_id = *draft->id,
      .event_index = draft->number,
      .session_path = std::move(*draft->session_path),
      .project_slug = std::move(draft->texts[4]),
      .harness_id = std::move(draft->texts[5]),
      .labels = std::move(draft->labels),
      .locator = read_index_locator(*line),
  };
}

}  // namespace tallyforge::domain
