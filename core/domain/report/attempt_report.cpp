/*
 * Turns the facts of one attempt and the outcome of its process into the HarnessResult that is
 * reported. The main path interprets the output, moves text, usage and events into the result,
 * then derives the structured answer, telemetry, error sentence and failure kind from what is
 * already there, so the order of those steps matters. Attempts that never started a process take
 * shorter paths that begin from the same base record. The work predicates decide whether a refusal
 * can be believed and whether a failed run did anything.
 */
#include "core/domain/report/attempt_report.hpp"

#include <algorithm>

#include "core/domain/history/history_time.hpp"
#include "core/domain/interpret/output_interpretation.hpp"
#include "core/support/time/timestamp.hpp"
#include "core/support/time/utc_time.hpp"

namespace tallyforge::domain {
namespace {

// Tells whether there is process output worth reading. A planned or skipped attempt is not in the
// list, so it gets an empty interpretation and no text, usage or events.
bool attempt_ran(Status status) {
  return status == Status::ok || status == Status::nonzero || status == Status::timeout ||
         status == Status::cancelled;
}

// Fills the fields known before any launch. `facts.spec` must not be null. harness_id starts equal
// to the plain harness id and differs only once stamp_selector overwrites it.
HarnessResult base_result(AttemptFacts facts) {
  HarnessResult result;
  result.harness = std::string(facts.spec->id);
  result.harness_id = result.harness;
  result.bin = std::move(facts.bin);
  result.prompt = std::move(facts.prompt);
  result.model = std::move(facts.model);
  result.command = std::move(facts.command);
  result.output_format = facts.output_format;
  return result;
}

// A harness's timing dialect counts only for the output format it was declared for; in another
// format the attempt is treated as having none.
std::optional<TimingDialect> timing_dialect(const HarnessSpec& spec, OutputFormat format) {
  if (!spec.provider_timing || spec.provider_timing->format != format) return std::nullopt;
  return spec.provider_timing->dialect;
}

std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string joined;
  for (const std::string& text : texts) {
    if (!joined.empty()) joined += separator;
    joined += text;
  }
  return joined;
}

// Needs result.text and result.stdout_text to be in place already, because extraction reads both.
// An answer the caller has checked is used as it is instead of being extracted again.
void fill_structured(HarnessResult& result, const CompiledSchema& schema, const HarnessSpec& spec,
                     std::uint32_t attempts, std::optional<StructuredAnswer> checked) {
  // The attempt count is recorded even for a status that yields no structured answer, such as a
  // timeout.
  result.schema_attempts = attempts;
  if (result.status != Status::ok && result.status != Status::nonzero) return;
  StructuredAnswer answer =
      checked ? std::move(*checked)
              : extract_structured_answer(schema, spec.supports_native_schema,
                                          result.text.value_or(std::string()), result.stdout_text);
  const bool valid = answer.valid();
  // The value is kept even when it fails the schema, so a reader can see what was returned beside
  // schema_error.
  result.structured = std::move(answer.value);
  result.schema_valid = valid;
  if (!valid) result.schema_error = join(answer.errors, "; ");
}

// A UTC start time in the millisecond form every telemetry time has; our
// own text passes unchanged, another UTC spelling is rewritten. Nothing for
// a text that is not a UTC instant.
std::optional<std::string> utc_millis_text(std::string_view text) {
  if (std::optional<std::string> own = support::validate_utc_millis(text)) return own;
  if (!parse_utc_instant(text)) return std::nullopt;
  std::optional<support::Timestamp> instant = support::parse_timestamp(text);
  // An instant with negative seconds gives nothing. Otherwise seconds and milliseconds are
  // combined: 12 s and 345 ms become 12345.
  if (!instant || instant->seconds < 0) return std::nullopt;
  const auto seconds = static_cast<support::UnixMillis>(instant->seconds);
  return support::format_utc_millis(seconds * 1000 + instant->millis);
}

// The timing record: the harness's own measurement when its dialect applies
// and came back whole, else the mere start of an attempt that did not end
// well, else the tool time seen from the arrival of the lines.
std::optional<Telemetry> telemetry_of(const ProcessOutcome& outcome, std::string_view stdout_text,
                                      const Interpretation& seen, std::vector<ActionEvent>* events,
                                      std::optional<TimingDialect> dialect,
                                      std::uint32_t attempts) {
  // A model time means the harness did report timing. From here the result is its full
  // measurement, a bare start or nothing; it never falls through to the observed tool time below.
  if (dialect && seen.timing.model_ms) {
    const StreamTiming& timing = seen.timing;
    if (timing.complete && support::validate_utc_millis(outcome.started_at)) {
      std::optional<std::string> finished;
      // A finish time in another form is left out, which does not void the measurement; a start
      // time in another form does.
      if (support::validate_utc_millis(outcome.finished_at)) finished = outcome.finished_at;
      return ProviderMeasured{outcome.started_at, finished, timing.model_ms, timing.tool_ms,
                              timing.time_to_first_token_ms};
    }
    const bool ended_badly = outcome.status != Status::ok;
    if (attempts != 0 && ended_badly) {
      if (std::optional<std::string> started = utc_millis_text(outcome.started_at)) {
        return PartialInvocation{std::move(*started)};
      }
    }
    return std::nullopt;
  }
  StreamTiming observed = seen.timing;
  if (dialect) {
    // The dialect applied but gave no model time, so the timing is worked out again without a
    // dialect, from the events and the arrival times of the lines. Without a dialect, the timing
    // already in `seen` is used directly.
    std::vector<ActionEvent> none;
    observed = stream_timing(events != nullptr ? *events : none, stdout_text, outcome.line_times,
                             outcome.status, outcome.duration_ms, std::nullopt, true);
  }
  if (observed.observed_tool_ms) return StdoutObserved{*observed.observed_tool_ms};
  return std::nullopt;
}

std::string deferral_sentence(std::string_view id, const DeferredToolUse& deferred) {
  const std::string what =
      deferred.name ? "a `" + *deferred.name + "` tool call" : "a builtin tool call";
  return "harness `" + std::string(id) + "` deferred " + what +
         " instead of executing it, so the run produced no result \u2014 you appear to be in a "
         "bridged/managed deployment where builtin tools are deferred (empty "
         "`tengu_non_deferrable_builtins`). Tool-using runs need a deployment that executes tools "
         "inline: run from a standalone environment/CI, or select a harness that executes tools "
         "inline.";
}

// The failure kinds that only mean "the request was refused": an attempt
// that exited 0 and did work was not refused, whatever its output says.
bool refusal_kind(FailureKind kind) {
  return kind != FailureKind::tool_deferred && kind != FailureKind::app_server_lost;
}

}  // namespace

