#include "core/io/starter_config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/domain/starter_config.hpp"
#include "core/io/config_discovery.hpp"
#include "core/support/fs.hpp"

namespace tallyforge::io {

namespace {

// Only a clear "no such file" counts as absent; any other answer (no
// permission on a directory on the way, say) is treated as existing, so an
// unknown file is never overwritten.
bool may_exist(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 || errno != ENOENT;
}

}  // namespace

domain::Result<std::string> write_starter_config(const std::optional<std::filesystem::path>& path,
                                                 bool force) {
  const std::filesystem::path target = path.value_or("tallyforge.toml");
  const std::string text = path_text(target);
  if (!force && may_exist(target)) {
    return std::unexpected(domain::CoreError::starter_config_exists(text));
  }
  auto fd = support::open_file(target.string(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) {
    return std::unexpected(domain::CoreError::starter_config_write(
        text, domain::SystemError::from_os_error(fd.error())));
  }
  if (auto written = support::write_all(fd->get(), domain::starter_config_text()); !written) {
    return std::unexpected(domain::CoreError::starter_config_write(
        text, domain::SystemError::from_os_error(written.error())));
  }
  if (auto closed = fd->close(); !closed) {
    return std::unexpected(domain::CoreError::starter_config_write(
        text, domain::SystemError::from_os_error(closed.error())));
  }
  return text;
}

}  // namespace tallyforge::io
