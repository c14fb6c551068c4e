/*
 * Turns away requests that cannot run, and works out the time limit and warning texts that go with
 * a request that can. check_run_shape is the entry for the shape rules: it passes one RunShape
 * through the private checks and then the public capability checks, and the first refusal ends it.
 * The remaining checks take their facts as plain arguments and can be called on their own. Nothing
 * is stored between calls; the registry is read only to test capabilities and to list capable
 * harnesses in the refusals.
 */
#include "core/domain/run/run_checks.hpp"

#include <algorithm>
#include <limits>

#include "core/support/text/enum_names.hpp"
#include "core/support/try.hpp"

namespace tallyforge::domain {
namespace {

// Shared by the chain and the multi-model refusals, so both name the feature in the same words.
constexpr std::string_view k_batch_feature = "a batch run (more than one prompt)";
constexpr std::string_view k_resume_feature = "--resume/--fork";

// The registry ids of every harness with a capability, in registry order.
template <class Has>
std::string capable_ids(Has has) {
  // The separator goes in front of every id but the first, so a capability nobody has gives an
  // empty string rather than a stray comma.
  std::string ids;
  for (const HarnessSpec& spec : harness_registry()) {
    if (!has(spec)) continue;
    if (!ids.empty()) ids += ", ";
    ids += spec.id;
  }
  return ids;
}

// Lists the candidates as selected: a record that appears twice is named twice, in keeping with
// the counts reported beside this text.
std::string selected_ids(Candidates candidates) {
  std::string ids;
  for (const HarnessSpec* spec : candidates) {
    if (!ids.empty()) ids += ", ";
    ids += spec->id;
  }
  return ids;
}

std::string mode_names(const HarnessSpec& spec) {
  std::string names;
  for (const ModeSpec& mode : spec.modes) {
    if (!names.empty()) names += ", ";
    names += support::enum_name(mode.mode);
  }
  return names;
}

Result<void> check_chain_conflicts(const RunShape& shape) {
  // Fewer than two candidates leave nothing to fall through to, so a batch or a resume on one
  // harness passes here even under the fallback run mode.
  if (!shape.fallback || shape.candidates.size() < 2) return {};
  // Tested before resume, so a request with both over several harnesses is refused for the batch.
  if (shape.batch()) {
    return std::unexpected(CoreError::incompatible_with_chain(
        k_batch_feature,
        "a chain tries harnesses in order for one prompt, while a batch fans one harness over "
        "many prompts; select one harness",
        shape.run_mode_explicit));
  }
  if (shape.resume) {
    return std::unexpected(CoreError::incompatible_with_chain(
        k_resume_feature,
        "a resumed session belongs to one specific harness, so it cannot fall through to "
        "another; select that harness alone, use --session (which binds to the chain's anchor), "
        "or pass --run-mode parallel",
        shape.run_mode_explicit));
  }
  return {};
}

Result<void> check_control(const RunShape& shape) {
  // Without control none of these rules apply; with it, the missing session is reported before any
  // other conflict.
  if (!shape.control) return {};
  if (!shape.session) return std::unexpected(CoreError::control_needs_session());
  if (shape.batch()) return std::unexpected(CoreError::control_with_batch());
  // Refused under every run mode, unlike streaming over several models, which check_multi_model
  // allows in a chain.
  if (shape.multi_model()) {
    return std::unexpected(CoreError::incompatible_with_multi_model(
        "--control",
        "control drives one live turn, and a fan-out has no single turn to interrupt"));
  }
  if (shape.schema) return std::unexpected(CoreError::control_with_schema());
  // Several harnesses are accepted only under fallback, where they are tried one at a time.
  if (!shape.fallback && shape.candidates.size() >= 2) {
    return std::unexpected(CoreError::control_needs_single_harness(selected_ids(shape.candidates)));
  }
  // Every candidate of a chain must pass, including later ones that may never be reached, so a
  // fall-through cannot land on a harness that control does not fit.
  for (const HarnessSpec* spec : shape.candidates) {
    TRY(check_control_candidate(*spec, shape.mode, shape.stream, shape.explicit_format));
  }
  return {};
}

Result<void> check_multi_model(const RunShape& shape) {
  if (!shape.multi_model()) return {};
  if (shape.batch()) {
    return std::unexpected(CoreError::incompatible_with_multi_model(
        k_batch_feature,
        "a batch shares one cacheable prefix, which is per harness/model \u2014 fan out over "
        "models or over prompts, not both"));
  }
  if (shape.resume) {
    return std::unexpected(CoreError::incompatible_with_multi_model(
        k_resume_feature,
        "a resumed session is tied to one model, so it cannot fan out over several"));
  }
  if (shape.session) {
    return std::unexpected(CoreError::incompatible_with_multi_model(
        "--session", "a named session is tied to one model, so it cannot fan out over several"));
  }
  // Batch and resume have already returned, so chain() now simply equals `fallback`. One harness
  // with two models under fallback therefore may stream, while the same request in parallel is
  // refused.
  if (shape.stream && !shape.chain()) {
    return std::unexpected(CoreError::incompatible_with_multi_model(
        "--stream",
        "streaming emits one incremental output; a parallel model fan-out produces several "
        "results at once. Use --run-mode fallback to stream the first (harness, model) pair that "
        "runs"));
  }
  return {};
}

}  // namespace

// The order decides which refusal is reported when several apply. Two harnesses with two prompts
// fail as a chain conflict under fallback, but reach check_batch in a parallel run.
Result<void> check_run_shape(const RunShape& shape) {
  TRY(check_chain_conflicts(shape));
  TRY(check_control(shape));
  TRY(check_multi_model(shape));
  // check_batch refuses any harness count but one, so calling it without a batch would turn away
  // ordinary runs over several harnesses.
  if (shape.batch()) TRY(check_batch(shape.candidates, shape.resume));
  TRY(check_resume(shape.resume, shape.candidates));
  // A fork without a resume counts as no fork and passes.
  TRY(check_fork(shape.resume && shape.fork, shape.candidates));
  return {};
}

Result<void> check_batch(Candidates candidates, bool resume) {
  // Zero candidates are refused like two or more; the resume conflict is looked at only once the
  // count is right.
  if (candidates.size() == 1) {
    if (resume) return std::unexpected(CoreError::batch_with_resume());
    return {};
  }
  return std::unexpected(
      CoreError::batch_needs_single_harness(selected_ids(candidates), candidates.size()));
}

Result<void> check_resume(bool resume, Candidates candidates) {
  if (!resume) return {};
  // Also stops an empty selection, which front() below could not handle.
  if (candidates.size() != 1) {
    return std::unexpected(
        CoreError::resume_needs_single_harness(selected_ids(candidates), candidates.size()));
  }
  const HarnessSpec& spec = *candidates.front();
  if (!spec.supports_resume) {
    return std::unexpected(CoreError::resume_unsupported(
        spec.id, capable_ids([](const HarnessSpec& s) { return s.supports_resume; })));
  }
  return {};
}

Result<void> check_fork(bool fork, Candidates candidates) {
  if (!fork) return {};
  // Reports the first candidate that cannot fork. Within check_run_shape there is just one by now,
  // but a direct caller may pass several, or none, which passes.
  for (const HarnessSpec* spec : candidates) {
    if (!spec->supports_fork) {
      return std::unexpected(CoreError::fork_unsupported(
          spec->id, capable_ids([](const HarnessSpec& s) { return s.supports_fork; })));
    }
  }
  return {};
}

Result<void> check_mode(PermissionMode mode, Candidates candidates) {
  for (const HarnessSpec* spec : candidates) {
    // Only the modes of the harness that failed are listed, so the message shows what can be
    // chosen for it.
    if (find_mode(*spec, mode) == nullptr) {
      return std::unexpected(
          CoreError::mode_unsupported(spec->id, support::enum_name(mode), mode_names(*spec)));
    }
  }
  return {};
}

Result<void> check_reasoning(bool flag_given, Candidates candidates,
                             const std::vector<bool>& configured) {
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const HarnessSpec& spec = *candidates[i];
    // A `configured` list shorter than the candidates is allowed: missing entries count as not
    // configured. With three candidates and the list {true}, only the first is tested unless the
    // flag is given.
    const bool wanted = flag_given || (i < configured.size() && configured[i]);
    if (wanted && !supports_reasoning(spec)) {
      return std::unexpected(CoreError::reasoning_unsupported(
          spec.id, capable_ids([](const HarnessSpec& s) { return supports_reasoning(s); })));
    }
  }
  return {};
}

