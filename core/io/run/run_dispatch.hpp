// The dispatchers of a run: how the prepared candidates become results.
//
// - run_chain: the fallback chain; candidates one at a time, each job with
//   its retries, until one settles the chain (core/domain/run/fallback_chain.hpp).
// - run_waves: every job of a parallel run, a batch or a model fan-out, in
//   waves over the worker pool; a min-tokens batch runs its first job alone
//   before the others.
// - run_forked_batch: a min-tokens batch whose harness forks a session
//   cheaply: the first job warms up alone, the others resume and fork the
//   session it exposed.
// - run_live_chain: a streamed or controlled run; each candidate's output is
//   observed line by line and its events go to the event sink while it runs.
//   A controlled run's turns go through its live turn (controlled_turn.hpp).
//   A live run that is not a chain runs its first candidate only.
// - collect_results: the results of a worker-pool dispatch, in candidate
//   order.
//
// Leaves out preparing the candidates (run_prepare.hpp) and what follows the
// dispatch (run_engine.hpp).
//
// Every harness failure is a result. The dispatchers that fan out over the
// worker pool (run_waves, run_forked_batch) fail only when a worker thread
// cannot start (ThreadStart); the others never fail. Each dispatcher runs on
// the caller's thread and returns after every process it started has ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/domain/harness/launch_plan.hpp"
#include "core/domain/interpret/structured.hpp"
#include "core/domain/report/run_report.hpp"
#include "core/domain/run/attempt_outcome.hpp"
#include "core/io/process/worker_pool.hpp"
#include "core/io/run/harness_attempt.hpp"
#include "core/io/run/observed_turn.hpp"
#include "core/io/run/run_history.hpp"

namespace tallyforge::io {

struct ControlledContext;

// A candidate that will run: its job (and launch request) at `job`.
struct RunnableEntry {
  std::string bin;
  std::optional<std::string> prompt;  // a batch result's prompt
  std::optional<std::string> model;
  const domain::HarnessSpec* spec = nullptr;
  std::size_t job = 0;
  domain::OutputFormat format = domain::OutputFormat::text;
};

// A prepared candidate: a result already settled without a run (planned,
// not installed, no credentials), or one to run.
using ChainEntry = std::variant<domain::HarnessResult, RunnableEntry>;

// What every dispatcher shares.
struct DispatchSettings {
  const domain::CompiledSchema* schema = nullptr;
  std::uint32_t max_schema_retries = 2;
  std::uint32_t max_overload_retries = 2;
  std::uint64_t max_parallel = 1;
  // A model_not_found falls through (a run over two or more models).
  bool model_fallback = false;
  AttemptControls controls;
  // The run's history, when it records one: chains begin each entry when
  // they reach it, and live turns write their event lines under it.
  DispatchHistory* history = nullptr;
};

struct ChainOutcome {
  std::vector<domain::HarnessResult> results;
  std::optional<domain::FallbackSummary> summary;  // chains only
};

ChainOutcome run_chain(std::vector<ChainEntry> entries, const std::vector<ProcessJob>& jobs,
                       const std::vector<domain::LaunchRequest>& requests,
                       const DispatchSettings& settings);

domain::Result<std::vector<domain::JobOutcome>> run_waves(
    const std::vector<ProcessJob>& jobs, const std::vector<domain::LaunchRequest>& requests,
    const WaveList& waves, const DispatchSettings& settings);

// Rewrites `requests` and `jobs` after the first into forks of the warm-up's
// session when the warm-up exposed one. Needs at least one job.
domain::Result<std::vector<domain::JobOutcome>> run_forked_batch(
    std::vector<ProcessJob>& jobs, std::vector<domain::LaunchRequest>& requests,
    const DispatchSettings& settings);

// `controlled` null: a streamed run that is not controlled.
ChainOutcome run_live_chain(std::vector<ChainEntry> entries, const std::vector<ProcessJob>& jobs,
                            bool chain, EventSink* sink, const DispatchSettings& settings,
                            const ControlledContext* controlled = nullptr);

// One result per entry: settled entries as they are, runnable ones built
// from their job's outcome.
std::vector<domain::HarnessResult> collect_results(std::vector<ChainEntry> entries,
                                                   std::vector<domain::JobOutcome> outcomes,
                                                   const std::vector<ProcessJob>& jobs,
                                                   const domain::CompiledSchema* schema);

}  // namespace tallyforge::io