// A count that is present but zero proves nothing; one token count or a cost above zero is enough.
bool usage_shows_work(const Usage& usage) {
  for (const auto& count : {usage.input_tokens, usage.output_tokens, usage.cache_read_tokens,
                            usage.cache_write_tokens}) {
    if (count && *count > 0) return true;
  }
  return usage.cost_usd && *usage.cost_usd > 0.0;
}

bool events_show_work(const std::vector<ActionEvent>& events) {
  return std::any_of(events.begin(), events.end(), [](const ActionEvent& event) {
    return event.kind == k_kind_tool_call || event.kind == k_kind_tool_result;
  });
}

bool answer_shows_work(std::string_view text, std::string_view text_source) {
  return !text.empty() && !answer_from_result_record(text_source);
}

// Tool events or non-zero usage settle the question first. Answer text is weighed only when the
// failure kind is server_overloaded: with text "Done" that did not come from a result record, the
// attempt counts as having worked. With another failure kind, or none, text alone leaves it at no
// work.
bool has_no_work(const HarnessResult& result) {
  if (result.events && events_show_work(*result.events)) return false;
  if (usage_shows_work(result.usage)) return false;
  return result.failure_kind != FailureKind::server_overloaded || !result.text ||
         !answer_shows_work(*result.text, result.text_source.value_or(""));
}

Interpretation interpret_outcome(const HarnessSpec& spec, OutputFormat format,
                                 const ProcessOutcome& outcome) {
  if (!attempt_ran(outcome.status)) return {};
  return interpret_attempt(AttemptOutput{
      .stdout_text = outcome.stdout_text,
      .stderr_text = outcome.stderr_text,
      .line_stamps = outcome.line_times.stamps,
      .start_ms = outcome.line_times.start_ms,
      .status = outcome.status,
      .duration_ms = outcome.duration_ms,
      .format = format,
      .timing_dialect = timing_dialect(spec, format),
      .failure_dialect = failure_dialect_for(spec.id),
  });
}

