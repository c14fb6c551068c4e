#include "app/commands/detect.hpp"

namespace tallyforge::app {

domain::Result<int> detect_command(const DetectArgs&) {
  return std::unexpected(domain::CoreError::not_built("detect"));
}

}  // namespace tallyforge::app
