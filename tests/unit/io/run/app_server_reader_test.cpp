/*
 * Feeds JSON messages one by one to the reader of a shared app server connection and checks which
 * lines it keeps, in what order and with what time stamps. Messages that arrive before the turn's
 * thread id is known are held up to a limit, then filtered by thread and replayed once the
 * thread/start answer names it. The fixture drives a real dialogue through its opening, so tests
 * start with one line already kept. Ends of a turn, awaited interrupt answers and loss of the
 * connection are covered as well.
 */
#include "core/io/run/app_server_reader.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/domain/servers/dialogue.hpp"

namespace tallyforge::io {
namespace {

using nlohmann::json;
using ReaderClock = AppServerTurnReader::Clock;

// The lines the dialogue wrote to the server.
class ReaderRecordingSink final : public control::TurnSink {
 public:
  // The list is shared because the sink itself is moved into the live turn; the test still sees
  // the writes through its own pointer.
  explicit ReaderRecordingSink(std::shared_ptr<std::vector<std::string>> writes)
      : m_writes(std::move(writes)) {}
  std::expected<void, control::TurnWriteError> write(std::string_view bytes) override {
    // Copies the bytes, since a view need not stay valid after the call.
    m_writes->emplace_back(bytes);
    return {};
  }
  std::expected<void, control::TurnWriteError> flush() override { return {}; }

 private:
  std::shared_ptr<std::vector<std::string>> m_writes;
};

// Keeps its own copy of each line it is shown, in order, so tests can compare what was observed
// with what the reader kept.
class ReaderRecordingObserver final : public LineObserver {
 public:
  bool observe(std::string_view line) override {
    seen.emplace_back(line);
    return false;
  }
  std::vector<std::string> seen;
};

// The number n has no other use than to make messages distinct, so a lost, repeated or reordered
// one shows up in the comparison.
json reader_status(const std::string& thread, int n) {
  return json{{"jsonrpc", "2.0"},
              {"method", "thread/status/changed"},
              {"params", {{"n", n}, {"status", {{"type", "idle"}}}, {"threadId", thread}}}};
}

json reader_turn_started(const std::string& thread) {
  return json{{"jsonrpc", "2.0"},
              {"method", "turn/started"},
              {"params", {{"threadId", thread}, {"turn", {{"id", "turn-7"}}}}}};
}

// The answer to thread/start (the dialogue's second request) naming the
// turn's thread.
json reader_thread_answer(const std::string& thread) {
  return json{{"id", 2}, {"jsonrpc", "2.0"}, {"result", {{"thread", {{"id", thread}}}}}};
}

// A Codex dialogue on a live turn, opened up to its thread/start request,
// whose messages go through the reader under test at chosen times.
struct ReaderTurn {
  std::shared_ptr<control::LiveTurn> live =
      control::new_live_turn(domain::ControlMechanism::codex_app_server, [](std::string_view) {});
  std::shared_ptr<control::InterruptAnswers> answers =
      std::make_shared<control::InterruptAnswers>();
  std::shared_ptr<std::vector<std::string>> writes = std::make_shared<std::vector<std::string>>();
  ReaderRecordingObserver observer;
  ReaderClock::time_point start = ReaderClock::now();
  // Built from live, observer and start, so it has to be declared after them: members are
  // initialised in declaration order.
  AppServerTurnReader reader{*live, observer, start};