HarnessResult build_attempt_report(AttemptFacts facts, ProcessOutcome outcome,
                                   const CompiledSchema* schema, std::uint32_t attempts,
                                   std::optional<Interpretation> already_seen,
                                   std::optional<StructuredAnswer> checked) {
  // Refers to the pointed-to spec, so it can still be used after `facts` is moved into base_result
  // below.
  const HarnessSpec& spec = *facts.spec;
  const std::optional<TimingDialect> dialect = timing_dialect(spec, facts.output_format);
  // Interpretation has to happen before stdout and stderr are moved out of `outcome`. An
  // interpretation passed in by the caller saves reading the output twice.
  Interpretation seen = already_seen ? std::move(*already_seen)
                                     : interpret_outcome(spec, facts.output_format, outcome);
  HarnessResult result = base_result(std::move(facts));
  result.status = outcome.status;
  result.exit_code = outcome.exit_code;
  result.duration_ms = outcome.duration_ms;
  result.stdout_text = std::move(outcome.stdout_text);
  result.stderr_text = std::move(outcome.stderr_text);

  if (attempt_ran(outcome.status)) {
    // An empty answer is treated as no answer: text and text_source both stay unset.
    if (seen.answer && !seen.answer->text.empty()) {
      result.text = std::move(seen.answer->text);
      result.text_source = std::move(seen.answer->text_source);
    }
    if (seen.usage) {
      result.usage = estimate_cost(spec.id, result.model, seen.usage->usage);
      result.usage_source = std::move(seen.usage->usage_source);
    }
    result.session_id = std::move(seen.session_id);
    if (seen.events) {
      result.events = std::move(seen.events->events);
      result.events_source = std::move(seen.events->events_source);
    }
  }
  // Runs after the answer text is set, since extraction reads it from the result.
  if (schema != nullptr) fill_structured(result, *schema, spec, attempts, std::move(checked));
  // By now stdout and the events have left `outcome` and `seen`, so both are handed over from the
  // result.
  result.telemetry = telemetry_of(outcome, result.stdout_text, seen,
                                  result.events ? &*result.events : nullptr, dialect, attempts);

  if (seen.failure) {
    result.failure_kind = seen.failure->kind;
    result.failure_kind_source = seen.failure->source;
  }
  // The first cause that applies gives the error: a deferred tool call, then the deadline, a
  // signal, a refusal with detail, and last the outcome's own error. An attempt that both timed
  // out and was signalled therefore reads as a timeout. A timeout whose outcome has no error text
  // leaves the error unset.
  if (seen.deferred) {
    result.error = deferral_sentence(spec.id, *seen.deferred);
  } else if (outcome.status == Status::timeout) {
    if (outcome.error) {
      result.error =
          "harness `" + std::string(spec.id) + "` hit its tallyforge deadline: " + *outcome.error;
    }
  } else if (outcome.signal) {
    // Whatever the output looked like, the process did not end by itself.
    result.error = killed_by_signal_text(spec.id, *outcome.signal);
  } else if (seen.failure && seen.failure->detail) {
    result.error = "harness `" + std::string(spec.id) +
                   "` refused the request before running it: " + *seen.failure->detail;
  } else {
    result.error = outcome.error;
  }

  // A refusal kind is dropped when the attempt ended ok with exit code 0 and shows work, because
  // the output then merely looked like a refusal. `work` is filled only when no failure kind was
  // found and the attempt ended badly; a kind dropped here leaves it unset, as the status is ok.
  if (result.failure_kind) {
    if (refusal_kind(*result.failure_kind) && result.status == Status::ok &&
        result.exit_code == 0 && !has_no_work(result)) {
      result.failure_kind.reset();
      result.failure_kind_source.reset();
    }
  } else if (result.status == Status::nonzero || result.status == Status::timeout ||
             result.status == Status::cancelled) {
    result.work = has_no_work(result) ? RunWork::none : RunWork::done;
  }
  return result;
}

// Builds the report without an answer taken from the output. The interpretation is made here,
// stripped of its answer and passed on, so text stays unset and a schema check has only the raw
// stdout to draw on.
HarnessResult build_protocol_attempt_report(AttemptFacts facts, ProcessOutcome outcome,
                                            const CompiledSchema* schema, std::uint32_t attempts) {
  Interpretation seen = interpret_outcome(*facts.spec, facts.output_format, outcome);
  seen.answer.reset();
  return build_attempt_report(std::move(facts), std::move(outcome), schema, attempts,
                              std::move(seen));
}

// For an attempt that is only planned: no outcome is read, and the caller says whether the harness
// is available.
HarnessResult planned_result(AttemptFacts facts, bool available) {
  HarnessResult result = base_result(std::move(facts));
  result.status = Status::planned;
  result.available = available;
  return result;
}

HarnessResult not_installed_result(AttemptFacts facts) {
  // Read before `facts` is moved from on the next line.
  const std::string_view hint = facts.spec->install_hint;
  HarnessResult result = base_result(std::move(facts));
  result.status = Status::skipped;
  result.available = false;
  result.error =
      "`" + result.bin + "` not found on PATH; harness skipped. Install it: " + std::string(hint);
  return result;
}

HarnessResult missing_credentials_result(AttemptFacts facts, const MissingCredential& credential) {
  HarnessResult result = base_result(std::move(facts));
  result.status = Status::skipped;
  // Unlike a harness that is not installed, this one is marked available: the skip comes from the
  // credentials, which the auth failure kind records.
  result.available = true;
  result.failure_kind = FailureKind::auth;
  result.failure_kind_source = "config:env_from";
  result.error = "`" + credential.name + "` (from `" + credential.parent_variable +
                 "`) points at `" + credential.path +
                 "`, which does not exist, so this identity has no credentials; harness not run. "
                 "Create and authenticate that directory, or drop this candidate from the "
                 "selection.";
  return result;
}

// Replaces harness_id with the full selector, while `harness` keeps the plain id. The split is at
// the first colon, so "x:a:b" gives variant "a:b"; "x:" gives an empty variant, and "x" clears it.
void stamp_selector(HarnessResult& result, std::string_view selector) {
  result.harness_id = std::string(selector);
  const std::size_t colon = selector.find(':');
  if (colon == std::string_view::npos) {
    result.variant.reset();
  } else {
    result.variant = std::string(selector.substr(colon + 1));
  }
}

}  // namespace tallyforge::domain
