#include "app/commands/run.hpp"

namespace tallyforge::app {

domain::Result<int> run_command(const RunArgs&) {
  return std::unexpected(domain::CoreError::not_built("run"));
}

}  // namespace tallyforge::app