Result<void> validate_stream_mode(bool stream, std::size_t candidate_count, bool batch, bool schema,
                                  bool chain) {
  if (!stream) return {};
  // Being a chain waives only this harness count; batch and schema are refused for a chain too.
  if (!chain && candidate_count >= 2) {
    return std::unexpected(CoreError::invalid_stream(
        "--stream runs a single harness; select exactly one with --harness <id>, or use "
        "--run-mode fallback to stream the first candidate that runs (a multi-harness parallel "
        "stream would interleave unrelated event streams on one stdout)"));
  }
  if (batch) {
    return std::unexpected(CoreError::invalid_stream(
        "--stream is incompatible with a batch (multiple prompts): the batch fan-out needs each "
        "run's whole output. Stream one prompt at a time instead."));
  }
  if (schema) {
    return std::unexpected(CoreError::invalid_stream(
        "--stream is incompatible with --schema: structured-output validation and its retry loop "
        "need the complete answer, not an incremental stream."));
  }
  return {};
}

Result<void> check_control_candidate(const HarnessSpec& spec, PermissionMode mode, bool stream,
                                     std::optional<OutputFormat> explicit_format) {
  // Must come first: the switch below dereferences `control`.
  if (!spec.control) {
    return std::unexpected(CoreError::control_unsupported(spec.id, control_capable_ids()));
  }
  switch (*spec.control) {
    case ControlMechanism::opencode_http:
    case ControlMechanism::crush_http: {
      const ModeSpec* mode_spec = find_mode(spec, mode);
      // Only a mode that is set through environment variables is refused. A mode the harness does
      // not have passes here, since refusing that is check_mode's job.
      if (mode_spec != nullptr && !mode_spec->env.empty()) {
        return std::unexpected(
            CoreError::control_mode_in_environment(spec.id, support::enum_name(mode)));
      }
      if (stream) return std::unexpected(CoreError::stream_under_server_control(spec.id));
      return {};
    }
    case ControlMechanism::claude_control_request:
      // An unset format equals neither value, so it passes along with the remaining formats. This
      // matches candidate_output_format, which makes such a candidate print stream_json
      // regardless.
      if (explicit_format == OutputFormat::text || explicit_format == OutputFormat::json) {
        return std::unexpected(CoreError::control_format_conflict(
            spec.id, "stream-json", support::enum_name(*explicit_format)));
      }
      return {};
    case ControlMechanism::codex_app_server:
    case ControlMechanism::acp_cancel:
      return {};
  }
  return {};
}

