// The run engine's driver: `run` takes a run request from its options to a
// finished run report and an exit status.
//
// It resolves the settings and refuses every impossible request before
// anything starts (run_settings.hpp), opens the run's history
// (run_history.hpp), prepares the candidates
// (run_prepare.hpp), installs the interrupt handler, hands the candidates to
// exactly one dispatcher (run_dispatch.hpp: a streamed chain, the fallback
// chain, or the worker pool for parallel runs, batches, model fan-outs and
// dry runs, the loop of controlled turns, or the turns on pooled HTTP
// control servers, pooled_turn.hpp), and closes down: the control
// report, results stamped with their selectors, the
// `--output-dir` files, the exit rule, the report and, for a run that did
// not succeed, the summary line. Temporary files are removed on every
// return path.
//
// A controlled run (`--control --session NAME`) listens on its session's
// control socket from before the first turn until the turns are over; the
// report's control section names the socket and every interrupt it served.
//
// Leaves out printing (the `run` command does it).
//
// Failure: a CoreError when the run is refused or cannot be set up; then no
// harness ran. A harness that fails is a result, never an error. A closing
// step that fails after the harnesses ran (the output directory) does not
// throw the finished run away: the output carries the report and the error.
// Synchronous; returns after every process it started has ended.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "core/domain/errors.hpp"
#include "core/domain/report/run_report.hpp"
#include "core/domain/run/run_request.hpp"
#include "core/io/process/child_process.hpp"
#include "core/io/run/observed_turn.hpp"

namespace tallyforge::io {

struct RunContext {
  // The program version the report names; none names the core's version.
  std::optional<std::string> version;
  // The run-wide cancel flag; setting it stops the run like a first SIGINT.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // Receives the events of a streamed run; ignored for any other run.
  EventSink* event_sink = nullptr;
  bool install_signal_handler = false;
};

struct RunOutput {
  domain::RunReport report;
  // The standard-error line of a run that did not succeed.
  std::optional<std::string> summary;
  int exit_code = 0;
  // The run streamed its events live.
  bool streamed = false;
  // A closing step that failed after the run had finished.
  std::optional<domain::CoreError> closing_error;
};

domain::Result<RunOutput> run(const domain::RunRequest& request, const RunContext& context,
                              SpawnHooks* hooks = nullptr);

}  // namespace tallyforge::io
