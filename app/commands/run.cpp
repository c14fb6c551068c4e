// The `run` command: the options into a run request, the run engine with an
// event sink that prints a streamed run's events as they happen, then the
// report in the chosen form, the summary line and the engine's status.
#include "app/commands/run.hpp"

#include <unistd.h>

#include "app/cli/cli.hpp"
#include "app/cli/run_args.hpp"
#include "core/domain/report/event_line.hpp"
#include "core/domain/report/stream_line.hpp"
#include "core/io/printer.hpp"
#include "core/io/run/run_engine.hpp"
#include "core/support/fs.hpp"
#include "core/support/try.hpp"

namespace tallyforge::app {
namespace {

// Prints each event of a live turn as one line: compact JSON for a JSON
// run, the readable event line otherwise. A line that cannot be written asks
// the engine to stop observing the turn.
class StreamSink final : public io::EventSink {
 public:
  explicit StreamSink(bool json) : m_json(json) {}

  bool on_event(std::string_view, const domain::ActionEvent& event) override {
    std::string line;
    if (m_json) {
      auto serialized = domain::stream_event_line(event);
      if (!serialized) return true;
      line = std::move(*serialized);
    } else {
      std::optional<std::string> text = domain::render_event_line(event);
      if (!text) return false;
      line = std::move(*text);
    }
    line += '\n';
    if (!io::write_stdout(line)) return true;
    m_emitted = true;
    return false;
  }

  bool emitted() const noexcept { return m_emitted; }

 private:
  bool m_json;
  bool m_emitted = false;
};

domain::Result<void> print_output(const io::RunOutput& output, domain::EmitFormat format,
                                  const StreamSink& sink) {
  if (output.streamed && domain::is_json(format)) {
    // The stream's last line: one compact object, whatever the JSON layout.
    auto line = domain::stream_result_line(output.report);
    if (!line) return std::unexpected(domain::CoreError::json_output(line.error().text()));
    if (auto written = io::write_stdout(*line + "\n"); !written) {
      return std::unexpected(written.error().to_core_error());
    }
    return {};
  }
  if (output.streamed && sink.emitted()) {
    if (auto written = io::write_stdout("\n"); !written) {
      return std::unexpected(written.error().to_core_error());
    }
  }
  if (auto printed = io::print_report(domain::run_report_forms(output.report), format); !printed) {
    return std::unexpected(printed.error().to_core_error());
  }
  return {};
}

}  // namespace

domain::Result<int> run_command(const RunArgs& args) {
  const domain::RunRequest& request = args;
  StreamSink sink(domain::is_json(args.format));
  io::RunContext context;
  context.version = std::string(k_root_command.version);
  context.event_sink = &sink;
  context.install_signal_handler = true;

  TRY_ASSIGN(const io::RunOutput output, io::run(request, context));
  TRY(print_output(output, args.format, sink));
  if (output.summary) (void)support::write_all(STDERR_FILENO, *output.summary + "\n");
  if (output.closing_error) return std::unexpected(*output.closing_error);
  return output.exit_code;
}

}  // namespace tallyforge::app
