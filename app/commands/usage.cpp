#include "app/commands/usage.hpp"

namespace tallyforge::app {

domain::Result<int> usage_command(const UsageArgs&) {
  return std::unexpected(domain::CoreError::not_built("usage"));
}

}  // namespace tallyforge::app
