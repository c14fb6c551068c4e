/*
 * Expands a request into its list of candidates and settles each one's model and output format.
 * The selector texts are made first, since the list pairs them with the selected harnesses by
 * position; a batch then multiplies the first pair by prompts, any other run multiplies every pair
 * by models. Format choice works in layers, where a later rule may override an earlier one, and
 * the substitution warning compares its result with what was requested. Forking changes launch
 * requests in place once the first one's session id is known.
 */
#include "core/domain/run/run_candidates.hpp"

#include <algorithm>

#include "core/domain/config/config_lookup.hpp"
#include "core/domain/harness/selection.hpp"
#include "core/domain/run/run_checks.hpp"
#include "core/support/text/enum_names.hpp"

namespace tallyforge::domain {
namespace {

// Copies the looked-up text so that a candidate does not depend on the storage the view points
// into; no value stays no value.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace

std::vector<std::string> selector_texts(bool all, std::span<const HarnessSpec* const> selection,
                                        std::span<const std::string> requested) {
  // With `all`, exactly one id per selected record comes back, in the same order, which is what
  // the pairing by position in build_candidates relies on.
  if (!all) return dedup_selectors(requested);
  std::vector<std::string> ids;
  ids.reserve(selection.size());
  for (const HarnessSpec* spec : selection) ids.emplace_back(spec->id);
  return ids;
}

std::vector<RunCandidate> build_candidates(std::span<const HarnessSpec* const> selection,
                                           std::span<const std::string> selectors,
                                           std::span<const std::string> prompts,
                                           std::span<const std::string> models,
                                           const FileConfig& config, bool controlled) {
  std::vector<RunCandidate> candidates;
  // Entries beyond the shorter list are dropped, so neither list is indexed past its end.
  const std::size_t pairs = std::min(selection.size(), selectors.size());
  if (prompts.size() > 1) {
    // Calling front() on an empty span is undefined, so a batch without a pair ends here with no
    // candidates.
    if (pairs == 0) return candidates;
    const HarnessSpec* spec = selection.front();
    // A batch shares one harness table's model: the variant's own model does
    // not apply to it.
    std::optional<std::string> model =
        models.empty() ? owned(lookup_model(config, spec->id)) : models.front();
    for (const std::string& prompt : prompts) {
      // The prompt is stored twice: once to run and once as `batch_prompt`, which marks the
      // candidate as part of a batch.
      candidates.push_back({selectors.front(), model, spec, prompt, prompt});
    }
  } else {
    // No prompt at all still yields candidates, with an empty prompt.
    const std::string prompt = prompts.empty() ? std::string() : prompts.front();
    for (std::size_t i = 0; i < pairs; ++i) {
      if (models.empty()) {
        // Looked up by selector, not by registry id as in a batch, so a variant can have its own
        // configured model.
        candidates.push_back(
            {selectors[i], owned(lookup_model(config, selectors[i])), selection[i], prompt, {}});
        continue;
      }
      // Two harnesses A and B with models x and y give A/x, A/y, B/x, B/y; a chain over the list
      // thus tries every model of A before B.
      for (const std::string& model : models) {
        candidates.push_back({selectors[i], model, selection[i], prompt, {}});
      }
    }
  }
  // Done after both branches so that requested and configured models are dropped alike. Each
  // `spec` must be non-null here.
  for (RunCandidate& candidate : candidates) {
    if (!model_reaches_control(*candidate.spec, controlled)) candidate.model.reset();
  }
  return candidates;
}

OutputFormat pick_output_format(const HarnessSpec& spec, bool history_open, bool events_wanted,
                                bool bound_session) {
  // The order matters: with open history, a provider-timing format wins over the events format,
  // and the bound session's format counts only when neither history nor events are wanted.
  if (history_open && spec.provider_timing) return spec.provider_timing->format;
  if (history_open || events_wanted) return spec.events_format.value_or(spec.output_format);
  if (bound_session && !spec.session_formats.empty()) return spec.session_formats.front();
  return spec.output_format;
}

OutputFormat candidate_output_format(const HarnessSpec& spec, const FormatChoice& choice) {
  // Returns before the explicit format, the schema and the can_print test are looked at, so none
  // of them can change the format of this control mechanism.
  if (choice.controlled && spec.control == ControlMechanism::claude_control_request) {
    return OutputFormat::stream_json;
  }
  OutputFormat format = choice.explicit_format.value_or(
      pick_output_format(spec, choice.history_open, choice.events_wanted, choice.bound_session));
  // A native schema overrides even an explicit format, but the can_print test after it still has
  // the last word.
  if (choice.schema && spec.supports_native_schema) format = OutputFormat::json;
  // Asking goose for json adds no flag: it still prints text, and reading
  // that as JSON would lose its answer.
  if (!can_print(spec, format)) format = spec.output_format;
  return format;
}

std::optional<std::string> format_substitution_warning(const HarnessSpec& spec,
                                                       std::optional<OutputFormat> requested,
                                                       OutputFormat format) {
  // Silent also when the harness could print the requested format but another rule replaced it:
  // text requested, json forced by a native schema, no warning.
  if (!requested || *requested == format || can_print(spec, *requested)) return std::nullopt;
  return "harness `" + std::string(spec.id) + "` cannot print " +
         std::string(support::enum_name(*requested)) + " output; it runs with " +
         std::string(support::enum_name(format)) + " output instead";
}

void fork_from_warm_up(std::span<LaunchRequest> requests, std::string_view session_id) {
  // Request 0 is the warm-up itself and stays untouched, so an empty or one-element list is left
  // as it is.
  for (std::size_t i = 1; i < requests.size(); ++i) {
    requests[i].resume_id = std::string(session_id);
    requests[i].fork = true;
    requests[i].system.reset();
    requests[i].native_schema = false;
  }
}

}  // namespace tallyforge::domain
