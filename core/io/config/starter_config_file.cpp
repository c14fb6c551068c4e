#include "core/io/config/starter_config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/domain/config/starter_config.hpp"
#include "core/io/config/config_discovery.hpp"
#include "core/support/fs.hpp"

namespace tallyforge::io {

namespace {

// The mode a new starter file is created with. A configuration file group or
// others may write is refused by every command that reads it, so the file
// `init` makes never gets their write bit, whatever the umask: under umask
// 002 (a user with a private group, or one shared with others) 0666 would
// give 0664. The umask still narrows it further.
constexpr mode_t k_starter_mode = 0644;

domain::CoreError write_error(const std::string& text, const support::OsError& error) {
  return domain::CoreError::starter_config_write(text, domain::SystemError::from_os_error(error));
}

// Why an exclusive create failed: something is there, or nobody can tell
// (no permission to search a directory on the way), or the write itself was
// refused with nothing in the way (a missing directory, a read-only one).
bool may_exist(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

domain::Result<void> create_exclusively(const std::filesystem::path& target,
                                        const std::string& text) {
  auto fd =
      support::open_file(target.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, k_starter_mode);
  if (!fd) {
    if (fd.error().code == EEXIST || may_exist(target)) {
      return std::unexpected(domain::CoreError::starter_config_exists(text));
    }
    return std::unexpected(write_error(text, fd.error()));
  }
  auto written = support::write_all(fd->get(), domain::starter_config_text());
  if (written) written = fd->close();
  if (!written) {
    // The file is ours alone (just created exclusively): take it away rather
    // than leave half a starter behind.
    ::unlink(target.c_str());
    return std::unexpected(write_error(text, written.error()));
  }
  return {};
}

// Truncates and writes the file where it is: its inode, mode and owner stay,
// and a link at the target is written through rather than replaced.
domain::Result<void> overwrite_in_place(const std::filesystem::path& target,
                                        const std::string& text) {
  auto fd = support::open_regular_file_for_writing(target.string(), k_starter_mode);
  if (!fd) return std::unexpected(write_error(text, fd.error()));
  std::expected<void, support::OsError> written;
  if (::ftruncate(fd->get(), 0) != 0)
    written = std::unexpected(support::OsError::from_errno("ftruncate"));
  if (written) written = support::write_all(fd->get(), domain::starter_config_text());
  if (written) written = fd->close();
  if (!written) return std::unexpected(write_error(text, written.error()));
  return {};
}

}  // namespace

domain::Result<std::string> write_starter_config(const std::optional<std::filesystem::path>& path,
                                                 bool force) {
  const std::filesystem::path target = path.value_or("tallyforge.toml");
  const std::string text = path_text(target);
  auto written = force ? overwrite_in_place(target, text) : create_exclusively(target, text);
  if (!written) return std::unexpected(std::move(written).error());
  return text;
}

}  // namespace tallyforge::io
