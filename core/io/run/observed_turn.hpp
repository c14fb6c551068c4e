// Observed turns: a harness attempt whose standard output is read line by
// line while it runs, for a streamed run (`--stream`) and for a controlled
// one (`run --control`).
//
// run_observed_turn starts the job like a plain attempt (harness_attempt.hpp)
// and hands every complete stdout line, as it arrives, to a LineObserver.
// The turn ends when the process ends, at the deadline, on cancellation, or
// when the observer asks to stop (the child is then stopped with its group).
// The outcome is the same ProcessOutcome a plain attempt gives.
//
// TurnObserver is the observer of a streamed run: each line that is one JSON
// value, read as the after-run interpretation reads an output line
// (parse_output_value), goes through the tool-call parser, and every event
// it completes goes to the run's EventSink with the harness's name. A sink that answers stop
// ends the turn at once; the events after it on the same line are dropped.
//
// With a LiveHistory, each event is also appended to the run's history
// session as an event line (with its index entry) before it goes to the
// sink, and its index joins `written` so the run's record does not write it
// again; a failed append is a warning and the turn goes on.
//
// A controlled turn (ControlledTurn) hands the child's standard input,
// always a pipe, to the run's LiveTurn, so an interrupt from the control
// socket can write to the harness too, and writes the turn's opening frames
// (one warning on standard error when they cannot be written; the turn goes
// on). Each line then goes first to the turn's protocol: when the protocol
// says the turn is over, the turn is detached (the harness's standard input
// closes); a JSON-RPC dialogue harness stays up after its turn, so it is
// stopped at once with status ok and no exit code, while a stream-JSON
// harness is left to exit by itself. The line still reaches the observer.
//
// Never fails: every failure is a status of the outcome. Runs on the calling
// thread; the sink is called from it, one event at a time.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/domain/interpret/action_event.hpp"
#include "core/domain/interpret/tool_call_parser.hpp"
#include "core/io/control/live_turn.hpp"
#include "core/io/history/history_store.hpp"
#include "core/io/run/harness_attempt.hpp"

namespace tallyforge::io {

// Where the events of a live turn go while it runs. The `run` command's sink
// prints them.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // True asks the run to stop observing the turn.
  virtual bool on_event(std::string_view harness, const domain::ActionEvent& event) = 0;
};

class LineObserver {
 public:
  virtual ~LineObserver() = default;
  // One complete stdout line, decoded and without its line end; true stops
  // the turn.
  virtual bool observe(std::string_view line) = 0;
};

// The history target of one live turn.
struct LiveHistory {
  HistorySession* session = nullptr;  // none: no history
  domain::HistoryId id;
  std::string selector;
  std::set<std::uint64_t>* written = nullptr;
};

class TurnObserver final : public LineObserver {
 public:
  TurnObserver(std::string harness, EventSink* sink, LiveHistory history = {})
      : m_harness(std::move(harness)), m_sink(sink), m_history(std::move(history)) {}
  bool observe(std::string_view line) override;

 private:
  void record(const domain::ActionEvent& event);

  domain::ToolCallParser m_parser;
  std::string m_harness;
  EventSink* m_sink;
  LiveHistory m_history;
};

// An observer that ignores every line (the protocol alone drives the turn).
class IgnoringObserver final : public LineObserver {
 public:
  bool observe(std::string_view /*line*/) override { return false; }
};

// What makes a turn controlled: the text its opening frames carry and the
// run's shared live turn, which the caller has begun for this turn.
struct ControlledTurn {
  std::string prompt;
  control::LiveTurn* live = nullptr;  // never null
};

// `turn` null: a plain observed turn.
domain::ProcessOutcome run_observed_turn(const ProcessJob& job, const AttemptControls& controls,
                                         LineObserver& observer,
                                         const ControlledTurn* turn = nullptr);

}  // namespace tallyforge::io
