#include "app/commands/interrupt.hpp"

namespace tallyforge::app {

domain::Result<int> interrupt_command(const InterruptArgs&) {
  return std::unexpected(domain::CoreError::not_built("interrupt"));
}

}  // namespace tallyforge::app
