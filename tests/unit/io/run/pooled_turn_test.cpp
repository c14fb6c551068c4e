/*
 * Checks turns that run on a pooled server instead of a process of their own, from the single
 * steps up to a whole turn. The first tests take the steps alone: how long to wait for readiness,
 * how a turn's outcome becomes an attempt, and which key decides whether two runs share a server.
 * The fixture tests then call run_turn_on_pooled_server with the state directory moved to a
 * temporary one, so that what the pool writes can be inspected. A refused turn must leave nothing
 * there, while a completed one leaves an entry directory, a record and a live process that the
 * test has to end.
 */
#include "core/io/run/pooled_turn.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "core/domain/servers/pool_key.hpp"
#include "core/io/servers/pooled_process.hpp"
#include "core/io/servers/server_pool.hpp"
#include "core/support/fs.hpp"
#include "tests/drivers/crush_stub.hpp"
#include "tests/unit/io/servers/loopback_server.hpp"
#include "tests/unit/temp_dir.hpp"

namespace tallyforge::io {
namespace {

using namespace std::chrono_literals;
using domain::Status;
using domain::servers::FingerprintPair;
using domain::servers::pool_fingerprint;
using servers::HttpTurnOutcome;

// Zero stands for no timeout and gives the full 90 s, so a plain minimum of the two values would
// be wrong: it would turn that row into no wait at all. Otherwise the shorter one counts: 120 s is
// cut to 90 s, 500 ms stays as it is.
TEST(PooledTurn, ReadinessWaitIsTheTimeoutOnlyWhenShorterThanTheLongestWait) {
  const struct {
    std::chrono::nanoseconds timeout;
    std::chrono::nanoseconds wait;
  } rows[] = {{10s, 10s}, {0s, 90s}, {120s, 90s}, {90s, 90s}, {500ms, 500ms}};
  for (const auto& row : rows) {
    EXPECT_EQ(control_server_ready_wait(row.timeout), row.wait) << row.timeout.count();
  }
}

// The error text passes through unchanged, and a timeout without a message stays without one. A
// turn that never started counts as a spawn error, which keeps it apart from one that started and
// failed.
TEST(PooledTurn, TurnOutcomeBecomesTheAttemptStatus) {
  const struct {
    HttpTurnOutcome outcome;
    Status status;
    std::optional<std::string> error;
  } rows[] = {
      {{HttpTurnOutcome::Kind::completed, std::nullopt}, Status::ok, std::nullopt},
      {{HttpTurnOutcome::Kind::timed_out, "timed out after 2s"},
       Status::timeout,
       "timed out after 2s"},
      {{HttpTurnOutcome::Kind::timed_out, std::nullopt}, Status::timeout, std::nullopt},
      {{HttpTurnOutcome::Kind::not_started, "no session"}, Status::spawn_error, "no session"},
      {{HttpTurnOutcome::Kind::failed, "prompt refused"}, Status::nonzero, "prompt refused"},
      {{HttpTurnOutcome::Kind::cancelled, "the turn was cancelled"},
       Status::cancelled,
       "the turn was cancelled"},
  };
  for (const auto& row : rows) {
    servers::HttpTurnResult turn;
    turn.outcome = row.outcome;
    turn.duration_ms = 42;
    turn.events_text = "{\"a\":1}\n{\"b\":2}";
    turn.started_at = "2026-01-01T00:00:00.000Z";
    turn.finished_at = "2026-01-01T00:00:00.042Z";
    const domain::ProcessOutcome attempt = http_turn_attempt(turn);
    SCOPED_TRACE(row.error.value_or("completed"));
    EXPECT_EQ(attempt.status, row.status);
    EXPECT_EQ(attempt.error, row.error);
    EXPECT_EQ(attempt.stdout_text, turn.events_text);
    EXPECT_EQ(attempt.stderr_text, "");
    // No process ends with the turn, so even a completed one has no exit code.
    EXPECT_FALSE(attempt.exit_code.has_value());
    EXPECT_EQ(attempt.duration_ms, 42u);
    EXPECT_EQ(attempt.started_at, turn.started_at);
    EXPECT_EQ(attempt.finished_at, turn.finished_at);
  }
}

// Two identities share a server exactly when this key is equal. It goes through
// server_fingerprint_pairs, so the tests cover the pairs and the hash together.
std::string pooled_key_of(const ServerIdentity& identity) {
  const domain::HarnessSpec& spec = *domain::find_harness("opencode");
  return pool_fingerprint(spec.id, server_fingerprint_pairs(spec, identity), {});
}

TEST(PooledTurn, PoolKeyNamesTheIdentityTheServerRunsUnder) {
  // No identity: the harness id alone, as every run of the harness shares.
  EXPECT_EQ(pooled_key_of({}), pool_fingerprint("opencode", {}, {}));

  // The first list sets variables, the second unsets them. Both merge into one list ordered by
  // name, which is why HOME_TOKEN, with no value, lands between ACCOUNT and REGION.
  const ServerIdentity work{{{"ACCOUNT", "work"}, {"REGION", "eu"}}, {"HOME_TOKEN"}};
  EXPECT_EQ(server_fingerprint_pairs(*domain::find_harness("opencode"), work),
            (std::vector<FingerprintPair>{
                {"ACCOUNT", "work"}, {"HOME_TOKEN", std::nullopt}, {"REGION", "eu"}}));
  EXPECT_EQ(pooled_key_of(work), pooled_key_of(work));

  // Each difference in what the server would see gives another server.
  const ServerIdentity others[] = {
      {},
      {{{"ACCOUNT", "home"}, {"REGION", "eu"}}, {"HOME_TOKEN"}},
      {{{"ACCOUNT", "work"}, {"REGION", "eu"}}, {}},
      {{{"ACCOUNT", "work"}, {"REGION", "eu"}, {"HOME_TOKEN", "t"}}, {}},
  };
  // The last two rows differ from work only in HOME_TOKEN: not mentioned in one, set to a value in
  // the other. Neither may share a key with an identity that unsets it.
  for (const ServerIdentity& other : others) EXPECT_NE(pooled_key_of(other), pooled_key_of(work));

  // A later value of a name wins, and an unset name ends with no value.
  const ServerIdentity overridden{{{"ACCOUNT", "first"}, {"ACCOUNT", "work"}}, {"ACCOUNT"}};
  // ACCOUNT goes from first to work and is then unset, so a single pair without a value remains,
  // not one pair per mention.
  EXPECT_EQ(server_fingerprint_pairs(*domain::find_harness("opencode"), overridden),
            (std::vector<FingerprintPair>{{"ACCOUNT", std::nullopt}}));
}

class PooledTurnServer : public ::testing::Test {
 protected:
  // Must happen before any pool call, since the pool's directory is found through this variable.
  // It is set for the whole process, and each test overwrites the value of the one before.
  void SetUp() override { ::setenv("XDG_STATE_HOME", m_dir.path().c_str(), 1); }