Result<std::optional<std::string>> check_control_model(const HarnessSpec& spec,
                                                       const std::optional<std::string>& model,
                                                       bool from_flag) {
  // model_reaches_control is true for a harness without a control mechanism, so past this line
  // `spec.control` has a value and can be dereferenced.
  if (!model || model_reaches_control(spec, true)) return std::nullopt;
  const std::string_view mechanism = support::enum_name(*spec.control);
  // A model from the flag is an error, while a configured one succeeds with a warning text as its
  // value; an empty value means there is nothing to report. build_candidates drops the model by
  // the same predicate, so the two must stay in step.
  if (from_flag) {
    return std::unexpected(
        CoreError::control_model_unreachable(spec.id, mechanism, "`--model " + *model + "`"));
  }
  // A configured model is there for the uncontrolled runs too: refusing it
  // would bar the harness from --control until the configuration changed.
  return "harness `" + std::string(spec.id) + "` takes no model in a controlled turn (its " +
         "control mechanism `" + std::string(mechanism) +
         "` has no way to hand one over), so the configured model `" + *model +
         "` is not passed to it; the turn runs on the harness's own default";
}

bool model_reaches_control(const HarnessSpec& spec, bool controlled) {
  // `control_takes_model` counts only for a controlled turn of a harness that has a mechanism; in
  // the other cases the model is taken to reach it.
  return !controlled || !spec.control || spec.control_takes_model;
}

