#include "app/commands/config.hpp"

namespace tallyforge::app {

domain::Result<int> config_command(const ConfigArgs&) {
  return std::unexpected(domain::CoreError::not_built("config"));
}

}  // namespace tallyforge::app
