#include "core/io/servers/socket_path.hpp"

#include <system_error>

namespace tallyforge::io {

namespace fs = std::filesystem;

fs::path resolve_symlink(const fs::path& path) {
  std::error_code error;
  if (!fs::is_symlink(fs::symlink_status(path, error))) return path;
  fs::path target = fs::read_symlink(path, error);
  if (error) return path;
  if (!target.is_relative()) return target;
  // The kernel walks a relative target from the link's own directory, each
  // ".." leaving the directory actually reached. The two texts joined would
  // keep every step of the way ("<entry>/sock/../../x.sock") and can pass
  // the 107 bytes a socket address holds although the target is short, so
  // the directories are resolved the kernel's way. The last name stays as
  // it is: only one level of links is resolved.
  const fs::path joined = path.parent_path() / target;
  const fs::path name = joined.filename();
  if (name.empty() || name == "." || name == "..") return joined;
  const fs::path dir = fs::weakly_canonical(joined.parent_path(), error);
  if (error) return joined;
  return dir / name;
}

}  // namespace tallyforge::io
