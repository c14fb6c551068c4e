#include "core/io/servers/socket_path.hpp"

#include <system_error>

namespace tallyforge::io {

std::filesystem::path resolve_symlink(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) return path;
  std::filesystem::path target = std::filesystem::read_symlink(path, error);
  if (error) return path;
  if (target.is_relative()) return path.parent_path() / target;
  return target;
}

}  // namespace tallyforge::io
