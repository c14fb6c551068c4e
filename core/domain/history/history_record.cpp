// The schema version of a new line is derived from the same gates that the
// readers apply (history_line), feature by feature, so a freshly built line
// always declares a version that admits it; the completeness rules then
// refuse records whose timing does not hold together. A record refused here
// is never written, which keeps half-measured runs out of the statistics.

#include "core/domain/history/history_record.hpp"

#include <algorithm>

#include "core/domain/harness/harness_registry.hpp"
#include "core/domain/history/history_line.hpp"
#include "core/support/text/trim.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::domain {
namespace {

// Minor numbers of the "1.x" schema, one for each feature a record can carry. schema_version_for
// raises the declared version by them and run_telemetry_complete tests against most of the same
// constants, so a changed number shifts what is declared and what is admitted together.
constexpr unsigned k_new_record_base_minor = 1;
constexpr unsigned k_stdout_observed_minor = 2;
constexpr unsigned k_error_minor = 3;
constexpr unsigned k_partial_invocation_minor = 3;
constexpr unsigned k_cancelled_minor = 4;
constexpr unsigned k_work_minor = 7;
constexpr unsigned k_observed_model_minor = 8;

bool ok_or_planned(Status status) { return status == Status::ok || status == Status::planned; }

bool is_failed_run(Status status) {
  return status == Status::nonzero || status == Status::timeout || status == Status::cancelled;
}

// A schema version that does not parse counts as below every minor, so such a record fails each
// gate that its features reach.
bool at_least(const HistoryRunRecord& run, unsigned minor) {
  std::optional<unsigned> declared = parse_schema_minor(run.schema_version);
  return declared && *declared >= minor;
}

// Compares before adding because an unsigned sum would wrap: the maximum plus 1 would become 0,
// and any duration would then seem long enough to hold the model and tool time.
support::Uint128 saturating_sum(support::Uint128 a, support::Uint128 b) {
  return a > support::k_uint128_max - b ? support::k_uint128_max : a + b;
}

// Each telemetry shape fills its own fields and leaves the others empty. run_telemetry_complete
// later tells the shapes apart by which of started_at, model_ms and observed_tool_ms are present.
void copy_timing(HistoryRunRecord& run, const std::optional<Telemetry>& telemetry) {
  if (!telemetry) return;
  if (const auto* measured = std::get_if<ProviderMeasured>(&*telemetry)) {
    run.started_at = measured->started_at;
    run.finished_at = measured->finished_at;
    run.model_ms = measured->model_ms;
    run.tool_ms = measured->tool_ms;
    run.time_to_first_token_ms = measured->time_to_first_token_ms;
  } else if (const auto* partial = std::get_if<PartialInvocation>(&*telemetry)) {
    run.started_at = partial->started_at;
  } else {
    // std::get throws when the variant holds another type, so a new Telemetry alternative needs
    // its own branch above.
    run.observed_tool_ms = std::get<StdoutObserved>(*telemetry).tool_ms;
  }
}

std::optional<BoundedText> error_text(const HarnessResult& result) {
  if (result.error) {
    // An error text of white space alone gives nothing here and falls through, so it does not hide
    // what standard error says.
    if (std::optional<BoundedText> text = to_bounded_text(*result.error)) return text;
  }
  if (ok_or_planned(result.status)) return std::nullopt;
  return to_bounded_text(result.stderr_text);
}

// Only tool calls are held to the timing rules; events of other kinds pass whatever they lack.
bool events_complete(const std::vector<ActionEvent>& events) {
  for (const ActionEvent& event : events) {
    if (event.kind != k_kind_tool_call) continue;
    if (!event.tool_call_id || event.tool_call_id->empty() || !event.started_at || !event.status) {
      return false;
    }
    // A call in another state, such as one cut off with its run, needs an id, a start and a status
    // but no end or duration.
    bool ended =
        event.status == ToolCallStatus::completed || event.status == ToolCallStatus::failed;
    if (ended && (!event.finished_at || !event.duration_ms)) return false;
  }
  return true;
}

// The highest version that a feature of the new record needs; the timing
// shape counts as the telemetry gave it, not as the fields look.
std::string_view schema_version_for(const HistoryRunRecord& run,
                                    const std::optional<Telemetry>& telemetry) {
  // Each feature can only raise the number, so the order of the tests is free: a cancelled run (4)
  // with an error (3) gets minor 4, and an observed model lifts it to 8.
  unsigned minor = k_new_record_base_minor;
  auto need = [&minor](unsigned version) { minor = std::max(minor, version); };
  if (run.observed_model) need(k_observed_model_minor);
  if (run.failure_kind) need(failure_kind_schema_minor(*run.failure_kind));
  if (run.work) need(k_work_minor);
  if (run.status == Status::cancelled) need(k_cancelled_minor);
  if (run.error) need(k_error_minor);
  if (telemetry && std::holds_alternative<PartialInvocation>(*telemetry)) {
    need(k_partial_invocation_minor);
  }
  if (telemetry && std::holds_alternative<StdoutObserved>(*telemetry))
    need(k_stdout_observed_minor);
  return schema_version_text(minor);
}

}  // namespace

std::optional<BoundedText> to_bounded_text(std::string_view text) {
  std::string_view trimmed = support::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  // Counted after trimming and in code points, so neither padding nor multi-byte characters use up
  // the limit. A text of exactly 2048 stays whole, while one of 2049 loses its last two code
  // points to make room for the ellipsis.
  if (support::count_code_points(trimmed) <= k_bounded_text_max_chars) {
    return validate_bounded_text(trimmed);
  }
  std::string cut(support::take_code_points(trimmed, k_bounded_text_max_chars - 1));
  cut += "\u2026";
  return validate_bounded_text(cut);
}

