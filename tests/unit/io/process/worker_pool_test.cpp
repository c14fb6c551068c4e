/*
 * Checks how indexed jobs are spread over a bounded number of threads and how their results are
 * gathered back in job order, with a replacement outcome for jobs that cancellation keeps from
 * starting. Tests force particular interleavings with a mutex and a condition variable instead of
 * sleeps; each wait is bounded, so a broken pool fails an expectation instead of hanging. The
 * grouping of candidates into waves is covered too, and cases that end the process run as death
 * tests.
 */
#include "core/io/process/worker_pool.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/io/child_helpers.hpp"

namespace tallyforge::io {
namespace {

// Records which job a result belongs to and which callback made it, so whole result lists can be
// compared with ==.
struct Outcome {
  std::size_t job = 0;
  std::string how;
  bool operator==(const Outcome&) const = default;
};

Outcome ran(std::size_t job) { return {job, "ran"}; }
// Passed as the last fan_out argument: it supplies the outcome of a job that was never run.
Outcome never_started(std::size_t job) { return {job, "cancelled"}; }

TEST(WorkerPool, WorkerCountFollowsTheLimitAndTheJobs) {
  struct Case {
    std::uint64_t max_parallel;
    std::size_t jobs;
    std::size_t workers;
  };
  // The count is the limit, raised to at least 1, but no more than the jobs: 0 with 5 jobs gives
  // 1, 8 with 3 gives 3. Without jobs there are no workers, even though the limit is raised.
  const Case cases[] = {{0, 5, 1}, {8, 3, 3}, {2, 5, 2}, {8, 0, 0}, {0, 0, 0}, {1, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_parallel) + " / " + std::to_string(c.jobs));
    EXPECT_EQ(worker_count(c.max_parallel, c.jobs), c.workers);
  }
}

TEST(WorkerPool, NoJobsNoOutcomes) {
  std::atomic<bool> cancel{false};
  // With zero jobs the callback must not be entered at all; it would throw if it were.
  const auto outcomes =
      fan_out<Outcome>(
          0, 8, cancel, [](std::size_t) -> Outcome { throw "never called"; }, never_started)
          .value();
  EXPECT_TRUE(outcomes.empty());
}

TEST(WorkerPool, OutcomesComeBackInJobOrderWhateverFinishesFirst) {
  // Two workers; job 1 is held until job 4 has started, so it finishes last.
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::size_t> started;
  std::atomic<bool> cancel{false};
  bool job_four_seen = false;
  const auto outcomes = fan_out<Outcome>(
                            5, 2, cancel,
                            [&](std::size_t job) {
                              std::unique_lock lock(mutex);
                              started.insert(job);
                              changed.notify_all();
                              if (job == 1) {
                                // Waiting releases the mutex, so the other worker can take jobs 2,
                                // 3 and 4 meanwhile. On a timeout this stores false, which the
                                // check after the fan-out reports.
                                job_four_seen = changed.wait_for(lock, testing::patience(), [&] {
                                  return started.count(4) == 1;
                                });
                              }
                              return ran(job);
                            },
                            never_started)
                            .value();
  EXPECT_TRUE(job_four_seen);
  EXPECT_EQ(outcomes, (std::vector<Outcome>{ran(0), ran(1), ran(2), ran(3), ran(4)}));
}

TEST(WorkerPool, ParallelismReachesButNeverExceedsTheBound) {
  struct Case {
    std::uint64_t max_parallel;
    std::size_t jobs;
    std::size_t expected;
  };
  // The limit is above the job count, below it, and zero, which still means one worker.
  const Case cases[] = {{8, 3, 3}, {2, 6, 2}, {0, 4, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_parallel) + " / " + std::to_string(c.jobs));
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t started = 0;
    std::size_t active = 0;
    std::size_t peak = 0;
    std::vector<std::thread::id> threads;
    bool all_gathered = true;
    std::atomic<bool> cancel{false};
    const auto outcomes =
        fan_out<Outcome>(
            c.jobs, c.max_parallel, cancel,
            [&](std::size_t job) {
              std::unique_lock lock(mutex);
              ++started;
              ++active;
              // Counted under the mutex, so the peak is the true number of jobs inside the
              // callback at once.
              peak = std::max(peak, active);
              threads.push_back(std::this_thread::get_id());
              changed.notify_all();
              // Jobs go in groups of `expected`: each waits until its whole group
              // has started, which only happens with that many workers.
              const std::size_t group_end = std::min(c.jobs, (job / c.expected + 1) * c.expected);
              // Accumulating with &= keeps one timeout visible even when later groups gather in
              // time.
              all_gathered &=
                  changed.wait_for(lock, testing::patience(), [&] { return started >= group_end; });
              // The wait has taken the mutex again, so this change is guarded as well.
              --active;
              return ran(job);
            },
            never_started)
            .value();
    EXPECT_TRUE(all_gathered);
    EXPECT_EQ(peak, c.expected);
    // Six jobs on two workers record six ids but two distinct ones: a worker goes on to further
    // jobs, and no thread is started per job.
    EXPECT_EQ(std::set<std::thread::id>(threads.begin(), threads.end()).size(), c.expected);
    EXPECT_EQ(outcomes.size(), c.jobs);
  }
}

