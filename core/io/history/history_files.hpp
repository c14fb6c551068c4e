// The three ways the history store writes its files, each a discipline that
// lets many `run` processes append to one store at once while readers read:
//
// Both files are reached through their directory's descriptor and must be
// regular files of this user's with one link (store_access.hpp); one that
// is missing is created 0600.
//
// - SessionFile: a run's session file, opened once for a run's lines (or
//   one live event line). It holds a shared flock until it is closed:
//   appenders never block one another, while `history migrate` can take the
//   file exclusively and know no line is being added. Once the lock is
//   held, the descriptor is checked to still be the file at its name
//   (migration may have replaced it), and the name is opened again if not.
//   A last line left without its "\n" by a killed writer gets one first;
//   since a line another appender is still writing looks the same, that
//   check and repair happen under a brief exclusive lock.
//   Each line is written whole; its locator (offset and length, "\n"
//   included) comes from the position of that same descriptor.
// - append_segment_line: one index line to a dated segment, in one write(2)
//   on an O_APPEND descriptor, after a repairing "\n" when the segment's
//   last line was cut short (support::append_line_to, which holds an exclusive
//   flock for the check and the write so that a line still being written
//   is never mistaken for a torn one).
// - append_pointer_line: one line to a pointer file, in one write(2), the
//   file appended to as it is (no repair), its parent directories created.
//
// Failures are OsError values; their text() is what warnings show. Not
// thread-safe per SessionFile: the store serializes its own threads' appends
// to one session file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "core/domain/history/history_index.hpp"
#include "core/io/private_dir.hpp"
#include "core/support/fs.hpp"
#include "core/support/os_error.hpp"

namespace tallyforge::io {

using domain::LineLocator;

class SessionFile {
 public:
  // The file `name` of the project directory `dir`.
  static std::expected<SessionFile, support::OsError> open(const PrivateDir& dir,
                                                           std::string_view name);

  // Appends `line` (which holds no "\n") and a "\n".
  std::expected<LineLocator, support::OsError> write_line(std::string_view line);

 private:
  explicit SessionFile(support::Fd fd) : m_fd(std::move(fd)) {}
  support::Fd m_fd;
};

// Appends to the segment `name` of the store's `.index.d` directory.
std::expected<void, support::OsError> append_segment_line(const PrivateDir& index_dir,
                                                          std::string_view name,
                                                          std::string_view line);

std::expected<void, support::OsError> append_pointer_line(const std::filesystem::path& file,
                                                          std::string_view line);

}  // namespace tallyforge::io
