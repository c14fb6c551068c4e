/*
 * Takes prepared candidates to results along two roads. The chain loops handle one entry at a time
 * and build its report on the spot, because that result decides whether the next entry runs. The
 * pool functions return bare outcomes in job order, and collect_results joins them to the entries
 * later through RunnableEntry::job. Entry positions and job numbers are separate indexes: a
 * settled entry has no job, so the two drift apart after it. Pool runs and unobserved chains share
 * one retry policy and need a non-null cancel pointer in the settings.
 */
#include "core/io/run/run_dispatch.hpp"

#include "core/domain/interpret/usage_extraction.hpp"
#include "core/domain/report/attempt_report.hpp"
#include "core/domain/run/fallback_chain.hpp"
#include "core/domain/run/run_candidates.hpp"
#include "core/io/printer.hpp"
#include "core/io/run/controlled_turn.hpp"
#include "core/io/run/job_runner.hpp"
#include "core/support/assert.hpp"
#include "core/support/try.hpp"

namespace tallyforge::io {
namespace {

// Moves the binary, prompt and model out of `entry`, so an entry can back one report only; the
// spec pointer and the format stay readable. The argv comes from the job, so after a forked batch
// has rewritten its jobs the report shows the forked command.
domain::AttemptFacts facts_of(RunnableEntry& entry, const ProcessJob& job) {
  return {entry.spec,   std::move(entry.bin),    job.argv,
          entry.format, std::move(entry.prompt), std::move(entry.model)};
}

// The policy holds the address of `request`, which must therefore outlive the job's run.
// `overload_retries` is a switch apart from the maximum: chains and waves turn it on, a forked
// batch turns it off for the warm-up and the forks alike.
RetryPolicy policy_for(const domain::LaunchRequest& request, const DispatchSettings& settings,
                       bool overload_retries) {
  return {&request, settings.schema, settings.max_schema_retries, settings.max_overload_retries,
          overload_retries};
}

// Zero attempts mark a job that cancellation reached before its start. It still gets an outcome,
// so the list keeps one per job and later indexing by job number holds.
domain::JobOutcome never_started(const ProcessJob& job) {
  return {cancelled_outcome(job), 0, std::nullopt, std::nullopt};
}

// Runs `jobs[i]` with `requests[i]` for every index of the list, on the pool.
domain::Result<std::vector<domain::JobOutcome>> fan_out_jobs(
    const std::vector<ProcessJob>& jobs, const std::vector<const domain::LaunchRequest*>& requests,
    std::uint64_t max_parallel, const DispatchSettings& settings, bool overload_retries) {
  // Here `i` is a position in the two lists passed in, not a job number of the whole run; callers
  // that pass a subset map the outcomes back themselves.
  return fan_out<domain::JobOutcome>(
      jobs.size(), max_parallel, *settings.controls.cancel,
      [&](std::size_t i) {
        return run_job(jobs[i], settings.controls,
                       policy_for(*requests[i], settings, overload_retries));
      },
      [&](std::size_t i) { return never_started(jobs[i]); });
}

// One job on the calling thread, as a pool of one worker would run it.
domain::JobOutcome run_alone(const ProcessJob& job, const domain::LaunchRequest& request,
                             const DispatchSettings& settings, bool overload_retries) {
  // A cancel that arrives between two chain candidates, or before a warm-up, is caught here, so no
  // process is started for the job.
  if (cancel_requested(*settings.controls.cancel)) return never_started(job);
  return run_job(job, settings.controls, policy_for(request, settings, overload_retries));
}

// One observed attempt of a streamed or controlled candidate.
domain::HarnessResult live_attempt(RunnableEntry entry, const ProcessJob& job, EventSink* sink,
                                   const DispatchSettings& settings, std::size_t index,
                                   const ControlledContext* controlled) {
  // Stays empty when no history is recorded. `index` is the entry's position, not its job number.
  // The target's counter is passed by address, so the entries vector must not be resized while the
  // turn runs.
  LiveHistory history;
  if (settings.history != nullptr && settings.history->session != nullptr) {
    HistoryEntry& target = settings.history->entries[index];
    history = {settings.history->session, target.id,
               std::string(settings.history->selectors[index]), &target.written_events};
  }
  TurnObserver observer(std::string(entry.spec->id), sink, std::move(history));
  if (controlled != nullptr) {
    return run_controlled_attempt(entry, job, index, *controlled, settings.controls, observer);
  }
  const domain::ProcessOutcome outcome = run_observed_turn(job, settings.controls, observer);
  // Moving out of `entry` is harmless here because it is this call's own copy; an overload retry
  // starts again from the caller's intact entry. No schema is applied, and the report states one
  // attempt however many overloaded tries came before it.
  return domain::build_attempt_report(facts_of(entry, job), outcome, nullptr, 1);
}

// Both conditions are needed: repeating an overloaded turn that had already done some work could
// do that work twice.
bool overloaded_without_work(const domain::HarnessResult& result) {
  return result.failure_kind == domain::FailureKind::server_overloaded &&
         domain::has_no_work(result);
}

}  // namespace

// The results are a prefix of the entries: with three entries and the second one settling the
// chain, two results come back and the third is never begun.
ChainOutcome run_chain(std::vector<ChainEntry> entries, const std::vector<ProcessJob>& jobs,
                       const std::vector<domain::LaunchRequest>& requests,
                       const DispatchSettings& settings) {
  // The summary is engaged from the start because the loop dereferences it for its first result.
  ChainOutcome chain{{}, domain::FallbackSummary{}};
  for (std::size_t index = 0; index < entries.size(); ++index) {
    ChainEntry& entry = entries[index];
    if (settings.history != nullptr) settings.history->begin(index);
    domain::HarnessResult result;
    if (auto* settled = std::get_if<domain::HarnessResult>(&entry)) {
      result = std::move(*settled);
    } else {
      RunnableEntry& runnable = std::get<RunnableEntry>(entry);
      TALLYFORGE_ASSERT(runnable.job < jobs.size() && runnable.job < requests.size(),
                        "a chain entry's job is in the job and launch-request lists");
      const ProcessJob& job = jobs[runnable.job];
      domain::JobOutcome done = run_alone(job, requests[runnable.job], settings, true);
      result = domain::build_attempt_report(facts_of(runnable, job), std::move(done.outcome),
                                            settings.schema, done.attempts, std::move(done.seen),
                                            std::move(done.checked));
    }
    // Must come before the move below, which empties `result`. Entries settled without a run pass
    // through here too, so they can also fall through to the next candidate.
    const bool go_on = domain::record_fall_through(result, settings.model_fallback, *chain.summary);
    chain.results.push_back(std::move(result));
    if (!go_on) break;
  }
  return chain;
}

// Waves hold job numbers, and each wave ends before the next begins. If a worker thread cannot
// start, the error returns at once: later waves do not run and the outcomes gathered so far are
// dropped.
domain::Result<std::vector<domain::JobOutcome>> run_waves(
    const std::vector<ProcessJob>& jobs, const std::vector<domain::LaunchRequest>& requests,
    const WaveList& waves, const DispatchSettings& settings) {
  TALLYFORGE_ASSERT(requests.size() >= jobs.size(), "every job has its launch request");
  std::vector<std::optional<domain::JobOutcome>> slots(jobs.size());
  for (const std::vector<std::size_t>& wave : waves) {
    const std::vector<ProcessJob> copies = wave_jobs(wave, jobs);
    std::vector<const domain::LaunchRequest*> wave_requests;
    for (const std::size_t index : wave) wave_requests.push_back(&requests[index]);
    TRY_ASSIGN(std::vector<domain::JobOutcome> outcomes,
               fan_out_jobs(copies, wave_requests, settings.max_parallel, settings, true));
    // Turns a wave position back into a job number: for waves {0} and {1, 2}, position 1 of the
    // second wave fills slot 2.
    for (std::size_t p = 0; p < wave.size(); ++p) slots[wave[p]] = std::move(outcomes[p]);
  }
  return check_waves(std::move(slots));
}

// The warm-up has to end before anything else is prepared, since its session id is known only
// then. Outcomes come back in job order, the warm-up's first.
domain::Result<std::vector<domain::JobOutcome>> run_forked_batch(
    std::vector<ProcessJob>& jobs, std::vector<domain::LaunchRequest>& requests,
    const DispatchSettings& settings) {
  TALLYFORGE_ASSERT(!jobs.empty(), "a forked batch has a warm-up job");
  TALLYFORGE_ASSERT(requests.size() >= jobs.size(), "every job has its launch request");
  std::vector<domain::JobOutcome> outcomes;
  outcomes.push_back(run_alone(jobs[0], requests[0], settings, false));
  if (jobs.size() == 1) return outcomes;

  const domain::JobOutcome& warm_up = outcomes.front();
  // Standard output is parsed only when the job carries no observed data; observed data without a
  // session id counts as no session. The id is kept as its own string, since appending outcomes
  // later can invalidate `warm_up`.
  const std::optional<std::string> session =
      warm_up.seen ? warm_up.seen->session_id
                   : domain::extract_session_id(warm_up.outcome.stdout_text);
  if (!session) {
    write_warning(
        "the batch warm-up exposed no session id to fork; the fan-out runs independently (no "
        "cache reuse).");
  } else {
    // The jobs were planned from the old requests, so the requests change first and the argv and
    // stdin of each later job are then rebuilt from them. Doing only one of the two would leave a
    // job and its request in disagreement.
    domain::fork_from_warm_up(requests, *session);
    std::optional<std::string_view> schema_text;
    if (settings.schema != nullptr) schema_text = settings.schema->schema_text;
    for (std::size_t i = 1; i < jobs.size(); ++i) {
      domain::LaunchPlan plan = domain::build_launch_plan(requests[i], schema_text);
      jobs[i].argv = std::move(plan.argv);
      jobs[i].stdin_bytes = std::move(plan.stdin_text);
    }
  }
  // Positions shift by one: with three jobs, forks 0 and 1 are jobs 1 and 2, and appending their
  // outcomes after the warm-up's puts them back at 1 and 2.
  const std::vector<ProcessJob> forks(jobs.begin() + 1, jobs.end());
  std::vector<const domain::LaunchRequest*> fork_requests;
  for (std::size_t i = 1; i < jobs.size(); ++i) fork_requests.push_back(&requests[i]);
  TRY_ASSIGN(std::vector<domain::JobOutcome> fork_outcomes,
             fan_out_jobs(forks, fork_requests, settings.max_parallel, settings, false));
  for (domain::JobOutcome& outcome : fork_outcomes) outcomes.push_back(std::move(outcome));
  return outcomes;
}

ChainOutcome run_live_chain(std::vector<ChainEntry> entries, const std::vector<ProcessJob>& jobs,
                            bool chain, EventSink* sink, const DispatchSettings& settings,
                            const ControlledContext* controlled) {
  ChainOutcome live;
  domain::FallbackSummary summary;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    ChainEntry& entry = entries[index];
    if (settings.history != nullptr) settings.history->begin(index);
    domain::HarnessResult result;
    if (auto* settled = std::get_if<domain::HarnessResult>(&entry)) {
      result = std::move(*settled);
    } else {
      const RunnableEntry& runnable = std::get<RunnableEntry>(entry);
      TALLYFORGE_ASSERT(runnable.job < jobs.size(), "a live entry's job is in the job list");
      const ProcessJob& job = jobs[runnable.job];
      result = live_attempt(runnable, job, sink, settings, index, controlled);
      // An overloaded turn that did nothing is tried again; only the last
      // attempt stays in the report.
      for (std::uint32_t retries = 0;
           overloaded_without_work(result) && retries < settings.max_overload_retries;) {
        // The count rises before the sleep, so the backoff sees 1, then 2. With a maximum of 2, a
        // candidate runs at most three times.
        backoff_sleep(++retries);
        result = live_attempt(runnable, job, sink, settings, index, controlled);
      }
    }
    // Needs a summary to write into even when the run is not a chain; that one is discarded at the
    // end, and the loop stops after the first entry whatever the answer.
    const bool go_on = domain::record_fall_through(result, settings.model_fallback, summary);
    live.results.push_back(std::move(result));
    if (!chain || !go_on) break;
  }
  if (chain) live.summary = std::move(summary);
  return live;
}

