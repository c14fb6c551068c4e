/*
 * Turns a run report into JSON and pairs that writer with the text view for the printer.
 * serialize_run_report walks the report from top to bottom and hands nested parts to the smaller
 * serializers, which write into the same JsonWriter. A part's caller writes the key first, and the
 * part then writes exactly one value, so the order of calls is the order of the document. The
 * file's local helpers turn absent optionals into null. run_report_forms bundles the JSON writer,
 * the text renderer and a size guess as closures over the report.
 */
#include "core/domain/report/run_report.hpp"

#include <cmath>

#include "core/domain/report/run_report_text.hpp"
#include "core/support/json/json_write.hpp"

namespace tallyforge::domain {
namespace {

// The optional must be tested here because enum_name takes a plain enum value; the key is written
// either way, so readers find it even when there is nothing to tell.
template <class E>
void write_enum(support::JsonWriter& out, std::string_view key, const std::optional<E>& value) {
  out.key(key);
  if (value) {
    out.value(support::enum_name(*value));
  } else {
    out.null();
  }
}

// An empty box and a box holding a JSON null both read as null in the output.
void write_generic(support::JsonWriter& out, std::string_view key, const support::JsonBox& value) {
  out.key(key);
  if (value) {
    out.value(*value);
  } else {
    out.null();
  }
}

// A section by its own writer, or null.
template <class T, class Write>
void write_section(support::JsonWriter& out, std::string_view key, const std::optional<T>& section,
                   Write write) {
  // The callback takes the section first and the writer second, which lets serialize_session_info
  // and its siblings be passed as they are. It must write one complete value, since the key is
  // already out.
  out.key(key);
  if (section) {
    write(*section, out);
  } else {
    out.null();
  }
}

// Writes only the array, so the caller supplies the key. An empty list gives [], which keeps it
// distinct from the null of an absent one.
void write_texts(support::JsonWriter& out, const std::vector<std::string>& texts) {
  out.begin_array();
  for (const std::string& text : texts) out.value(text);
  out.end_array();
}

}  // namespace

// Written even when no figure is known: the object then holds five nulls, so readers need not test
// for a missing usage object.
void serialize_usage(const Usage& usage, support::JsonWriter& out) {
  out.begin_object();
  out.member("input_tokens", usage.input_tokens);
  out.member("output_tokens", usage.output_tokens);
  out.member("cache_read_tokens", usage.cache_read_tokens);
  out.member("cache_write_tokens", usage.cache_write_tokens);
  out.member("cost_usd", usage.cost_usd);
  out.end_object();
}

// Builds a value in memory instead of writing to a stream. Its keys are sorted, so
// cache_read_tokens comes first here, while serialize_usage starts with input_tokens; compare the
// two as values, not as text.
nlohmann::json usage_value(const Usage& usage) {
  // Both branches name nlohmann::json so that the conditional has one type; a bare number and
  // nullptr would not share one.
  auto count = [](const std::optional<std::uint64_t>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
  };
  // The presence test comes first, so the cost is read only when there is one. An infinite or NaN
  // cost then becomes null, just like an absent one, as JSON has no number for it.
  bool finite = usage.cost_usd && std::isfinite(*usage.cost_usd);
  return {{"input_tokens", count(usage.input_tokens)},
          {"output_tokens", count(usage.output_tokens)},
          {"cache_read_tokens", count(usage.cache_read_tokens)},
          {"cache_write_tokens", count(usage.cache_write_tokens)},
          {"cost_usd", finite ? nlohmann::json(*usage.cost_usd) : nlohmann::json(nullptr)}};
}

// Writes the absent case itself, which is why its caller writes the key directly and does not go
// through write_section. The "source" member tells the three shapes apart, and fields belonging to
// another shape are left out instead of being written as null.
void serialize_telemetry(const std::optional<Telemetry>& telemetry, support::JsonWriter& out) {
  if (!telemetry) {
    out.null();
    return;
  }
  out.begin_object();
  if (const auto* provider = std::get_if<ProviderMeasured>(&*telemetry)) {
    out.member("source", "provider_measured");
    out.member("started_at", provider->started_at);
    out.member("finished_at", provider->finished_at);
    out.member("model_ms", provider->model_ms);
    out.member("tool_ms", provider->tool_ms);
    out.member("time_to_first_token_ms", provider->time_to_first_token_ms);
  } else if (const auto* partial = std::get_if<PartialInvocation>(&*telemetry)) {
    out.member("source", "partial_invocation");
    out.member("started_at", partial->started_at);
  } else {
    // Reached only for the last alternative, StdoutObserved. A further alternative in the variant
    // needs a branch of its own before this one, because std::get throws when the variant holds
    // something else.
    out.member("source", "stdout_observed");
    out.member("tool_ms", std::get<StdoutObserved>(*telemetry).tool_ms);
  }
  out.end_object();
}

void serialize_session_info(const SessionInfo& info, support::JsonWriter& out) {
  out.begin_object();
  out.member("name", info.name);
  out.member("phase", support::enum_name(info.phase));
  out.member("token", info.token);
  out.member("store_file", info.store_file);
  out.end_object();
}

void serialize_batch_info(const BatchInfo& info, support::JsonWriter& out) {
  out.begin_object();
  out.member("strategy", support::enum_name(info.strategy));
  out.member("prompt_count", info.prompt_count);
  out.member("forked", info.forked);
  out.end_object();
}

// The reason appears in its kebab-case form, such as "rate-limit", unlike the "rate_limit" that
// failure_kind shows in a harness result.
void serialize_fall_through(const FallThrough& entry, support::JsonWriter& out) {
  out.begin_object();
  out.member("harness", entry.harness);
  out.member("reason", support::enum_name(entry.reason));
  out.member("detail", entry.detail);
  out.end_object();
}

void serialize_fallback_summary(const FallbackSummary& summary, support::JsonWriter& out) {
  out.begin_object();
  out.member("ran", summary.ran);
  // The list is present even when no candidate was passed over; only ran and an entry's detail can
  // be null here.
  out.key("fell_through").begin_array();
  for (const FallThrough& entry : summary.fell_through) serialize_fall_through(entry, out);
  out.end_array();
  out.member("stopped_without_work", summary.stopped_without_work);
  out.end_object();
}

// Member order here is the key order of the document, so moving a line changes the output. A field
// added to HarnessResult appears in the JSON only once it is written here too.
void serialize_harness_result(const HarnessResult& result, support::JsonWriter& out) {
  out.begin_object();
  out.member("harness", result.harness);
  out.member("variant", result.variant);
  out.member("harness_id", result.harness_id);
  out.member("bin", result.bin);
  out.member("available", result.available);
  out.member("status", support::enum_name(result.status));
  out.member("prompt", result.prompt);
  out.member("model", result.model);
  out.member("observed_model", result.observed_model);
  out.member("exit_code", result.exit_code);
  out.member("duration_ms", result.duration_ms);
  // The key goes out on its own because serialize_telemetry writes either an object or null as its
  // value.
  out.key("telemetry");
  serialize_telemetry(result.telemetry, out);
  out.key("command");
  write_texts(out, result.command);
  out.member("output_format", support::enum_name(result.output_format));
  out.member("text", result.text);
  out.member("text_source", result.text_source);
  out.key("usage");
  serialize_usage(result.usage, out);
  out.member("usage_source", result.usage_source);
  out.member("session_id", result.session_id);
  // Absent events become null and a present but empty list becomes [], so a reader can tell "not
  // known" from "none seen".
  write_section(out, "events", result.events,
                [](const std::vector<ActionEvent>& events, support::JsonWriter& w) {
                  w.begin_array();
                  for (const ActionEvent& event : events) serialize_action_event(event, w);
                  w.end_array();
                });
  out.member("events_source", result.events_source);
  write_generic(out, "structured", result.structured);
  out.member("schema_valid", result.schema_valid);
  out.member("schema_attempts", result.schema_attempts);
  out.member("schema_error", result.schema_error);
  write_enum(out, "failure_kind", result.failure_kind);
  write_enum(out, "work", result.work);
  out.member("failure_kind_source", result.failure_kind_source);
  out.member("stdout", result.stdout_text);
  out.member("stderr", result.stderr_text);
  out.member("error", result.error);
  out.end_object();
}

// Writes the whole document as one object. The optional sections keep their places as null, so the
// set of top-level keys is the same for a batch, a fallback chain or a single run.
void serialize_run_report(const RunReport& report, support::JsonWriter& out) {
  out.begin_object();
  out.member("schema_version", report.schema_version);
  out.member("tallyforge_version", report.tallyforge_version);
  out.member("prompt", report.prompt);
  out.member("model", report.model);
  // The lambda only swaps the arguments: write_texts takes the writer first, while write_section
  // passes it second.
  write_section(out, "models", report.models,
                [](const std::vector<std::string>& models, support::JsonWriter& w) {
                  write_texts(w, models);
                });
  out.member("resume", report.resume);
  out.member("fork", report.fork);
  write_section(out, "session", report.session, serialize_session_info);
  out.member("permission_mode", support::enum_name(report.permission_mode));
  out.member("bypass_permissions", report.bypass_permissions);
  out.member("dry_run", report.dry_run);
  write_generic(out, "schema", report.schema);
  out.member("schema_max_retries", report.schema_max_retries);
  write_section(out, "batch", report.batch, serialize_batch_info);
  write_section(out, "fallback", report.fallback, serialize_fallback_summary);
  write_generic(out, "mock_rules", report.mock_rules);
  out.member("spy_file", report.spy_file);
  out.member("history_file", report.history_file);
  out.key("config_files");
  write_texts(out, report.config_files);
  write_section(out, "control", report.control, serialize_control_report);
  // Results come last and keep the order of the vector; a report without any still has "results":
  // [].
  out.key("results").begin_array();
  for (const HarnessResult& result : report.results) serialize_harness_result(result, out);
  out.end_array();
  out.end_object();
}

namespace {

// An upper guess of the JSON report's size: harness texts may double when
// escaped, and an event's keys, indentation and small values take a few
// hundred bytes besides its texts. Only large outputs make this matter.
std::size_t json_size_guess(const RunReport& report) {
  // Starting allowances in bytes: a report without results is guessed at 16384. One result with
  // 1000000 bytes of stdout, and no other texts or events, gives 16384 + 4096 + 2000000 = 2020480.
  constexpr std::size_t k_fixed = 16 * 1024;
  constexpr std::size_t k_per_result = 4 * 1024;
  constexpr std::size_t k_per_event = 512;
  std::size_t size = k_fixed;
  for (const HarnessResult& result : report.results) {
    size += k_per_result + 2 * (result.stdout_text.size() + result.stderr_text.size());
    if (result.text) size += 2 * result.text->size();
    // Absent events add nothing. Each present one adds 512 bytes plus twice its output, so an
    // event with 100 bytes of output counts as 712.
    if (!result.events) continue;
    for (const ActionEvent& event : *result.events) {
      size += k_per_event;
      if (event.output) size += 2 * event.output->size();
    }
  }
  return size;
}

}  // namespace

// The closures hold a reference, so the report must outlive the returned forms and stay unchanged
// while they are in use. The final true sets stream_json, which is a promise that writing fails
// only by misuse; a new field whose value may have no JSON form would break it.
ReportForms run_report_forms(const RunReport& report) {
  return ReportForms{[&report](support::JsonWriter& out) { serialize_run_report(report, out); },
                     [&report] { return render_run_report_text(report); },
                     [&report] { return json_size_guess(report); }, true};
}

}  // namespace tallyforge::domain