NormalizedRecord build_run_record(NewRunTarget target, const HarnessResult& result) {
  NormalizedRecord record;
  HistoryRunRecord& run = record.run;
  run.history_id = target.history_id;
  run.session = std::move(target.session);
  run.name = std::move(target.name);
  run.labels = std::move(target.labels);
  run.project = std::move(target.project);
  run.timestamp = std::move(target.timestamp);
  run.permission_mode = target.permission_mode;
  run.model = std::move(target.model);

  run.harness = result.harness;
  run.variant = result.variant;
  run.harness_id = result.harness_id;
  run.observed_model = result.observed_model;
  run.status = result.status;
  run.exit_code = result.exit_code;
  run.duration_ms = result.duration_ms;
  run.text = result.text;
  run.text_source = result.text_source;
  run.usage = result.usage;
  run.session_id = result.session_id;
  run.failure_kind = result.failure_kind;
  record.events = result.events;

  run.prompt = result.prompt ? *result.prompt : std::move(target.prompt);
  copy_timing(run, result.telemetry);
  // run_telemetry_complete refuses `work` on a run that did not fail, so the result's value must
  // not be copied unconditionally.
  if (!result.failure_kind && is_failed_run(result.status)) run.work = result.work;
  run.error = error_text(result);
  drop_unmeasured_result_status(run, record.events);
  // Must follow the steps that set work, error and the other features. A feature added after this
  // line would not raise the version, and the gates could refuse the record.
  run.schema_version = std::string(schema_version_for(run, result.telemetry));
  return record;
}

bool harness_lacks_telemetry(std::string_view harness) {
  const HarnessSpec* spec = find_harness(harness);
  return spec != nullptr && !spec->provider_timing;
}

// An observed tool time settles the answer before the events are looked at, and an empty event
// list also counts as no telemetry.
bool run_without_telemetry(const NormalizedRecord& record) {
  if (record.run.observed_tool_ms || !record.events) return true;
  return std::all_of(record.events->begin(), record.events->end(), [](const ActionEvent& event) {
    return !event.started_at && !event.finished_at && !event.duration_ms && !event.status;
  });
}

// Works in two stages: the declared version must admit each feature present, then the timing
// fields must form one of three shapes. No started_at means untimed, started_at without model_ms
// means a partial invocation, and both together mean provider timing.
bool run_telemetry_complete(const NormalizedRecord& record) {
  const HistoryRunRecord& r = record.run;
  if (record.events && !at_least(r, k_stdout_observed_minor)) {
    for (const ActionEvent& event : *record.events) {
      if (event.timing_source) return false;
    }
  }
  // A tool time observed from outside stands beside the total duration alone; mixing it with any
  // provider time is refused.
  if (r.observed_tool_ms) {
    if (!at_least(r, k_stdout_observed_minor) || !r.duration_ms || r.started_at || r.finished_at ||
        r.model_ms || r.tool_ms || r.time_to_first_token_ms) {
      return false;
    }
  }
  if (r.status == Status::cancelled && !at_least(r, k_cancelled_minor)) return false;
  if (r.failure_kind && !at_least(r, failure_kind_schema_minor(*r.failure_kind))) return false;
  if (r.error) {
    if (!at_least(r, k_error_minor)) return false;
    // A deferred tool is the one case where a run with status ok or planned may carry an error.
    if (ok_or_planned(r.status) && r.failure_kind != FailureKind::tool_deferred) return false;
  }
  if (r.work && (!at_least(r, k_work_minor) || !is_failed_run(r.status))) return false;
  if (r.observed_model && !at_least(r, k_observed_model_minor)) return false;

  if (!r.started_at) {
    if (r.finished_at || r.model_ms || r.tool_ms || r.time_to_first_token_ms) return false;
    // A failed run may lack timing altogether. A successful one may do so only when its harness is
    // known to give none and its events show none.
    if (!ok_or_planned(r.status) || r.failure_kind) return true;
    return harness_lacks_telemetry(r.harness) && run_without_telemetry(record);
  }
  if (!r.model_ms) {
    if (r.finished_at || r.tool_ms) return false;
    if (ok_or_planned(r.status) && !r.failure_kind) return false;
    if (!at_least(r, k_partial_invocation_minor) || r.started_at->empty() || !r.duration_ms) {
      return false;
    }
    // Equality passes: a first token at 500 ms fits a duration of 500 ms, and one at 501 ms does
    // not.
    return !r.time_to_first_token_ms || *r.time_to_first_token_ms <= *r.duration_ms;
  }
  if (!r.tool_ms || r.started_at->empty() || !r.duration_ms) return false;
  // The duration may exceed the two parts but not fall short: 1000 ms holds 600 + 300, while 600 +
  // 500 is refused.
  if (*r.duration_ms < saturating_sum(*r.model_ms, *r.tool_ms)) return false;
  // Timeout and cancelled runs are not held to a finish time, even when their model and tool times
  // are known.
  if ((r.status == Status::ok || r.status == Status::nonzero) && !r.finished_at) return false;
  return !record.events || events_complete(*record.events);
}

std::expected<HistoryRunRecord, std::string> check_new_run_record(const NormalizedRecord& record) {
  // The two checks see different forms: completeness needs the event list of the record, while the
  // schema check reads the run line made from it. Either failure gives the same fixed message.
  HistoryRunRecord line = run_line_from_record(record);
  if (!run_telemetry_complete(record) || !run_record_fits_schema(line)) {
    return std::unexpected(std::string(k_incomplete_telemetry_error));
  }
  return line;
}

}  // namespace tallyforge::domain
