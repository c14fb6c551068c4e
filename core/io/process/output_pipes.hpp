// Output pipes: a child's stdout and stderr, read by the thread that owns the
// child and cut into lines stamped with their arrival instant.
//
// Offers OutputPipes, which holds the parent's ends of both pipes and, in
// poll_once, waits until either pipe (or one more descriptor, such as the
// child's pidfd) is readable or a deadline passes, then reads what is there.
//
// Leaves out everything about the process itself (core/io/child_process.hpp).
//
// A line is its bytes exactly as read, with the newline byte when it had one;
// the last bytes of a stream without a newline arrive as a last line. A read
// interrupted by a signal is retried; any other read error counts as the end
// of the stream, whose pipe is then closed.
//
// Thread-safety: one thread at a time.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/support/fs.hpp"

namespace tallyforge::io {

// A monotonic clock reading.
using Instant = std::chrono::steady_clock::time_point;

enum class OutputStream : std::uint8_t { out, err };

// The time from now until `deadline` for ppoll; zero once it passed.
timespec time_until(Instant deadline);

// One received line kept for timing: its arrival instant and bytes.
struct TimedLine {
  Instant at{};
  std::string bytes;
};

// What has been read of one output stream so far.
struct ChildStream {
  std::string collected;         // every line received, concatenated
  std::vector<TimedLine> lines;  // kept for stdout only
  bool ended = false;            // end of stream reached; never cleared
};

class OutputPipes {
 public:
  // Either end may be invalid: that stream counts as ended from the start.
  OutputPipes(support::Fd out, support::Fd err);

  // Waits until a pipe or `extra_fd` (ignored when negative) is readable, or
  // `deadline` passes (Instant::max() waits without limit), and reads every
  // readable pipe. Returns whether `extra_fd` was readable. With nothing to
  // watch it just waits for the deadline (returns at once for none).
  bool poll_once(Instant deadline, int extra_fd = -1);

  bool ended() const noexcept { return m_out.ended && m_err.ended; }
  const ChildStream& out() const noexcept { return m_out; }
  const ChildStream& err() const noexcept { return m_err; }
  ChildStream& out() noexcept { return m_out; }
  ChildStream& err() noexcept { return m_err; }

 private:
  struct Reader {
    support::Fd pipe;
    std::string pending;  // bytes after the last newline
  };

  void read_available(OutputStream stream);
  void end_stream(OutputStream stream);
  void keep_line(OutputStream stream, Instant at, std::string bytes);

  Reader m_out_reader;
  Reader m_err_reader;
  ChildStream m_out;
  ChildStream m_err;
};

}  // namespace tallyforge::io
