#include "core/io/run/run_directories.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/support/try.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;

// 0 when `path` is a directory that grants `access` to this process's
// effective ids, else the error number that says why not.
int directory_error(const fs::path& path, int access) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errno;
  if (!S_ISDIR(info.st_mode)) return ENOTDIR;
  if (::faccessat(AT_FDCWD, path.c_str(), access, AT_EACCESS) != 0) return errno;
  return 0;
}

}  // namespace

domain::Result<void> check_run_directories(const domain::RunRequest& request) {
  if (request.cwd) TRY(check_working_dir(*request.cwd));
  if (request.output_dir) TRY(check_output_dir(*request.output_dir));
  return {};
}

domain::Result<void> check_working_dir(const fs::path& dir) {
  if (const int error = directory_error(dir, X_OK); error != 0) {
    return std::unexpected(domain::CoreError::working_dir_unusable(
        dir.string(), domain::SystemError::from_errno(error)));
  }
  return {};
}

domain::Result<void> check_output_dir(const fs::path& dir) {
  // Walk up to the nearest part of the path that exists: the directory
  // itself, or the ancestor that creating it would write into.
  fs::path probe = dir;
  int error = directory_error(probe, W_OK | X_OK);
  while (error == ENOENT) {
    fs::path parent = probe.parent_path();
    if (parent == probe) break;
    probe = parent.empty() ? fs::path(".") : std::move(parent);
    error = directory_error(probe, W_OK | X_OK);
    if (probe == ".") break;
  }
  if (error != 0) {
    return std::unexpected(domain::CoreError::output_dir_unusable(
        dir.string(), domain::SystemError::from_errno(error)));
  }
  return {};
}

}  // namespace tallyforge::io
