// Candidate preparation: each candidate of a run becomes either a result
// settled at once or a job ready to run.
//
// For each candidate, in order: the executable (override or search), the
// output format, the extra arguments (reasoning, configured `args`, the
// words after "--"), the launch request, then one of three settled results
// (planned under `--print-command`, not installed, an identity without its
// credential directory) or the rest of a runnable job: the deadline, long
// texts off the argument list, the environment (harness, mode, identity,
// `--env`, and the mock switch for a `--mock-harness` candidate only), the
// names to unset, the shared Codex model catalog, and the launch plan.
//
// Leaves out running anything but the model catalog's own Codex calls.
//
// Failure: ReasoningNeedsModel, TimeoutTooLarge, an identity's error, or a
// temporary file that could not be written (PromptFileRead). Files created
// before the failure are removed with the returned value's owner.
#pragma once

#include <vector>

#include "core/domain/harness/launch_plan.hpp"
#include "core/domain/run/run_candidates.hpp"
#include "core/io/run/harness_attempt.hpp"
#include "core/io/run/run_dispatch.hpp"
#include "core/io/run/run_settings.hpp"
#include "core/io/run/temp_files.hpp"

namespace tallyforge::io {

struct PreparedRun {
  std::vector<ChainEntry> entries;              // one per candidate, in order
  std::vector<ProcessJob> jobs;                 // one per runnable entry
  std::vector<domain::LaunchRequest> requests;  // parallel to jobs
  // One per candidate: the prompt as sent, for a runnable candidate whose
  // turn is controlled (its opening frames or dialogue carry it).
  std::vector<std::optional<std::string>> turn_prompts;
  TempFiles temp_files;
};

// The config.toml of the Codex home each `codex` candidate launches with
// (its environment as prepare_candidates builds it), each file once. Fails
// as the candidate's identity does.
domain::Result<std::vector<std::string>> codex_config_files(
    const RunSettings& settings, const std::vector<domain::RunCandidate>& candidates);

// `temp_files` receives the run's temporary files as they are made, so that
// they are removed even when a later candidate fails. With a history target
// open, a harness with its own timing dialect must run in that dialect's
// format (HistoryFormatConflict when another one was asked for).
domain::Result<void> prepare_candidates(const RunSettings& settings,
                                        const std::vector<domain::RunCandidate>& candidates,
                                        PreparedRun& prepared, bool history_open);

}  // namespace tallyforge::io
