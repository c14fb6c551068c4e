#include "core/io/run/pooled_turn.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "core/domain/servers/pool_key.hpp"

namespace tallyforge::io {
namespace {

using namespace std::chrono_literals;
using domain::Status;
using domain::servers::FingerprintPair;
using domain::servers::pool_fingerprint;
using servers::HttpTurnOutcome;

TEST(PooledTurn, ReadinessWaitIsTheTimeoutOnlyWhenShorterThanTheLongestWait) {
  const struct {
    std::chrono::nanoseconds timeout;
    std::chrono::nanoseconds wait;
  } rows[] = {{10s, 10s}, {0s, 90s}, {120s, 90s}, {90s, 90s}, {500ms, 500ms}};
  for (const auto& row : rows) {
    EXPECT_EQ(control_server_ready_wait(row.timeout), row.wait) << row.timeout.count();
  }
}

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
    EXPECT_FALSE(attempt.exit_code.has_value());
    EXPECT_EQ(attempt.duration_ms, 42u);
    EXPECT_EQ(attempt.started_at, turn.started_at);
    EXPECT_EQ(attempt.finished_at, turn.finished_at);
  }
}

std::string pooled_key_of(const ServerIdentity& identity) {
  const domain::HarnessSpec& spec = *domain::find_harness("opencode");
  return pool_fingerprint(spec.id, server_fingerprint_pairs(spec, identity), {});
}

TEST(PooledTurn, PoolKeyNamesTheIdentityTheServerRunsUnder) {
  // No identity: the harness id alone, as every run of the harness shares.
  EXPECT_EQ(pooled_key_of({}), pool_fingerprint("opencode", {}, {}));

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
  for (const ServerIdentity& other : others) EXPECT_NE(pooled_key_of(other), pooled_key_of(work));

  // A later value of a name wins, and an unset name ends with no value.
  const ServerIdentity overridden{{{"ACCOUNT", "first"}, {"ACCOUNT", "work"}}, {"ACCOUNT"}};
  EXPECT_EQ(server_fingerprint_pairs(*domain::find_harness("opencode"), overridden),
            (std::vector<FingerprintPair>{{"ACCOUNT", std::nullopt}}));
}

class PooledTurnRefusal : public ::testing::Test {
 protected:
  void SetUp() override {
    m_state = std::filesystem::temp_directory_path() /
              ("tallyforge-pooled-turn-" + std::to_string(::getpid()));
    std::filesystem::create_directories(m_state);
    ::setenv("XDG_STATE_HOME", m_state.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(m_state); }

  std::filesystem::path m_state;
};

// Refusals that need no server leave the pool untouched and report the
// executable alone as the command line.
TEST_F(PooledTurnRefusal, RequestTheServerCannotTakeIsRefusedBeforeTheLease) {
  const struct {
    std::string_view harness;
    domain::PermissionMode mode;
    std::string error;
  } rows[] = {
      {"opencode", domain::PermissionMode::default_,
       "a controlled `opencode` turn names its model to the session it opens, and that route "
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
    candidate.model = "claude-haiku-4-5";
    const domain::HarnessResult result =
        run_turn_on_pooled_server(row.harness == "crush", *live, candidate,
                                  {.prompt = "hi", .working_dir = "/", .mode = row.mode});
    EXPECT_EQ(result.status, Status::spawn_error);
    EXPECT_EQ(result.error, row.error);
    EXPECT_EQ(result.command, std::vector<std::string>{candidate.executable});
    EXPECT_EQ(result.model, "claude-haiku-4-5");
    EXPECT_FALSE(result.session_id.has_value());
    EXPECT_FALSE(std::filesystem::exists(m_state / "tallyforge" / "servers"));
  }
}

}  // namespace
}  // namespace tallyforge::io
