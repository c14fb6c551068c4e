// File descriptors and the two ways the program writes files that others
// read: whole-file atomic replacement and one-line appends.
//
// - Fd owns one descriptor (move-only, closed on destruction). Every
//   descriptor this module opens is close-on-exec from birth, so no child
//   process started by another thread can inherit it.
// - replace_file writes a temporary sibling (mkostemp), syncs it, renames it
//   over the target and syncs the directory: readers see the old file or the
//   new one, never a mix, and a failure at any step leaves the old file as it
//   was and removes the temporary file.
// - link_destination follows a chain of symbolic links to the path they
//   finally name, so a writer can replace that file and keep the links.
// - append_line adds one line with one write(2) on an O_APPEND descriptor, so
//   lines of concurrent appenders (threads or processes) never interleave;
//   a file whose last line lacks its newline gets one first.
// - write_once issues exactly one write(2) and fails on a partial one.
// - write_all / read_all loop over short transfers and EINTR.
// - open_regular_file / read_regular_file refuse what is not a regular file
//   (a directory, a FIFO, /dev/zero) before reading a byte of it, and
//   open_regular_file_for_writing before writing one.
// - read_input_file / read_input read what a user names as input
//   (configuration, schema, mock rules, prompts) and the harness files the
//   program rewrites or checks, within k_input_file_limit.
//
// Failures come back as OsError (errno plus the failing step). Functions are
// thread-safe; one Fd is not shared between threads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/support/os_error.hpp"

namespace tallyforge::support {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : m_fd(fd) {}
  Fd(Fd&& other) noexcept : m_fd(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const noexcept { return m_fd; }
  bool valid() const noexcept { return m_fd >= 0; }
  // Gives up ownership: the caller closes the returned descriptor.
  int release() noexcept;
  // Closes now and reports what close(2) says (the destructor cannot).
  std::expected<void, OsError> close();

 private:
  int m_fd = -1;
};

// What a file that is not a regular one is, as messages name it: "a
// directory", "a FIFO", "a character device", "a block device", "a socket",
// "a symbolic link" or "an unknown kind of file".
std::string_view file_kind(mode_t mode);

// open(2) with O_CLOEXEC added to `flags`; `mode` applies when creating.
std::expected<Fd, OsError> open_file(const std::string& path, int flags, mode_t mode = 0666);

// Writes every byte, continuing after short writes and EINTR. A write that
// accepts nothing fails with "failed to write whole buffer".
std::expected<void, OsError> write_all(int fd, std::string_view data);

// Reads until end of file, retrying EINTR.
std::expected<std::string, OsError> read_all(int fd);

// The whole content of the file at `path`.
std::expected<std::string, OsError> read_file(const std::string& path);

// Opens `path` for reading (links followed) and checks on the open
// descriptor that it is a regular file, so the answer cannot change between
// the check and the read. The open does not block: a FIFO is refused, not
// waited on. Anything else fails with no error number and the text "not a
// regular file ({kind})", {kind} being "a directory", "a FIFO", "a character
// device", "a block device", "a socket" or "an unknown kind of file".
std::expected<Fd, OsError> open_regular_file(const std::string& path);

// Opens `path` for writing, creating it with `mode` (before the umask) when
// it is missing, without truncating it. Links are followed, so a link is
// written through. Whatever is already there must be a regular file: a
// FIFO or a device is refused ("not a regular file ({kind})") before it is
// opened, a directory by open(2) itself (EISDIR), and the open descriptor is
// checked again, so a file swapped in meanwhile is refused as well.
std::expected<Fd, OsError> open_regular_file_for_writing(const std::string& path, mode_t mode);

// The whole content of the regular file at `path` (open_regular_file), with
// no cap: for the program's own files. What a user names, or a harness's
// file the program reads, goes through read_input_file.
std::expected<std::string, OsError> read_regular_file(const std::string& path);

// Input files a user names (configuration, schema, mock rules, prompts) and
// the harness files the program reads to rewrite or check (settings, hook
// files, Codex's config.toml) are read whole into memory, so past this size one is refused: far
// beyond any real one, it keeps a link to a huge sparse file or an endless device from growing
// memory until the program is killed.
inline constexpr std::size_t k_input_file_limit = std::size_t{64} << 20;

// Reads `fd` to its end, as read_all does, but refuses more than `limit`
// bytes with no error number and the text "larger than {limit}" ("64 MiB"):
// a regular file by its size before a byte is read, anything else once it
// has given more.
std::expected<std::string, OsError> read_input(int fd, std::size_t limit = k_input_file_limit);

enum class InputKind : std::uint8_t {
  regular_file,  // anything else refused as open_regular_file does
  any,           // a pipe too (`--prompt-file <(make-prompt)`), read as it comes
};

// The whole content of the input file at `path` (links followed), read with
// read_input.
std::expected<std::string, OsError> read_input_file(const std::string& path, InputKind kind);

// One write(2) for the whole buffer, retried only when interrupted before
// writing anything; a partial write is not completed but fails with
// "short write: {written} of {total} bytes".
std::expected<void, OsError> write_once(int fd, std::string_view bytes);

struct ReplaceOptions {
  // Permission bits of the new file before the umask, as open(2) takes them.
  mode_t mode = 0666;
  // true: `mode` is given exactly, the umask left out (an existing file's own
  // bits, which a rewrite must neither widen nor narrow).
  bool exact_mode = false;
  // fsync the new file before the rename and the directory after it, so the
  // replacement survives a crash. Off only for files that are cheap to lose.
  bool durable = true;
};

// Replaces the file at `path` with `contents` atomically (see above). The
// directory must exist.
std::expected<void, OsError> replace_file(const std::string& path, std::string_view contents,
                                          const ReplaceOptions& options = {});

// The path that `path` names once every symbolic link in the chain that
// starts at it is followed (a relative link read against its own
// directory): `path` itself when it is no link, the last link's target when
// that does not exist. Fails with ELOOP after 40 links, and with the error
// of lstat or readlink otherwise.
std::expected<std::string, OsError> link_destination(const std::string& path);

// Appends `line` and a newline to the file at `path`, creating it with
// `mode` (before the umask) when missing. `line` holds no newline of its own.
// When the file is not empty and does not end with a newline, one is written
// first, in the same write_once. Appenders take an exclusive flock on the
// file for the check and the write.
std::expected<void, OsError> append_line(const std::string& path, std::string_view line,
                                         mode_t mode = 0666);
// The same on a descriptor already open for reading and appending; it stays
// open.
std::expected<void, OsError> append_line_to(int fd, std::string_view line);

}  // namespace tallyforge::support