TEST(WorkerPool, OneWorkerRunsTheJobsInOrder) {
  // Needs no mutex: a limit of 0 gives a single worker, so the calls do not overlap.
  std::vector<std::size_t> order;
  std::atomic<bool> cancel{false};
  fan_out<Outcome>(
      5, 0, cancel,
      [&](std::size_t job) {
        order.push_back(job);
        return ran(job);
      },
      never_started)
      .value();
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

TEST(WorkerPool, JobsTakenAfterCancellationNeverRun) {
  // Jobs 0 and 1 are running when the run is cancelled; 2 to 4 are waiting.
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t started = 0;
  std::vector<std::size_t> run;
  std::atomic<bool> cancel{false};
  const auto outcomes =
      fan_out<Outcome>(
          5, 2, cancel,
          [&](std::size_t job) {
            std::unique_lock lock(mutex);
            run.push_back(job);
            // The second job to start sets the flag while the first still waits for it. Neither
            // can return and take job 2 before the cancellation is visible.
            if (++started == 2) cancel = true;
            changed.notify_all();
            changed.wait_for(lock, testing::patience(), [&] { return started >= 2; });
            return Outcome{job, "stopped by its wait"};
          },
          never_started)
          .value();
  // Either of the two jobs may get the mutex first, so the recording order is not fixed.
  std::sort(run.begin(), run.end());
  EXPECT_EQ(run, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(outcomes, (std::vector<Outcome>{{0, "stopped by its wait"},
                                            {1, "stopped by its wait"},
                                            never_started(2),
                                            never_started(3),
                                            never_started(4)}));
}

TEST(WorkerPool, CandidateWaves) {
  struct Case {
    bool ordered;
    std::size_t count;
    WaveList waves;
  };
  // Ordered puts candidate 0 in a wave of its own and the rest together in a second one; unordered
  // puts all in one wave. Zero candidates give no wave, not an empty one.
  const Case cases[] = {
      {false, 3, {{0, 1, 2}}}, {true, 3, {{0}, {1, 2}}}, {true, 1, {{0}}}, {true, 2, {{0}, {1}}},
      {true, 0, {}},           {false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ordered) + " " + std::to_string(c.count));
    EXPECT_EQ(candidate_waves(c.ordered, c.count), c.waves);
  }
}

TEST(WorkerPool, WavesCopyJobsAndGatherOutcomes) {
  const std::vector<std::string> jobs = {"a", "b", "c"};
  // The result follows the order of the wave, not of the job list: indices 2 and 0 give c, then a.
  EXPECT_EQ(wave_jobs(std::vector<std::size_t>{2, 0}, jobs), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(check_waves<int>({7, 8, 9}), (std::vector<int>{7, 8, 9}));
}

// Runs three jobs on three workers where no thread can start: a process
// limit of zero makes every start fail with EAGAIN (root is exempt from the
// limit, so root is given up first). Prints the error; exits 0 when no job
// ran.
[[noreturn]] void run_out_of_threads() {
  // Exit codes 3 and 4 mark a failed setup, so it cannot pass for the expected exit with 0.
  if (::geteuid() == 0 && ::setuid(65534) != 0) std::_Exit(3);
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(4);
  // Hides the ran() helper within this function. It is atomic because several workers could
  // increment it if they did start.
  std::atomic<std::size_t> ran{0};
  const domain::Result<void> done = run_workers(3, 3, [&](std::size_t) { ++ran; });
  std::fputs(done ? "started" : done.error().message().c_str(), stderr);
  std::_Exit(ran == 0 ? 0 : 1);
}

TEST(WorkerPoolDeathTest, OutOfThreadsIsAnErrorBeforeAnyJobRuns) {
  // Runs in a child process because the lowered limit and the dropped user id could not be taken
  // back here. The pattern is anchored at both ends, so "started" or extra output does not match.
  EXPECT_EXIT(
      run_out_of_threads(), ::testing::ExitedWithCode(0),
      "^could not start a worker thread: Resource temporarily unavailable \\(os error 11\\)$");
}

TEST(WorkerPoolDeathTest, AJobWithoutAWaveIsABug) {
  // Job 1 has no result, which stands for a job that no wave contained.
  EXPECT_DEATH(check_waves<int>({7, std::nullopt}),
               "internal error: every job is scheduled into exactly one wave");
  // Index 3 points past a list of one job.
  EXPECT_DEATH(wave_jobs(std::vector<std::size_t>{3}, std::vector<int>{1}),
               "internal error: wave index beyond the job list");
}

}  // namespace
}  // namespace tallyforge::io
