/*
 * Runs the usage probes against small shell scripts that play the harness program, which covers
 * starting it, sending the request, finding the answer in its output and building the outcome. The
 * scripts save their arguments, input, environment or run count in the temporary directory, and
 * the tests read those files after the probe has returned. The two driver tests at the end use no
 * scripts and check how jobs become entries, including jobs that fail.
 */
#include "core/io/usage/usage_probes.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/domain/usage/claude_usage.hpp"
#include "core/io/usage/usage_driver.hpp"
#include "tests/patience.hpp"
#include "tests/unit/temp_dir.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;
using domain::Availability;
using domain::UsageProbeKind;

constexpr std::string_view k_claude_ok =
    R"({"type":"control_response","response":{"subtype":"success","request_id":"tallyforge-usage-1","response":{"subscription_type":"max","rate_limits_available":true,"rate_limits":{"five_hour":{"utilization":12}}}}})";
// Claims success and available limits, yet `rate_limits` is null. Such an answer has no snapshot
// to read, so the probe asks again.
constexpr std::string_view k_claude_empty =
    R"({"type":"control_response","response":{"subtype":"success","request_id":"tallyforge-usage-1","response":{"subscription_type":"max","rate_limits_available":true,"rate_limits":null}}})";

// A file that cannot be opened reads as an empty string, so a script that never ran shows up as a
// failed comparison.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class UsageProbes : public ::testing::Test {
 protected:
  // A script may exit without reading its input. Writing to the closed pipe would then raise
  // SIGPIPE, which by default ends the whole test program; when ignored, the write just returns an
  // error.
  void SetUp() override { m_previous = std::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { std::signal(SIGPIPE, m_previous); }

  // An executable shell script in the test's directory.
  std::string script(const std::string& name, const std::string& body) const {
    const fs::path path = m_dir.write(name, "#!/bin/sh\n" + body);
    // Replaces the mode with 0700, because the script cannot be started without the execute bit.
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  domain::ProbeRequest request(UsageProbeKind kind, std::string executable,
                               std::chrono::nanoseconds timeout = test_support::patience()) const {
    domain::ProbeRequest r;
    r.kind = kind;
    r.executable = std::move(executable);
    r.timeout = timeout;
    return r;
  }

  // Checks the unknown state as well, so callers can go straight to comparing the text.
  static std::string message(const domain::ProbeOutcome& outcome) {
    EXPECT_EQ(outcome.availability.state, Availability::State::unknown);
    return outcome.availability.note.text;
  }

  test_support::TempDir m_dir{"tallyforge-usage-probe"};
  void (*m_previous)(int) = nullptr;
};

TEST_F(UsageProbes, ClaudeAnswersAfterOtherLines) {
  // `cat` returns at end of input, so the script answers only once the probe has closed its stdin.
  // The two lines before the answer, one not JSON and one of another type, must be passed over.
  // The sleep keeps the process running after it has answered.
  const std::string bin =
      script("claude", "printf '%s\\n' \"$@\" > " + (m_dir / "argv").string() + "\ncat > " +
                           (m_dir / "stdin").string() +
                           "\necho 'not json'\necho '{\"type\":\"system\"}'\necho '" +
                           std::string(k_claude_ok) + "'\nsleep 30\n");
  auto [outcome, selector] = probe_harness(request(UsageProbeKind::claude, bin));
  ASSERT_EQ(outcome.availability.state, Availability::State::available);
  EXPECT_EQ(outcome.availability.windows.at(0).id, "five_hour");
  EXPECT_EQ(selector, domain::IdentitySelector::ambient());
  // printf puts each argument on its own line, so the blank line after `--tools` is an empty
  // argument, not a missing one.
  EXPECT_EQ(read_file(m_dir / "argv"),
            "-p\n--input-format\nstream-json\n--output-format\nstream-json\n--verbose\n--tools\n\n"
            "--setting-sources\nuser\n");
  EXPECT_EQ(read_file(m_dir / "stdin"), domain::claude_usage_request_line());
}

TEST_F(UsageProbes, ClaudeAsksAgainAfterSnapshotLessAnswers) {
  // Each run adds a line to the count file, so `wc -l` gives the number of the current run. Runs
  // up to LIMIT answer without a snapshot and later ones answer in full.
  const std::string count = (m_dir / "count").string();
  const std::string bin =
      script("claude", "echo x >> " + count + "\nn=$(wc -l < " + count + ")\nif [ \"$n\" -le " +
                           "\"$LIMIT\" ]; then echo '" + std::string(k_claude_empty) +
                           "'; else echo '" + std::string(k_claude_ok) + "'; fi\n");
  // With a limit of 2, runs 1 and 2 lack the snapshot and run 3 has it, hence three lines in the
  // count file.
  setenv("LIMIT", "2", 1);
  auto [normal, s1] = probe_harness(request(UsageProbeKind::claude, bin));
  EXPECT_EQ(normal.availability.state, Availability::State::available);
  EXPECT_EQ(read_file(count), "x\nx\nx\n");

  // The count must start afresh, or the next probe's first run would be counted as the fourth.
  fs::remove(count);
  // A limit of 9 is out of reach: the probe gives up after its third answer without a snapshot.
  setenv("LIMIT", "9", 1);
  auto [three, s2] = probe_harness(request(UsageProbeKind::claude, bin));
  EXPECT_EQ(message(three), std::string(domain::k_claude_snapshot_missing_message) +
                                " (answered so 3 times in a row)");
  EXPECT_EQ(read_file(count), "x\nx\nx\n");

  fs::remove(count);
  // After the first answer, what is left of the 800 ms is too little for another attempt, so the
  // script runs once and the note gives the timeout as the reason.
  auto [once, s3] =
      probe_harness(request(UsageProbeKind::claude, bin, std::chrono::milliseconds(800)));
  EXPECT_EQ(message(once), std::string(domain::k_claude_snapshot_missing_message) +
                               " (answered so once; the timeout left no room to ask again)");
  EXPECT_EQ(read_file(count), "x\n");
  unsetenv("LIMIT");
}

TEST_F(UsageProbes, ClaudeLaterAttemptWithoutAnswer) {
  const std::string count = (m_dir / "count").string();
  // The first run answers without a snapshot and the second only writes to stderr. The note keeps
  // the finding of the first run and adds that the retry got no answer; the stderr text does not
  // replace it.
  const std::string bin =
      script("claude", "echo x >> " + count + "\nn=$(wc -l < " + count +
                           ")\nif [ \"$n\" -eq 1 ]; then echo '" + std::string(k_claude_empty) +
                           "'; else echo 'gone' >&2; fi\n");
  auto [outcome, selector] = probe_harness(request(UsageProbeKind::claude, bin));
  EXPECT_EQ(message(outcome), std::string(domain::k_claude_snapshot_missing_message) +
                                  " (answered so once; a further attempt produced no answer)");
}

TEST_F(UsageProbes, NoAnswerTexts) {
  const std::string silent = script("silent", "exit 0\n");
  EXPECT_EQ(message(probe_harness(request(UsageProbeKind::cursor, silent)).first),
            "cursor's `about --format json` exited without an answer: no output");
  // With output on both streams, the note quotes the stderr line, trimmed of its outer spaces, and
  // not the stdout line.
  const std::string chatty = script("chatty", "echo 'out first'\necho '  err line  ' >&2\n");
  EXPECT_EQ(message(probe_harness(request(UsageProbeKind::claude, chatty)).first),
            "claude-code's `get_usage` control request exited without an answer: err line");
  const std::string slow = script("slow", "sleep 30\n");
  EXPECT_EQ(
      message(probe_harness(request(UsageProbeKind::codex, slow, std::chrono::seconds(1))).first),
      "codex's `account/rateLimits/read` did not answer within 1s (raise --timeout if the "
      "harness is slow to start)");
  // A program that cannot be started is reported with the system's error text, unlike one that ran
  // and stayed silent.
  const std::string missing = (m_dir / "missing").string();
  EXPECT_EQ(message(probe_harness(request(UsageProbeKind::claude, missing)).first),
            "failed to spawn `" + missing + "`: No such file or directory (os error 2)");
}

TEST_F(UsageProbes, CodexSkipsOtherIdsAndReadsTheAnswer) {
  // Before the real answer come a reply to request 1, a notification without an id, and a reply
  // whose id is 2.0. The last must not pass for the integer 2, since its empty result holds no
  // limits. The closing `cat` keeps the process alive until its stdin is closed.
  const std::string bin =
      script("codex", "printf '%s\\n' \"$@\" > " + (m_dir / "argv").string() +
                          "\nread a; read b; read c\nprintf '%s\\n%s\\n' \"$a\" \"$c\" > " +
                          (m_dir / "stdin").string() +
                          "\necho '{\"id\":1,\"result\":{}}'\necho '{\"method\":\"note\"}'\n"
                          "echo '{\"id\":2.0,\"result\":{}}'\n"
                          "echo "
                          "'{\"id\":2,\"result\":{\"rateLimits\":{\"planType\":\"pro\",\"primary\":"
                          "{\"usedPercent\":7}}}}'\n"
                          "cat > /dev/null\n");
  domain::ProbeRequest r = request(UsageProbeKind::codex, bin);
  r.environment = {{"CODEX_HOME", "/codex/home"}};
  auto [outcome, selector] = probe_harness(r);
  ASSERT_EQ(outcome.availability.state, Availability::State::available);
  EXPECT_EQ(outcome.plan, "pro");
  // The selector is built from the variable in the request's environment.
  EXPECT_EQ(selector, domain::IdentitySelector::env_path("CODEX_HOME", "/codex/home"));
  EXPECT_EQ(
      read_file(m_dir / "argv"),
      "app-server\n--disable\nplugins\n--disable\napps\n-c\nanalytics.enabled=false\n--stdio\n");
  const std::vector<std::string> lines = domain::codex_usage_request_lines();
  // The script saved the first and third lines it read. The request lines carry their own newline,
  // so joining them matches the file.
  EXPECT_EQ(read_file(m_dir / "stdin"), lines[0] + lines[2]);
}

TEST_F(UsageProbes, CursorHangsAfterItsObjectAndLosesItsKey) {
  // `${CURSOR_API_KEY-unset}` prints `unset` only when the variable is absent; a blank value would
  // print nothing. The test therefore shows that the key is removed, not emptied. The blank line
  // before the object must not be taken for the answer.
  const std::string bin =
      script("cursor-agent", "echo \"key=${CURSOR_API_KEY-unset}\" > " + (m_dir / "env").string() +
                                 "\necho\necho '{\"subscriptionTier\":\"Pro\"}'\nsleep 30\n");
  // The object comes at once, the timeout a second later (more on a slower
  // machine): only the hang after the object is cut short.
  domain::ProbeRequest r =
      request(UsageProbeKind::cursor, bin, std::chrono::seconds(test_support::deadline_scale()));
  r.environment = {{"CURSOR_API_KEY", "secret"}};
  auto [outcome, selector] = probe_harness(r);
  // The object names a tier but no usage figures, so the plan is known while the headroom is not.
  EXPECT_EQ(outcome.availability.reason, domain::UnavailableReason::no_headroom_reader);
  EXPECT_EQ(outcome.plan, "Pro");
  EXPECT_EQ(read_file(m_dir / "env"), "key=unset\n");
}

TEST_F(UsageProbes, CopilotTokenOnlyOnCurlStdin) {
  // A fake curl first on the search path: it records its arguments and its
  // configuration and answers like curl with a status marker.
  script(
      "curl",
      "printf '%s\\n' \"$@\" > " + (m_dir / "argv").string() + "\ncat > " +
          (m_dir / "config").string() +
          "\nprintf '{\"copilot_plan\":\"ind\",\"quota_snapshots\":{\"chat\":{\"unlimited\":true}}}"
          "\\ntallyforge-http-status:200\\n'\n");
  const std::string old_path = std::getenv("PATH");
  // Putting the test's directory first makes `curl` resolve to the script.
  setenv("PATH", (m_dir.path().string() + ":" + old_path).c_str(), 1);
  domain::ProbeRequest r = request(UsageProbeKind::copilot, "copilot-not-used");
  // The base ends in a slash, and the URL checked below must not double it.
  r.environment = {{"GH_TOKEN", "sekrit-token"},
                   {"TALLYFORGE_COPILOT_API_BASE", "http://127.0.0.1:9/"}};
  auto [outcome, selector] = probe_harness(r);
  // Restored before the assertions, because a failing ASSERT leaves the test at once and later
  // tests would inherit the changed path.
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_EQ(outcome.availability.state, Availability::State::available);
  EXPECT_EQ(outcome.plan, "ind");
  // The selector names the variable that held the token, not its value.
  EXPECT_EQ(selector, domain::IdentitySelector::env_secret("GH_TOKEN"));
  // Command lines can be seen in process listings, so curl is told to read its configuration from
  // stdin, and the token travels there.
  EXPECT_EQ(read_file(m_dir / "argv"), "--config\n-\n");
  const std::string config = read_file(m_dir / "config");
  EXPECT_NE(config.find("Authorization: Bearer sekrit-token"), std::string::npos);
  EXPECT_NE(config.find("url = \"http://127.0.0.1:9/copilot_internal/user\""), std::string::npos);
}

TEST(UsageDriver, WorkerFailureKeepsEntryOrder) {
  std::vector<ProbeJob> jobs(3);
  jobs[0].harness_id = "opencode";
  jobs[1].harness_id = "codex";
  jobs[1].variant = "work";
  jobs[1].probe_kind = UsageProbeKind::codex;
  jobs[2].harness_id = "goose";
  std::vector<domain::IdentityEntry> out;
  run_probe_workers(jobs, out, [](ProbeJob job) -> domain::IdentityEntry {
    // The exception must stay inside the driver: job 1 still gets its entry at index 1, with its
    // harness and variant kept and a note in place of a result, and jobs 0 and 2 are unaffected.
    if (job.harness_id == "codex") throw std::runtime_error("boom");
    return domain::IdentityEntry{job.harness_id};
  });
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].harness, "opencode");
  EXPECT_EQ(out[1].harness, "codex");
  EXPECT_EQ(out[1].variant, "work");
  EXPECT_EQ(out[1].availability.note.text, "the probe stopped unexpectedly");
  EXPECT_EQ(out[1].reset_credits.reason, domain::UnknownReason::no_answer);
  EXPECT_EQ(out[2].harness, "goose");
}

TEST(UsageDriver, EntriesWithoutAProbe) {
  ProbeJob quota;
  quota.harness_id = "qwen";
  quota.probe_kind = UsageProbeKind::no_quota_reader;
  const domain::IdentityEntry qwen = probe_one(quota);
  EXPECT_EQ(qwen.availability.reason, domain::UnavailableReason::no_headroom_reader);
  ProbeJob missing;
  missing.harness_id = "codex";
  // The trailing newline comes back as a space in the note, which keeps the text on one line.
  missing.bin = "/opt/codex\n";
  missing.probe_kind = UsageProbeKind::codex;
  missing.identity_env = {{"CODEX_HOME", "/w"}};
  const domain::IdentityEntry codex = probe_one(missing);
  EXPECT_EQ(codex.availability.note.kind, domain::ProbeNote::Kind::binary_missing);
  EXPECT_EQ(codex.availability.note.text, "/opt/codex ");
  // The identity is worked out from the job's environment even though no program was found to run.
  EXPECT_EQ(codex.selector, domain::IdentitySelector::env_path("CODEX_HOME", "/w"));
  EXPECT_EQ(codex.reset_credits.reason, domain::UnknownReason::no_answer);
}

}  // namespace
}  // namespace tallyforge::io
