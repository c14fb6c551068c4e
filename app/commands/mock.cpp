#include "app/commands/mock.hpp"

namespace tallyforge::app {

domain::Result<int> mock_hook_command(const MockArgs&) {
  return std::unexpected(domain::CoreError::not_built("mock"));
}

}  // namespace tallyforge::app
