// The temporary files of one run (long system texts handed to a harness by
// path), owned so that none outlives the run.
//
// TempFiles creates each file exclusively (O_CREAT|O_EXCL|O_NOFOLLOW, mode
// 0600) under $TMPDIR (default /tmp): a name that already exists, or a link
// planted at it, is never written through, and nobody but the user can read
// a prompt. Where the name is taken, the file gets a random variant of it
// instead (eight hex digits before the extension, four tries). Every file it
// created is removed when the owner ends, on every return path, errors
// included; a file that cannot be removed stays, silently.
//
// Failure: create returns the path it tried last and the system error (EEXIST
// when every name was taken); nothing is left behind by a failed create.
// Not thread-safe: one run owns one list.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/os_error.hpp"

namespace tallyforge::io {

// $TMPDIR when it is set and not empty, else "/tmp".
std::string temp_dir();

struct TempFileError {
  std::string path;
  support::OsError error;
};

class TempFiles {
 public:
  TempFiles() = default;
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;
  TempFiles(TempFiles&& other) noexcept;
  TempFiles& operator=(TempFiles&& other) noexcept;
  ~TempFiles();

  // Writes `contents` to a new file `name` (or a random variant of it) in
  // temp_dir() and returns its path; the path joins the list only when the
  // whole content was written.
  std::expected<std::string, TempFileError> create(std::string_view name,
                                                   std::string_view contents);

  // The files created so far, in creation order.
  const std::vector<std::string>& paths() const noexcept { return m_paths; }

  // Removes every listed file now, ignoring failures, and empties the list.
  void remove_all() noexcept;

 private:
  std::vector<std::string> m_paths;
};

}  // namespace tallyforge::io
