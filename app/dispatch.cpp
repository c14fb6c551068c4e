#include "app/dispatch.hpp"

#include <unistd.h>

#include "app/commands/config.hpp"
#include "app/commands/detect.hpp"
#include "app/commands/gate.hpp"
#include "app/commands/history.hpp"
#include "app/commands/init.hpp"
#include "app/commands/interrupt.hpp"
#include "app/commands/list.hpp"
#include "app/commands/mock.hpp"
#include "app/commands/run.hpp"
#include "app/commands/sync.hpp"
#include "app/commands/usage.hpp"
#include "app/mock_harness/mock_harness.hpp"
#include "core/domain/report/terminal_safe.hpp"
#include "core/support/fs.hpp"

namespace tallyforge::app {
namespace {

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

int exit_status(const domain::Result<int>& result) {
  if (result) return *result;
  // An error often quotes what it refuses (an option, a configured value, a
  // line of a harness file), so it goes through the same control-character
  // filter as every text view before it reaches a terminal. One write, so
  // the line stays whole beside other writers of stderr. When stderr itself
  // is gone there is nobody left to tell; the status says it.
  (void)support::write_all(STDERR_FILENO,
                           "tallyforge: " + domain::terminal_safe(result.error().message()) + "\n");
  return 2;
}

}  // namespace

int dispatch_subcommand(Commands commands) {
  return std::visit(
      Overloaded{
          [](const std::unique_ptr<RunArgs>& args) { return exit_status(run_command(*args)); },
          [](const ListArgs& args) { return exit_status(list_command(args)); },
          [](const DetectArgs& args) { return exit_status(detect_command(args)); },
          [](const ConfigArgs& args) { return exit_status(config_command(args)); },
          [](const SyncArgs& args) { return exit_status(sync_command(args)); },
          [](const InitArgs& args) { return exit_status(init_command(args)); },
          [](const GateArgs& args) { return exit_status(gate_command(args)); },
          [](const MockArgs& args) { return exit_status(mock_hook_command(args)); },
          [](const MockHarnessArgs& args) -> int { mock_harness_main(args.argc, args.argv); },
          [](const HistoryArgs& args) { return exit_status(history_command(args)); },
          [](const UsageArgs& args) { return exit_status(usage_command(args)); },
          [](const InterruptArgs& args) { return exit_status(interrupt_command(args)); },
      },
      commands);
}

}  // namespace tallyforge::app
