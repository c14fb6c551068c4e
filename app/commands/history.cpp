#include "app/commands/history.hpp"

namespace tallyforge::app {

domain::Result<int> history_command(const HistoryArgs&) {
  return std::unexpected(domain::CoreError::not_built("history"));
}

}  // namespace tallyforge::app
