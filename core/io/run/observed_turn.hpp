// Observed turns: a harness attempt whose standard output is read line by
// line while it runs, for a streamed run (`--stream`).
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
// Leaves out controlled turns (a turn whose standard input is a protocol
// channel) and history event lines.
//
// Never fails: every failure is a status of the outcome. Runs on the calling
// thread; the sink is called from it, one event at a time.
#pragma once

#include <string>
#include <string_view>

#include "core/domain/interpret/action_event.hpp"
#include "core/domain/interpret/tool_call_parser.hpp"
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

class TurnObserver final : public LineObserver {
 public:
  TurnObserver(std::string harness, EventSink* sink)
      : m_harness(std::move(harness)), m_sink(sink) {}
  bool observe(std::string_view line) override;

 private:
  domain::ToolCallParser m_parser;
  std::string m_harness;
  EventSink* m_sink;
};

domain::ProcessOutcome run_observed_turn(const ProcessJob& job, const AttemptControls& controls,
                                         LineObserver& observer);

}  // namespace tallyforge::io