  ReaderTurn() {
    domain::DialogueSetup setup;
    setup.prompt = "task";
    setup.cwd = "/w";
    auto dialogue =
        domain::new_dialogue(domain::ControlMechanism::codex_app_server, std::move(setup));
    // The order matters: the dialogue turn begins, then the writer is attached, and only then can
    // the opening frames be written through it.
    live->begin_dialogue_turn(std::move(*dialogue));
    live->attach_app_server_writer(std::make_unique<ReaderRecordingSink>(writes), answers,
                                   domain::AppServerRef{1, "k"}, {"codex", "app-server"});
    for (const std::string& line : live->opening_frames("task")) {
      EXPECT_TRUE(live->write_to_active_turn(line));
    }
    EXPECT_FALSE(feed(json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", json::object()}}, 1));
  }

  // Hands over a message as if it had arrived at_ms after start, so stamps are exact and do not
  // depend on real time. An empty result means the turn goes on.
  std::optional<AppServerEnding> feed(const json& message, int at_ms) {
    return reader.on_message(message.dump(), start + std::chrono::milliseconds(at_ms), *answers);
  }

  // Also checks that stamp i begins at line i, so here each kept line has a stamp of its own.
  std::vector<support::UnixMillis> offsets() const {
    std::vector<support::UnixMillis> found;
    for (std::size_t i = 0; i < reader.stamps().size(); ++i) {
      EXPECT_EQ(reader.stamps()[i].first_line, i);
      found.push_back(reader.stamps()[i].offset_ms);
    }
    return found;
  }
};

TEST(AppServerReader, EarlyMessagesOfTheOwnThreadAreReplayedOnceAfterTheRevealingLine) {
  ReaderTurn turn;
  ASSERT_FALSE(turn.feed(reader_status("thr-own", 0), 5));
  ASSERT_FALSE(turn.feed(reader_status("thr-other", 1), 6));
  ASSERT_FALSE(turn.feed(reader_turn_started("thr-own"), 7));
  ASSERT_FALSE(turn.feed(reader_status("thr-own", 2), 8));
  // The message of thr-other is held too: until the thread is known, the reader cannot tell which
  // ones belong to the turn.
  EXPECT_EQ(turn.reader.early_held(), 4u);
  EXPECT_EQ(turn.reader.lines().size(), 1u);  // only the initialize answer

  // Names the thread and so triggers the replay: the answer is kept first, then the three held
  // messages of thr-own, while the one of thr-other is dropped.
  ASSERT_FALSE(turn.feed(reader_thread_answer("thr-own"), 20));
  // A message of another thread once the thread is known goes nowhere; one
  // of the own thread is kept as it comes.
  ASSERT_FALSE(turn.feed(reader_status("thr-other", 3), 30));
  ASSERT_FALSE(turn.feed(reader_status("thr-own", 4), 31));

  const std::vector<std::string> expected = {
      json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", json::object()}}.dump(),
      reader_thread_answer("thr-own").dump(),
      reader_status("thr-own", 0).dump(),
      reader_turn_started("thr-own").dump(),
      reader_status("thr-own", 2).dump(),
      reader_status("thr-own", 4).dump(),
  };
  EXPECT_EQ(turn.reader.lines(), expected);
  EXPECT_EQ(turn.observer.seen, expected);
  // The held messages are gone after the replay, so they cannot be replayed a second time.
  EXPECT_EQ(turn.reader.early_held(), 0u);
  // The replayed lines arrived before the answer that revealed their thread
  // but follow it: they take its stamp, so time never runs backwards.
  EXPECT_EQ(turn.offsets(), (std::vector<support::UnixMillis>{1, 20, 20, 20, 20, 31}));
  // The replayed turn/started reached the dialogue: the turn's ids are known.
  EXPECT_EQ(turn.live->running_turn_ids(),
            (std::pair<std::string, std::string>("thr-own", "turn-7")));
}

TEST(AppServerReader, AtMostTheEarlyLimitIsHeldAndReplayed) {
  ReaderTurn turn;
  // Three more than fit, so the messages numbered from the limit up to limit + 2 find no room.
  const int sent = static_cast<int>(k_app_server_early_limit) + 3;
  for (int n = 0; n < sent; ++n) ASSERT_FALSE(turn.feed(reader_status("thr-own", n), 5));
  EXPECT_EQ(turn.reader.early_held(), k_app_server_early_limit);

  ASSERT_FALSE(turn.feed(reader_thread_answer("thr-own"), 6));
  // The two extra lines are the initialize answer and the thread answer, so the first replayed
  // message is at index 2.
  ASSERT_EQ(turn.reader.lines().size(), 2 + k_app_server_early_limit);
  // The first ones are kept, the ones past the limit dropped.
  EXPECT_EQ(turn.reader.lines()[2], reader_status("thr-own", 0).dump());
  // Numbering starts at 0, so the last message held has the number limit - 1.
  EXPECT_EQ(turn.reader.lines().back(),
            reader_status("thr-own", static_cast<int>(k_app_server_early_limit) - 1).dump());
}

TEST(AppServerReader, ReplayStopsAtTheFirstEnd) {
  ReaderTurn turn;
  const json completed = {{"jsonrpc", "2.0"},
                          {"method", "turn/completed"},
                          {"params", {{"threadId", "thr-own"}, {"turn", {{"id", "turn-7"}}}}}};
  ASSERT_FALSE(turn.feed(reader_turn_started("thr-own"), 5));
  ASSERT_FALSE(turn.feed(completed, 6));
  ASSERT_FALSE(turn.feed(reader_status("thr-own", 0), 7));

  // The end comes from a held message but is returned by the call that triggered the replay.
  const std::optional<AppServerEnding> ended = turn.feed(reader_thread_answer("thr-own"), 8);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->end, AppServerTurnEnd::completed);
  EXPECT_EQ(turn.reader.lines().back(), completed.dump());
  // Initialize answer, thread answer, turn/started and turn/completed; the status held behind the
  // end is not replayed.
  EXPECT_EQ(turn.reader.lines().size(), 4u);
}

TEST(AppServerReader, AnAwaitedInterruptAnswerIsKeptButNeverReachesTheDialogue) {
  ReaderTurn turn;
  ASSERT_FALSE(turn.feed(reader_thread_answer("thr-own"), 5));
  const std::size_t written = turn.writes->size();  // up to turn/start
  // Registers the id as awaited before its answer arrives. The id is far from the dialogue's own
  // request ids, such as 1 and 2.
  turn.answers->expect(1099511627776);
  const json answer = {{"id", 1099511627776}, {"jsonrpc", "2.0"}, {"result", json::object()}};
  ASSERT_FALSE(turn.feed(answer, 6));
  EXPECT_EQ(turn.reader.lines().back(), answer.dump());
  // The answer is kept as a line but not shown to the observer.
  EXPECT_NE(turn.observer.seen.back(), answer.dump());
  // The deadline is already now, so this succeeds only if the reader has handed the answer over
  // during the feed.
  EXPECT_EQ(turn.answers->wait(1099511627776, ReaderClock::now()), answer);
  // An unchanged count shows that the dialogue sent nothing in response.
  EXPECT_EQ(turn.writes->size(), written);

  // Text that is not JSON is dropped without a trace.
  const std::size_t kept = turn.reader.lines().size();
  ASSERT_FALSE(turn.reader.on_message("{not json", ReaderClock::now(), *turn.answers));
  EXPECT_EQ(turn.reader.lines().size(), kept);
}

TEST(AppServerReader, ConnectionLossBeforeTheTurnRunsIsNotALostTurn) {
  ReaderTurn turn;
  // At this point the dialogue has asked for a thread but has no answer, so the loss counts as a
  // turn that never opened.
  AppServerEnding ended = lost_server_error(*turn.live, "gone");
  EXPECT_EQ(ended.end, AppServerTurnEnd::not_opened);
  EXPECT_EQ(ended.error,
            "the shared codex app-server connection ended before the turn opened (gone)");

  ASSERT_FALSE(turn.feed(reader_thread_answer("thr-own"), 5));
  // The thread answer alone is enough to change the verdict: no turn/started has been fed, yet the
  // turn now counts as running and the loss as a lost turn.
  ended = lost_server_error(*turn.live, "gone");
  EXPECT_EQ(ended.end, AppServerTurnEnd::lost);
  EXPECT_EQ(ended.error, "the shared codex app-server went away while the turn was running (gone)");
}

}  // namespace
}  // namespace tallyforge::io
