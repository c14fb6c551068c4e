/*
 * Walks the selected project directories and collects the display text of each session file,
 * either just to report them or while unlinking them. Both functions go through
 * select_project_dirs and then list_session_files, so a dry run matches a later removal only while
 * the store stays unchanged between the two calls.
 */
#include "core/io/history/history_clear.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/io/history/history_readers.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;
using domain::Result;

std::vector<std::string> sorted(std::vector<std::string> texts) {
  // std::string compares as unsigned bytes, so "Z" sorts before "a", and non-ASCII UTF-8 text
  // after both.
  std::stable_sort(texts.begin(), texts.end());
  return texts;
}

}  // namespace

Result<std::vector<std::string>> plan_clear(const fs::path& store,
                                            const std::optional<std::string>& project_slug) {
  Result<std::vector<fs::path>> dirs = select_project_dirs(store, project_slug);
  if (!dirs) return std::unexpected(std::move(dirs).error());
  std::vector<std::string> files;
  for (const fs::path& dir : *dirs) {
    Result<std::vector<fs::path>> sessions = list_session_files(dir);
    if (!sessions) return std::unexpected(std::move(sessions).error());
    for (const fs::path& file : *sessions) files.push_back(support::path_text(file));
  }
  return sorted(std::move(files));
}

Result<std::vector<std::string>> clear_sessions(const fs::path& store,
                                                const std::optional<std::string>& project_slug) {
  Result<std::vector<fs::path>> dirs = select_project_dirs(store, project_slug);
  if (!dirs) return std::unexpected(std::move(dirs).error());
  std::vector<std::string> removed;
  for (const fs::path& dir : *dirs) {
    // The listing is complete before the first unlink, so no directory is iterated while its
    // entries disappear.
    Result<std::vector<fs::path>> sessions = list_session_files(dir);
    if (!sessions) return std::unexpected(std::move(sessions).error());
    for (const fs::path& file : *sessions) {
      // A file that vanished since the listing fails here with ENOENT and ends the clear too.
      if (::unlink(file.c_str()) != 0) {
        return std::unexpected(io_error_at(file, domain::SystemError::from_errno(errno)));
      }
      removed.push_back(support::path_text(file));
    }
    // A session file a run created meanwhile keeps its directory; rmdir
    // itself keeps a directory that holds anything else.
    Result<std::vector<fs::path>> left = list_session_files(dir);
    if (!left) return std::unexpected(std::move(left).error());
    // The result is dropped because a directory that cannot be removed does not fail the clear. A
    // directory that held no session file from the start also gets here.
    if (left->empty()) static_cast<void>(::rmdir(dir.c_str()));
  }
  return sorted(std::move(removed));
}

}  // namespace tallyforge::io
