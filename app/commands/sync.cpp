#include "app/commands/sync.hpp"

namespace tallyforge::app {

domain::Result<int> sync_command(const SyncArgs&) {
  return std::unexpected(domain::CoreError::not_built("sync"));
}

}  // namespace tallyforge::app
