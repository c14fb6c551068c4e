#include "app/commands/init.hpp"

namespace tallyforge::app {

domain::Result<int> init_command(const InitArgs&) {
  return std::unexpected(domain::CoreError::not_built("init"));
}

}  // namespace tallyforge::app
