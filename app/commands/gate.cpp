#include "app/commands/gate.hpp"

#include "app/commands/hook_responder.hpp"
#include "core/domain/harness/harness_registry.hpp"
#include "core/domain/hooks/hook_verdicts.hpp"

namespace tallyforge::app {

domain::Result<int> gate_command(const GateArgs& args) {
  const domain::HarnessSpec* harness = domain::find_harness(args.harness);
  if (harness == nullptr) return std::unexpected(unknown_hook_harness(args.harness));
  if (!domain::supports_mock_deny(*harness)) {
    return std::unexpected(domain::CoreError::no_pre_tool_gate(harness->id));
  }
  // A gate never blocks a call because of its own fault: an unreadable event
  // lets the call proceed.
  auto event = read_hook_event();
  if (!event) return 0;
  const std::string& needle = args.deny_if_contains.value_or(std::string());
  if (!needle.empty() && event->find(needle) != std::string::npos) {
    write_verdict(domain::render_deny_verdict(harness->decision, args.reason));
  }
  return 0;
}

}  // namespace tallyforge::app
