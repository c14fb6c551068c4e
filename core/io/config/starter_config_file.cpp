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

// A directory at the target (links followed) is named as such: neither
// waiting nor --force would ever let a file be written there.
bool names_directory(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

domain::CoreError directory_error(const std::filesystem::path& target, const std::string& text) {
  return domain::CoreError::starter_config_is_directory(text,
                                                        path_text(target / "tallyforge.toml"));
}

domain::Result<void> create_exclusively(const std::filesystem::path& target,
                                        const std::string& text) {
  auto fd = support::open_file(target.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!fd) {
    if (names_directory(target)) return std::unexpected(directory_error(target, text));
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

}  // namespace

domain::Result<std::string> write_starter_config(const std::optional<std::filesystem::path>& path,
                                                 bool force) {
  const std::filesystem::path target = path.value_or("tallyforge.toml");
  const std::string text = path_text(target);
  if (!force) {
    if (auto created = create_exclusively(target, text); !created) {
      return std::unexpected(std::move(created).error());
    }
    return text;
  }
  if (names_directory(target)) return std::unexpected(directory_error(target, text));
  if (auto replaced = support::replace_file(target.string(), domain::starter_config_text());
      !replaced) {
    if (replaced.error().code == EISDIR) return std::unexpected(directory_error(target, text));
    return std::unexpected(write_error(text, replaced.error()));
  }
  return text;
}

}  // namespace tallyforge::io