  std::filesystem::path servers() const { return m_dir.path() / "tallyforge" / "servers"; }

  test_support::TempDir m_dir{"tallyforge-pooled-turn"};
};

// Refusals that need no server leave the pool untouched and report the
// executable alone as the command line.
TEST_F(PooledTurnServer, RequestTheServerCannotTakeIsRefusedBeforeTheLease) {
  const struct {
    std::string_view harness;
    domain::PermissionMode mode;
    std::string error;
  } rows[] = {
      {"opencode", domain::PermissionMode::default_,
       "a controlled `opencode` turn names its model in every prompt it sends, and that route "
       "takes a provider and an id: `--model claude-haiku-4-5` names no provider. Use the "
       "fully-qualified `<provider>/<model>` form (e.g. `anthropic/claude-haiku-4-5`), the same "
       "id `opencode run --model` takes"},
      // Crush takes no model on its session, so only the mode is refused.
      {"crush", domain::PermissionMode::plan, "`crush` cannot express `--mode plan`"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.harness);
    const domain::HarnessSpec* spec = domain::find_harness(row.harness);
    auto live = control::new_live_turn(*spec->control, [](std::string_view) {});
    PooledCandidate candidate;
    candidate.spec = spec;
    candidate.executable = "/opt/bin/" + std::string(row.harness);
    candidate.bin = candidate.executable;
    // The same name without a provider is used in both rows: it is what gets opencode refused,
    // while crush gets past it and fails on the mode.
    candidate.model = "claude-haiku-4-5";
    const domain::HarnessResult result =
        run_turn_on_pooled_server(row.harness == "crush", *live, candidate,
                                  {.prompt = "hi", .working_dir = "/", .mode = row.mode});
    EXPECT_EQ(result.status, Status::spawn_error);
    EXPECT_EQ(result.error, row.error);
    EXPECT_EQ(result.command, std::vector<std::string>{candidate.executable});
    EXPECT_EQ(result.model, "claude-haiku-4-5");
    EXPECT_FALSE(result.session_id.has_value());
    // Both rows share one state directory, so this also shows that the earlier row left nothing
    // behind.
    EXPECT_FALSE(std::filesystem::exists(servers()));
  }
}

// A Crush server is reached on the unix socket in its pool entry. The
// executable here only stays alive, as the pool's record of the server;
// the stub answers at the socket path the launch names.
TEST_F(PooledTurnServer, CrushTurnRunsOnTheSocketOfItsPoolEntry) {
  // The test works out the entry path itself, so the key must match the one the turn computes. It
  // has no pairs because the candidate below is given no identity; adding one there would send the
  // turn to another entry, where no stub listens.
  const std::filesystem::path entry = servers() / pool_fingerprint("crush", {}, {});
  // The directory has to exist before the stub can bind its socket inside it.
  ASSERT_TRUE(make_pool_dirs(entry));
  const std::string socket = (entry / "server.sock").string();
  // Declared before the stub, whose handler holds a reference to it, so that it is destroyed after
  // the stub.
  test_support::CrushStub crush;
  test_support::LoopbackServer stub(
      [&crush](int fd, const std::string& request) { crush.answer(fd, request); }, socket);
  const std::string executable = (m_dir.path() / "crush").string();
  // The script ignores its arguments and opens no socket. With exec, sleep takes over the shell's
  // pid, so killing the recorded pid leaves no child behind.
  ASSERT_TRUE(support::replace_file(executable, "#!/bin/sh\nexec sleep 30\n", {.mode = 0700}));

  auto live = control::new_live_turn(domain::ControlMechanism::crush_http, [](std::string_view) {});
  PooledCandidate candidate;
  candidate.spec = domain::find_harness("crush");
  candidate.executable = executable;
  candidate.bin = executable;
  candidate.model = "claude-haiku-4-5";
  const domain::HarnessResult result = run_turn_on_pooled_server(
      true, *live, candidate,
      {.prompt = "p", .working_dir = "/w", .mode = domain::PermissionMode::bypass});

  // The pooled process outlives the turn, so its pid is read from the pool's record to end it
  // here. The kill comes before the wait, which could otherwise last until the sleep runs out.
  const auto record = support::read_file((entry / "server.json").string());
  ASSERT_TRUE(record);
  const auto pid = static_cast<pid_t>(nlohmann::json::parse(*record).at("pid").get<long>());
  ::kill(pid, SIGKILL);
  wait_spawned_server(pid);

  EXPECT_EQ(result.status, Status::ok) << result.error.value_or("");
  EXPECT_EQ(result.session_id, "ses-1");
  // Unlike a refused turn, this one reports the whole server command line, including the socket
  // path inside the entry.
  EXPECT_EQ(result.command,
            (std::vector<std::string>{executable, "server", "-H", "unix://" + socket}));
  EXPECT_EQ(result.model, "claude-haiku-4-5");
  // The server's events gave no answer, and the events are no answer either.
  EXPECT_FALSE(result.stdout_text.empty());
  EXPECT_EQ(result.text, std::nullopt) << result.text.value_or("");
  EXPECT_EQ(result.text_source, std::nullopt);
  struct stat info {};
  ASSERT_EQ(::stat(entry.c_str(), &info), 0);
  // The mask drops the file type but keeps the special bits, so the directory must be open to its
  // owner and have nothing else set.
  EXPECT_EQ(info.st_mode & 07777U, 0700U);
  // Bypass skips the permission prompts; the model never reaches the server.
  std::size_t skips = 0;
  // The result above still names the requested model, so only the requests themselves can show
  // that it was never sent. The skip is counted, not just looked for, because sending it twice
  // would also be wrong.
  for (const std::string& seen : stub.requests()) {
    EXPECT_EQ(seen.find("claude-haiku"), std::string::npos) << seen;
    if (seen.find("/permissions/skip") != std::string::npos) ++skips;
  }
  EXPECT_EQ(skips, 1u);
  EXPECT_EQ(live->turn_protocol_kind(), domain::ControlMechanism::crush_http);
}

}  // namespace
}  // namespace tallyforge::io
