#include "app/commands/gate.hpp"

namespace tallyforge::app {

domain::Result<int> gate_command(const GateArgs&) {
  return std::unexpected(domain::CoreError::not_built("gate"));
}

}  // namespace tallyforge::app