// `jobs` must be the list as it ran, including any fork rewrite. Each outcome is moved from, so no
// two entries may share a job.
std::vector<domain::HarnessResult> collect_results(std::vector<ChainEntry> entries,
                                                   std::vector<domain::JobOutcome> outcomes,
                                                   const std::vector<ProcessJob>& jobs,
                                                   const domain::CompiledSchema* schema) {
  std::vector<domain::HarnessResult> results;
  results.reserve(entries.size());
  for (ChainEntry& entry : entries) {
    if (auto* settled = std::get_if<domain::HarnessResult>(&entry)) {
      results.push_back(std::move(*settled));
      continue;
    }
    RunnableEntry& runnable = std::get<RunnableEntry>(entry);
    TALLYFORGE_ASSERT(runnable.job < outcomes.size() && runnable.job < jobs.size(),
                      "a runnable entry's job has an outcome");
    // Looked up by job number, not by entry position: when the first entry is settled, the second
    // one may well take outcome 0.
    domain::JobOutcome& done = outcomes[runnable.job];
    results.push_back(domain::build_attempt_report(facts_of(runnable, jobs[runnable.job]),
                                                   std::move(done.outcome), schema, done.attempts,
                                                   std::move(done.seen), std::move(done.checked)));
  }
  return results;
}

}  // namespace tallyforge::io
