// The worker pool: runs the jobs of a run on a bounded number of threads and
// hands back exactly one outcome per job, in job order.
//
// Offers fan_out, generic over what a job is: the pool only knows job
// indexes 0..count-1 and two callables, one that runs job i and one that
// makes the outcome of job i when the run was cancelled before it started
// (that job is then never run). Also the wave helpers of a run's dispatcher:
// candidate_waves, wave_jobs and check_waves.
//
// Leaves out what a job does (attempts, retries, reports): the callers pass
// that in.
//
// Failure: only a worker thread that cannot be started (the system is out of
// threads or memory) is an error, a ThreadStart CoreError. Every worker is
// started before any job is handed out, so such a failure leaves no job run.
// The failures of the jobs themselves live inside the outcomes. A callable
// that throws, or a broken wave invariant, ends the process (they are bugs).
//
// Thread-safety: fan_out blocks its caller until every worker has returned;
// the callables run on the workers, several at once, and must be safe to call
// concurrently for different indexes. A single worker is the calling thread
// itself (no thread is started then). Jobs start in ascending index order,
// each exactly once, by whichever worker is free first.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/domain/errors.hpp"
#include "core/io/process/signals.hpp"
#include "core/support/assert.hpp"

namespace tallyforge::io {

// The number of worker threads of one fan_out: 1 when `max_parallel` is 0,
// else the smaller of `max_parallel` and the number of jobs (0 for no jobs).
std::size_t worker_count(std::uint64_t max_parallel, std::size_t job_count) noexcept;

// Runs `body(i)` for every i below `job_count` on worker_count workers that
// share one next-index counter; returns when all have returned. One worker is
// the calling thread; more are threads of their own, all started before the
// first job, and the caller then runs no job. A thread that cannot start
// ends the call with ThreadStart before any job ran.
domain::Result<void> run_workers(std::size_t job_count, std::uint64_t max_parallel,
                                 const std::function<void(std::size_t)>& body);

// One outcome per job, in job order. Before each job the run's `cancel` flag
// and the signal flag are read: once either is set, the jobs not yet started
// get `cancelled_job(i)` and are never run. Fails as run_workers does.
template <class Outcome, class RunJob, class CancelledJob>
domain::Result<std::vector<Outcome>> fan_out(std::size_t job_count, std::uint64_t max_parallel,
                                             const std::atomic<bool>& cancel, RunJob&& run_job,
                                             CancelledJob&& cancelled_job);

// A wave list: each wave lists job indexes, in the order they go to the pool.
using WaveList = std::vector<std::vector<std::size_t>>;

// No waves for 0 jobs; one wave of all jobs when not `ordered`; else [0] and
// then the rest, so the first job runs alone (and warms a prompt cache)
// before the others run side by side.
WaveList candidate_waves(bool ordered, std::size_t count);

// Copies of jobs[i] for each index of the wave, in wave order.
template <class Job>
std::vector<Job> wave_jobs(const std::vector<std::size_t>& wave, const std::vector<Job>& jobs);

// The outcomes of all waves in job order; every job must have one.
template <class Outcome>
std::vector<Outcome> check_waves(std::vector<std::optional<Outcome>> slots);

// Inline implementations

template <class Outcome, class RunJob, class CancelledJob>
domain::Result<std::vector<Outcome>> fan_out(std::size_t job_count, std::uint64_t max_parallel,
                                             const std::atomic<bool>& cancel, RunJob&& run_job,
                                             CancelledJob&& cancelled_job) {
  struct OutcomeSlot {
    std::mutex mutex;
    std::optional<Outcome> outcome;
  };
  std::vector<OutcomeSlot> slots(job_count);
  auto ran = run_workers(job_count, max_parallel, [&](std::size_t index) {
    std::optional<Outcome> outcome;
    if (cancel_requested(cancel)) {
      outcome.emplace(cancelled_job(index));
    } else {
      outcome.emplace(run_job(index));
    }
    std::lock_guard lock(slots[index].mutex);
    slots[index].outcome = std::move(outcome);
  });
  if (!ran) return std::unexpected(std::move(ran).error());

  std::vector<Outcome> outcomes;
  outcomes.reserve(job_count);
  for (OutcomeSlot& slot : slots) {
    std::lock_guard lock(slot.mutex);
    TALLYFORGE_ASSERT(slot.outcome.has_value(), "slot unfilled");
    outcomes.push_back(std::move(*slot.outcome));
  }
  return outcomes;
}

template <class Job>
std::vector<Job> wave_jobs(const std::vector<std::size_t>& wave, const std::vector<Job>& jobs) {
  std::vector<Job> copies;
  copies.reserve(wave.size());
  for (const std::size_t index : wave) {
    TALLYFORGE_ASSERT(index < jobs.size(), "wave index beyond the job list");
    copies.push_back(jobs[index]);
  }
  return copies;
}

template <class Outcome>
std::vector<Outcome> check_waves(std::vector<std::optional<Outcome>> slots) {
  std::vector<Outcome> outcomes;
  outcomes.reserve(slots.size());
  for (std::optional<Outcome>& slot : slots) {
    TALLYFORGE_ASSERT(slot.has_value(), "every job is scheduled into exactly one wave");
    outcomes.push_back(std::move(*slot));
  }
  return outcomes;
}

}  // namespace tallyforge::io
