#include "app/commands/list.hpp"

namespace tallyforge::app {

domain::Result<int> list_command(const ListArgs&) {
  return std::unexpected(domain::CoreError::not_built("list"));
}

}  // namespace tallyforge::app