std::string control_capable_ids() {
  std::string ids = capable_ids([](const HarnessSpec& s) { return s.control.has_value(); });
  // Keeps the refusal text from ending in an empty list.
  return ids.empty() ? "none" : ids;
}

Result<std::uint64_t> compute_deadline(bool timeout_given, std::uint64_t timeout_seconds,
                                       bool hangs, std::int64_t now_ns) {
  // A given timeout wins even when it is 0, so an explicit 0 turns off the approval-wait limit
  // that a hanging mode would otherwise get.
  const std::uint64_t limit =
      timeout_given ? timeout_seconds : (hangs ? k_approval_wait_seconds : 0);
  if (limit == 0) return 0;
  constexpr std::int64_t k_max = std::numeric_limits<std::int64_t>::max();
  // A negative clock reading counts as 0, which keeps `room` within the signed range and its cast
  // to unsigned exact. Fractions of a second are cut off.
  const std::int64_t now_seconds = std::max<std::int64_t>(now_ns, 0) / 1'000'000'000;
  const auto room = static_cast<std::uint64_t>(k_max - now_seconds);
  // Comparing with the room left avoids forming a sum that could overflow. With `now_ns`
  // 5,500,000,000 the clock stands at 5 whole seconds, so a limit of k_max - 5 is accepted and
  // k_max - 4 is refused.
  if (limit > room) return std::unexpected(CoreError::timeout_too_large(limit));
  return limit;
}

Result<void> check_prompts(std::span<const std::string> prompts, std::size_t flag_count,
                           std::span<const std::string> prompt_files) {
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    if (prompts[i].find('\0') == std::string::npos) continue;
    std::string source = "--prompt";
    // Prompts past `flag_count` belong to the files in order: with two flags and one file, index 2
    // maps to prompt_files[0]. An index beyond both lists keeps the `--prompt` label instead of
    // reading out of range.
    if (i >= flag_count && i - flag_count < prompt_files.size()) {
      const std::string& file = prompt_files[i - flag_count];
      source = file == "-" ? "standard input (--prompt-file -)" : "--prompt-file " + file;
    }
    // The place counts from 1 over flags and files together, so it can differ from the position
    // within the files alone.
    if (prompts.size() > 1) {
      source += " (prompt " + std::to_string(i + 1) + " of " + std::to_string(prompts.size()) + ")";
    }
    return std::unexpected(CoreError::prompt_with_nul(source));
  }
  return {};
}

bool mode_hangs(const HarnessSpec& spec, PermissionMode mode) noexcept {
  const ModeSpec* mode_spec = find_mode(spec, mode);
  // A mode the harness does not have counts as not hanging, so it brings no deadline.
  return mode_spec != nullptr && mode_spec->hangs;
}

std::string approval_warning(std::string_view harness, PermissionMode mode, bool timeout_given,
                             std::uint64_t timeout_seconds) {
  std::string_view note;
  // `timeout_seconds` is read only when a timeout was given, so the default limit and an explicit
  // 0 get different notes, in line with compute_deadline.
  if (!timeout_given) {
    // The 120s is written out here, so it has to change together with k_approval_wait_seconds.
    note = "applying a 120s approval-wait safety deadline (pass --timeout 0 to opt out)";
  } else if (timeout_seconds == 0) {
    note = "--timeout 0 disables the deadline, so this approval wait is unbounded";
  } else {
    note = "relying on the requested --timeout as the deadline backstop";
  }
  std::string text = "`--mode ";
  text += support::enum_name(mode);
  text += "` may block on an interactive approval prompt for harness `";
  text += harness;
  text += "` headlessly; ";
  text += note;
  text +=
      ". Sync allow-rules (and pass --permit-prompts to silence this), or use --mode bypass / "
      "read-only.";
  return text;
}

}  // namespace tallyforge::domain
