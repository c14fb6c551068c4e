// The admission rules are checked in a fixed order and the first failing
// rule decides; since every rule only says yes or no, the order matters for
// speed and readability, not for the outcome. Timing comes in three shapes
// (stdout-observed, provider-measured, partial invocation) or none, told
// apart by which fields are present; each shape has its own rule.

#include "core/domain/history/history_line.hpp"

#include <algorithm>
#include <istream>
#include <sstream>

#include "core/domain/config/config_checks.hpp"
#include "core/support/json/json_read.hpp"
#include "core/support/json/json_write.hpp"

namespace tallyforge::domain {
namespace {

// An unknown version text gives false even for minor 0, so a rule built on this refuses rather
// than admits. Comparing numbers matters because "1.10" would sort below "1.9" as text, while here
// it counts as 10.
bool at_least(std::string_view version, unsigned minor) {
  std::optional<unsigned> declared = parse_schema_minor(version);
  return declared && *declared >= minor;
}

// Tests `a` against the room left above `b` before adding. A plain unsigned sum would wrap to a
// small number, and timing_fits would then accept a duration shorter than its parts.
support::Uint128 saturating_sum(support::Uint128 a, support::Uint128 b) {
  return a > support::k_uint128_max - b ? support::k_uint128_max : a + b;
}

bool ok_or_planned(Status status) { return status == Status::ok || status == Status::planned; }

bool is_failed_run(Status status) {
  return status == Status::nonzero || status == Status::timeout || status == Status::cancelled;
}

// The tests run from the most telling field down: observed_tool_ms marks the stdout-observed
// shape, a missing started_at means no timing, model_ms marks the provider-measured shape, and
// what remains is partial. Each branch relies on the ones above having returned. A lone
// duration_ms passes as no timing.
bool timing_fits(const HistoryRunRecord& r) {
  if (r.observed_tool_ms) {
    return at_least(r.schema_version, 2) && r.duration_ms && !r.started_at && !r.finished_at &&
           !r.model_ms && !r.tool_ms && !r.time_to_first_token_ms;
  }
  if (!r.started_at)
    return !r.finished_at && !r.model_ms && !r.tool_ms && !r.time_to_first_token_ms;
  if (r.model_ms) {
    // Model and tool time must fit in the duration: with 70 and 30 a duration of 100 passes, with
    // 70 and 40 it fails. Only ok and nonzero runs must also carry finished_at, so a timeout or
    // cancelled run may lack it.
    if (!r.tool_ms || r.started_at->empty() || !r.duration_ms) return false;
    if (*r.duration_ms < saturating_sum(*r.model_ms, *r.tool_ms)) return false;
    bool needs_finish = r.status == Status::ok || r.status == Status::nonzero;
    return !needs_finish || r.finished_at.has_value();
  }
  if (r.finished_at || r.tool_ms) return false;
  // A partial timing belongs to an invocation that broke off, so an ok or planned run may carry
  // one only together with a failure kind.
  if (ok_or_planned(r.status) && !r.failure_kind) return false;
  if (!at_least(r.schema_version, 3) || r.started_at->empty() || !r.duration_ms) return false;
  return !r.time_to_first_token_ms || *r.time_to_first_token_ms <= *r.duration_ms;
}

std::expected<HistoryLine, std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace

std::optional<unsigned> parse_schema_minor(std::string_view version) {
  // The position in the table is the minor number, so the entries must stay in ascending order
  // without gaps, and a new version goes at the end.
  auto found =
      std::find(k_history_schema_versions.begin(), k_history_schema_versions.end(), version);
  if (found == k_history_schema_versions.end()) return std::nullopt;
  return static_cast<unsigned>(found - k_history_schema_versions.begin());
}

// `at` throws std::out_of_range for a minor above 10, so pass only numbers from the table.
std::string_view schema_version_text(unsigned minor) { return k_history_schema_versions.at(minor); }

bool schema_at_least(std::string_view version, std::string_view required) {
  std::optional<unsigned> needed = parse_schema_minor(required);
  return needed && at_least(version, *needed);
}

unsigned failure_kind_schema_minor(FailureKind kind) {
  switch (kind) {
    case FailureKind::session_not_found:
      return 5;
    case FailureKind::untrusted_directory:
    case FailureKind::input_too_large:
      return 6;
    case FailureKind::model_mismatch:
      return 8;
    case FailureKind::server_overloaded:
      return 9;
    case FailureKind::app_server_lost:
      return 10;
    // A kind without its own case is admitted from "1.0" on, so a kind introduced with a later
    // version needs a case here.
    default:
      return 0;
  }
}

bool harness_id_matches(std::string_view harness, const std::optional<std::string>& variant,
                        const std::optional<std::string>& harness_id) {
  std::string expected(harness);
  if (variant) {
    if (!is_variant_name(*variant)) return false;
    expected.append(":").append(*variant);
  }
  return !harness_id || *harness_id == expected;
}

bool run_record_fits_schema(const HistoryRunRecord& r) {
  if (!parse_schema_minor(r.schema_version)) return false;
  if (!harness_id_matches(r.harness, r.variant, r.harness_id)) return false;
  if (r.status == Status::cancelled && !at_least(r.schema_version, 4)) return false;
  if (r.failure_kind && !at_least(r.schema_version, failure_kind_schema_minor(*r.failure_kind))) {
    return false;
  }
  if (r.error) {
    if (!at_least(r.schema_version, 3)) return false;
    // An absent failure_kind also compares unequal to tool_deferred, so an ok or planned run with
    // an error but no kind is refused.
    if (ok_or_planned(r.status) && r.failure_kind != FailureKind::tool_deferred) return false;
  }
  if (r.work && (!at_least(r.schema_version, 7) || !is_failed_run(r.status))) return false;
  if (r.observed_model && !at_least(r.schema_version, 8)) return false;
  return timing_fits(r);
}

bool event_line_fits_schema(const HistoryEventLine& line) {
  if (!parse_schema_minor(line.schema_version)) return false;
  if (line.event.timing_source && !at_least(line.schema_version, 2)) return false;
  return harness_id_matches(line.harness, line.variant, line.harness_id);
}

std::expected<HistoryLine, std::string> parse_history_line(std::string_view bytes) {
  support::JsonReadOptions options;
  // Without this option a repeated key would not be resolved to its last value, as the reading
  // rules require.
  options.allow_duplicate_keys = true;
  std::expected<nlohmann::json, support::JsonError> value = support::parse_json(bytes, options);
  if (!value) return std::unexpected(value.error().text());
  return parse_history_line_value(std::move(*value));
}

std::expected<HistoryLine, std::string> read_history_line(std::istream& in) {
  std::ostringstream bytes;
  // Reads to the end of the stream, so text after the line would join it and the parser would see
  // more than one value.
  bytes << in.rdbuf();
  return parse_history_line(bytes.str());
}

// Takes its own copy of the value because "type" is removed from it before a record reader sees
// the object.
std::expected<HistoryLine, std::string> parse_history_line_value(nlohmann::json value) {
  if (!value.is_object()) return fail(k_invalid_history_line);
  auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return fail(k_invalid_history_line);
  // Copied out before the erase below, which destroys the string that `type` points to; the kind
  // is still needed afterwards to choose the reader.
  std::string kind = type->get<std::string>();
  if (kind != "run" && kind != "event") return fail(k_invalid_history_line);
  value.erase(type);
  if (kind == "run") {
    std::expected<HistoryRunRecord, std::string> run = deserialize_history_run_record_value(value);
    if (!run) return std::unexpected(run.error());
    // The reader only establishes the fields; whether the declared version admits them is decided
    // here, after a successful read.
    if (!run_record_fits_schema(*run)) return fail(k_invalid_run_line);
    return HistoryLine(std::move(*run));
  }
  std::expected<HistoryEventLine, std::string> event = history_event_line_from_value(value);
  if (!event) return std::unexpected(event.error());
  if (!event_line_fits_schema(*event)) return fail(k_invalid_event_line);
  return HistoryLine(std::move(*event));
}

void serialize_history_line(const HistoryLine& line, std::string& out) {
  support::JsonWriter writer(out);
  if (const auto* run = std::get_if<HistoryRunRecord>(&line)) {
    serialize_history_run_line(*run, writer);
  } else {
    serialize_history_event_session_line(std::get<HistoryEventLine>(line), writer);
  }
}

std::string history_line_text(const HistoryLine& line) {
  std::string out;
  serialize_history_line(line, out);
  return out;
}

}  // namespace tallyforge::domain
