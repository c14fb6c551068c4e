// ActionEvent: one event of a harness turn (a tool call, a tool result, an
// assistant message or a reasoning step) with its timing, and the two small
// value sets it carries, ToolCallStatus and TimingSource.
//
// The JSON form written here is the only one in the program: the run report,
// the event stream and the history lines all write and read events through
// these functions. Keys come in field order; every key is written (null when
// absent) except "timing_source", which is left out when absent. `input` is a
// generic value, so its object keys come out sorted; it is kept as its compact
// text, and the two times as instants when their text allows: a long run
// holds many thousand events, and a parsed value or a time string costs
// several times that.
//
// Readers accept an object (keys in any order, unknown keys skipped, a null
// meaning absent) or an array of ten or eleven fields, and report what is
// wrong as text (the history readers decide what to do with the record).
// Writers never fail. Plain values; safe to use from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/support/json/json_text.hpp"
#include "core/support/text/compact_text.hpp"
#include "core/support/text/enum_names.hpp"
#include "core/support/time/packed_millis.hpp"
#include "core/support/time/utc_millis_text.hpp"
#include "core/support/time/utc_time.hpp"

namespace tallyforge::support {
class JsonWriter;
}

namespace tallyforge::domain {

enum class ToolCallStatus : std::uint8_t { completed, failed, timeout, interrupted };
enum class TimingSource : std::uint8_t { provider_measured, stdout_observed };

inline constexpr std::array<std::string_view, 4> k_tool_call_status_names = {
    "completed", "failed", "timeout", "interrupted"};
inline constexpr std::array<std::string_view, 2> k_timing_source_names = {"provider_measured",
                                                                          "stdout_observed"};

constexpr std::span<const std::string_view> enum_names(ToolCallStatus) {
  return k_tool_call_status_names;
}
constexpr std::span<const std::string_view> enum_names(TimingSource) {
  return k_timing_source_names;
}

// The event kinds that tool-call parsing makes.
inline constexpr std::string_view k_kind_tool_call = "tool_call";
inline constexpr std::string_view k_kind_tool_result = "tool_result";
inline constexpr std::string_view k_kind_message = "message";
inline constexpr std::string_view k_kind_reasoning = "reasoning";

// The texts are CompactTexts: `kind` is always present (any text is read
// back from history; the four kinds above fit inline), the others optional.
struct ActionEvent {
  support::CompactText kind = "";
  support::CompactText name;
  support::JsonText input;
  support::CompactText output;
  std::uint64_t index = 0;
  support::CompactText tool_call_id;
  support::UtcMillisText started_at;
  support::UtcMillisText finished_at;
  support::PackedMillis duration_ms;
  std::optional<ToolCallStatus> status;
  std::optional<TimingSource> timing_source;

  bool operator==(const ActionEvent&) const = default;
};

// A long run keeps every event of its turn in memory at once (a 20 MB
// transcript makes some 140,000), so each byte here costs a run's peak
// memory that much over; the fields above are chosen to fit this.
static_assert(sizeof(ActionEvent) <= 144);

// Writers: the event as one JSON object; the status as its name or null; the
// timing source as its name (only called for a present source).
void serialize_action_event(const ActionEvent& event, support::JsonWriter& out);
void serialize_tool_call_status(std::optional<ToolCallStatus> status, support::JsonWriter& out);
void serialize_timing_source(TimingSource source, support::JsonWriter& out);

// The same forms as generic JSON values (object keys then sort by name).
nlohmann::json action_event_value(const ActionEvent& event);

// Readers of a generic value. Errors are texts such as "missing field
// `index`", "duplicate field `kind`", "invalid length 9, expected struct
// ActionEvent with 11 elements" or "unknown variant `Completed`, expected one
// of `completed`, `failed`, `timeout`, `interrupted`".
std::expected<ActionEvent, std::string> deserialize_action_event(const nlohmann::json& value);
std::expected<ToolCallStatus, std::string> deserialize_tool_call_status(
    const nlohmann::json& value);
std::expected<TimingSource, std::string> deserialize_timing_source(const nlohmann::json& value);

// Readers of JSON text: the strict JSON reader's rules (syntax errors with
// their positions, a key repeated in the event object refused), then the
// rules above. A `duration_ms` beyond 64 bits is read exactly.
std::expected<ActionEvent, std::string> deserialize_action_event_text(std::string_view text);
std::expected<ToolCallStatus, std::string> deserialize_tool_call_status_text(std::string_view text);
std::expected<TimingSource, std::string> deserialize_timing_source_text(std::string_view text);

}  // namespace tallyforge::domain
