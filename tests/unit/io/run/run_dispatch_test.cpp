/*
 * Drives run_chain, run_waves and run_forked_batch with real /bin/sh children standing in for
 * harnesses. The fixture grows a job vector and a request vector together, so one index names a
 * job and its request in both. Scripts append lines to a log file in a per-test directory, which
 * lets a test see which children ran and in what order. Tests then compare that log, the returned
 * outcomes and, for the forked batch, the requests and jobs that the call changed in place.
 */
#include "core/io/run/run_dispatch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/domain/report/attempt_report.hpp"
#include "tests/unit/temp_dir.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;
using domain::Status;

class RunDispatchTest : public ::testing::Test {
 protected:
  // The settings hold the address of m_cancel, so a test cancels a run just by setting the flag.
  void SetUp() override { m_settings.controls = {&m_cancel, nullptr}; }

  // A job of `harness` that runs a shell script; its request rebuilds it.
  std::size_t add_job(std::string_view harness, const std::string& script) {
    domain::LaunchRequest request;
    request.spec = domain::find_harness(harness);
    request.bin = "/bin/sh";
    request.output_format = request.spec->output_format;
    ProcessJob job{{"/bin/sh", "-c", script}};
    job.env = {{"LOG", (m_dir / "log").string()}};
    m_jobs.push_back(std::move(job));
    m_requests.push_back(std::move(request));
    return m_jobs.size() - 1;
  }

  // Takes an index returned by add_job; spec and format are read from the stored request, so the
  // job must be added first.
  RunnableEntry entry(std::size_t job) const {
    return RunnableEntry{"/bin/sh",    std::nullopt,
                         std::nullopt, m_requests[job].spec,
                         job,          m_requests[job].output_format};
  }

  std::vector<std::string> log() const {
    std::ifstream in(m_dir / "log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  test_support::TempDir m_temp{"tallyforge-dispatch"};
  // Bound to m_temp's path, so it has to be declared after m_temp.
  const fs::path& m_dir = m_temp.path();
  std::atomic<bool> m_cancel{false};
  DispatchSettings m_settings;
  std::vector<ProcessJob> m_jobs;
  std::vector<domain::LaunchRequest> m_requests;
};

TEST_F(RunDispatchTest, ChainFallsThroughAndStopsAtTheSettlingCandidate) {
  domain::AttemptFacts missing{domain::find_harness("goose"), "goose",      {},
                               domain::OutputFormat::text,    std::nullopt, std::nullopt};
  std::vector<ChainEntry> entries;
  entries.emplace_back(domain::not_installed_result(missing));
  // Job indexes differ from chain positions here: codex is job 0 but entry 1, because the goose
  // entry is already a result and has no job.
  entries.emplace_back(entry(add_job("codex", "echo ran >> \"$LOG\"; echo answer")));
  entries.emplace_back(entry(add_job("qwen", "echo never >> \"$LOG\"")));
  const ChainOutcome chain = run_chain(std::move(entries), m_jobs, m_requests, m_settings);
  ASSERT_EQ(chain.results.size(), 2u);
  EXPECT_EQ(chain.results[1].status, Status::ok);
  ASSERT_TRUE(chain.summary);
  EXPECT_EQ(chain.summary->ran, "codex");
  ASSERT_EQ(chain.summary->fell_through.size(), 1u);
  EXPECT_EQ(chain.summary->fell_through[0].harness, "goose");
  EXPECT_EQ(chain.summary->fell_through[0].reason, domain::SkipReason::not_installed);
  EXPECT_EQ(log(), std::vector<std::string>{"ran"});
}

TEST_F(RunDispatchTest, WavesKeepJobOrderAndAWarmUpRunsAlone) {
  // The sleep leaves a gap in which start1 or start2 would be logged before end0 if the warm-up
  // did not run alone, as 8 jobs may run at once.
  add_job("goose", "echo start0 >> \"$LOG\"; sleep 0.2; echo end0 >> \"$LOG\"; echo zero");
  add_job("goose", "echo start1 >> \"$LOG\"; echo one");
  add_job("goose", "echo start2 >> \"$LOG\"; echo two");
  m_settings.max_parallel = 8;
  const std::vector<domain::JobOutcome> outcomes =
      run_waves(m_jobs, m_requests, candidate_waves(true, 3), m_settings).value();
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0].outcome.stdout_text, "zero\n");
  EXPECT_EQ(outcomes[1].outcome.stdout_text, "one\n");
  EXPECT_EQ(outcomes[2].outcome.stdout_text, "two\n");
  const std::vector<std::string> order = log();
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], "start0");
  EXPECT_EQ(order[1], "end0");
}

TEST_F(RunDispatchTest, ACancelledRunStartsNoFurtherJob) {
  add_job("goose", "echo started >> \"$LOG\"");
  add_job("goose", "echo started >> \"$LOG\"");
  m_cancel = true;
  const std::vector<domain::JobOutcome> outcomes =
      run_waves(m_jobs, m_requests, candidate_waves(false, 2), m_settings).value();
  for (const domain::JobOutcome& done : outcomes) {
    EXPECT_EQ(done.outcome.status, Status::cancelled);
    EXPECT_EQ(done.attempts, 0u);
  }
  EXPECT_TRUE(log().empty());
}

TEST_F(RunDispatchTest, ForkedBatchResumesTheWarmUpsSession) {
  add_job("claude-code", R"(echo '{"type":"result","result":"hi","session_id":"warm-1"}')");
  add_job("claude-code", "echo x");
  // Set so that the check below can see the fork clear it.
  m_requests[1].system = "system text";
  std::vector<domain::JobOutcome> outcomes =
      run_forked_batch(m_jobs, m_requests, m_settings).value();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(m_requests[1].resume_id, "warm-1");
  EXPECT_TRUE(m_requests[1].fork);
  EXPECT_EQ(m_requests[1].system, std::nullopt);
  // The job began as a plain sh command, so this flag shows that its argv was rebuilt from the
  // changed request.
  const std::vector<std::string>& argv = m_jobs[1].argv;
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--fork-session"), argv.end());
  EXPECT_EQ(m_requests[0].resume_id, std::nullopt);
}

}  // namespace
}  // namespace tallyforge::io
