#include "core/io/state_dir.hpp"

#include <cstdlib>
#include <string_view>

namespace tallyforge::io {

std::optional<std::filesystem::path> state_home() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg != nullptr && std::string_view(xdg).starts_with('/')) return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".local" / "state";
  }
  return std::nullopt;
}

}  // namespace tallyforge::io
