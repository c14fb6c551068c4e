// Output pipes: a child's stdout and stderr, read by the thread that owns the
// child into one buffer per stream, with the arrival of stdout's lines.
//
// Offers OutputPipes, which holds the parent's ends of both pipes and, in
// poll_once, waits until either pipe (or one more descriptor, such as the
// child's pidfd) is readable or a deadline passes, then reads what is there.
//
// Leaves out everything about the process itself (core/io/child_process.hpp).
//
// Each stream's bytes are kept once, exactly as read, in one buffer that
// grows geometrically. A line is the bytes up to and with a newline; the last
// bytes of a stream without a newline arrive as a last line. Stdout's lines
// are counted and stamped with the whole milliseconds since the stamp origin
// at which each line's newline (or the stream's end) was read; lines sharing
// a millisecond share one stamp, so the stamps cost memory per millisecond of
// output, not per line. A read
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

#include "core/domain/interpret/stream_timing.hpp"
#include "core/support/fs.hpp"

namespace tallyforge::io {

// A monotonic clock reading.
using Instant = std::chrono::steady_clock::time_point;

enum class OutputStream : std::uint8_t { out, err };

// The time from now until `deadline` for ppoll; zero once it passed.
timespec time_until(Instant deadline);

// What has been read of one output stream so far.
struct ChildStream {
  std::string bytes;   // everything received, in order
  bool ended = false;  // end of stream reached; never cleared
  // Stdout only: the lines completed so far (the last unterminated bytes
  // count once the stream ended), and when they arrived.
  std::size_t lines = 0;
  std::vector<domain::LineStamp> stamps;
};

class OutputPipes {
 public:
  // Either end may be invalid: that stream counts as ended from the start.
  // Stdout's lines are stamped in milliseconds since `stamp_origin`.
  OutputPipes(support::Fd out, support::Fd err, Instant stamp_origin);

  // Waits until a pipe or `extra_fd` (ignored when negative) is readable, or
  // `deadline` passes (Instant::max() waits without limit), and reads every
  // readable pipe. Returns whether `extra_fd` was readable. With nothing to
  // watch it just waits for the deadline (returns at once for none).
  bool poll_once(Instant deadline, int extra_fd = -1);

  bool ended() const noexcept { return m_out.ended && m_err.ended; }
  // Ends stdout where it stands: its pipe closed, its bytes cut to the first
  // `bytes` and its lines to the first `lines` (which those bytes end).
  void abandon_stdout(std::size_t bytes, std::size_t lines);
  const ChildStream& out() const noexcept { return m_out; }
  const ChildStream& err() const noexcept { return m_err; }
  ChildStream& out() noexcept { return m_out; }
  ChildStream& err() noexcept { return m_err; }

 private:
  struct Reader {
    support::Fd pipe;
    std::size_t scanned = 0;  // bytes already searched for newlines
  };

  void read_available(OutputStream stream);
  void end_stream(OutputStream stream);
  void count_lines(std::size_t from, std::size_t to, bool last);

  Instant m_origin;
  Reader m_out_reader;
  Reader m_err_reader;
  ChildStream m_out;
  ChildStream m_err;
};

}  // namespace tallyforge::io
