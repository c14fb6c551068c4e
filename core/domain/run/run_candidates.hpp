// Candidates of a run: which harness invocations a request turns into, and
// the per-candidate choices that need no process.
//
// A run has one candidate per prompt for a batch, one per harness and model
// when models are given (harness-major), else one per selected harness. This
// module builds that list, the selector texts it pairs with the selection,
// the output format each candidate runs with, and the rewrite of a forked
// batch's launch requests.
//
// Leaves out the executable, the environment and the launch itself (the run
// engine's preparation in core/io). Pure and thread-safe; results borrow the
// registry records.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/config/config.hpp"
#include "core/domain/harness/harness_registry.hpp"
#include "core/domain/harness/launch_plan.hpp"

namespace tallyforge::domain {

// One unit of a run before preparation.
struct RunCandidate {
  std::string selector;  // harness id, optionally ":" and a variant name
  std::optional<std::string> model;
  const HarnessSpec* spec = nullptr;
  std::string prompt;
  // The prompt a batch result names; none outside a batch.
  std::optional<std::string> batch_prompt;
};

// The selector text of each selected harness: the registry ids when the
// selection came from `all`, else the requested texts without repeats.
std::vector<std::string> selector_texts(bool all, std::span<const HarnessSpec* const> selection,
                                        std::span<const std::string> requested);

// The candidate list of a run. `selection` and `selectors` pair by position
// up to the shorter list; `models` are the requested (or configured) models.
// Under `--control` (`controlled`), a candidate whose control mechanism
// takes no model gets none (a model asked for there is refused before).
std::vector<RunCandidate> build_candidates(std::span<const HarnessSpec* const> selection,
                                           std::span<const std::string> selectors,
                                           std::span<const std::string> prompts,
                                           std::span<const std::string> models,
                                           const FileConfig& config, bool controlled);

// The facts that choose a candidate's output format.
struct FormatChoice {
  std::optional<OutputFormat> explicit_format{};  // the flag, else the configuration
  bool history_open = false;
  bool events_wanted = false;  // `--events` or streaming
  bool bound_session = false;  // the candidate is the named session's harness
  bool controlled = false;     // `--control` is active for the candidate
  bool schema = false;
};

// The format the harness picks for itself when none is given.
OutputFormat pick_output_format(const HarnessSpec& spec, bool history_open, bool events_wanted,
                                bool bound_session);

// The format the candidate runs with: claude-code under `--control` always
// streams JSON; a native schema needs json; a format the harness's command
// line cannot ask for becomes the one it prints (its own output format), so
// its output is read as what it is.
OutputFormat candidate_output_format(const HarnessSpec& spec, const FormatChoice& choice);

// The warning (without "tallyforge: warning: ") for a candidate that runs in
// another format than the one explicitly requested; none when it runs in
// the requested one or none was requested.
std::optional<std::string> format_substitution_warning(const HarnessSpec& spec,
                                                       std::optional<OutputFormat> requested,
                                                       OutputFormat format);

// Turns the launch requests after the first into resumed forks of the
// warm-up's session: resume id, fork on, no system text, no native schema.
void fork_from_warm_up(std::span<LaunchRequest> requests, std::string_view session_id);

}  // namespace tallyforge::domain
