// Why the owner's thread reads the pipes itself.
//
// A child that fills one pipe while we wait on the other would block forever
// if we read the streams in a fixed order, so every wait polls both pipes
// (and the child's pidfd) at once and reads whichever is ready. Reading on
// the thread that already waits for the child costs no extra threads and no
// hand-over between threads: a child's exit and the end of its output wake
// one thread once. Nothing here is bounded: backpressure would reach the
// child and slow the harness down, and the memory is the output itself,
// which the attempt keeps anyway.
//
// Why one buffer per stream and stamps per millisecond.
//
// A harness may print megabytes in short lines. Keeping each line as its own
// string (and its arrival as text) once cost about 80 times the output in
// memory for 2-byte lines, and copying lines from buffer to buffer showed up
// in profiles. So a read lands directly at the end of the stream's buffer
// (grown geometrically by std::string), the bytes are never copied again
// here, and the lines are only counted: their bytes are found again by
// cutting the buffer at its newlines. One clock reading per read stamps every
// line completed by that read, and a stamp is kept only when the millisecond
// changes. Scanning for newlines resumes where the previous read ended, so a
// long line costs linear time. One wake-up reads a bounded amount per pipe,
// so a child that writes without pause cannot starve the other pipe or the
// deadline.
#include "core/io/process/output_pipes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

// A non-blocking read with nothing to take fails with EAGAIN; Linux spells
// EWOULDBLOCK the same, so one comparison covers both.
static_assert(EAGAIN == EWOULDBLOCK);

namespace tallyforge::io {
namespace {

// Reads start small and grow with what a stream has brought, up to the
// largest size: most harnesses print a few lines, and a 64 KB buffer for
// each stream made a short run grow (then shrink) the heap twice, which cost
// more than the rest of reading its output.
constexpr std::size_t k_first_read_size = 4 * 1024;
constexpr std::size_t k_read_size = 64 * 1024;
constexpr int k_reads_per_wakeup = 16;

Instant now() { return std::chrono::steady_clock::now(); }

void make_nonblocking(const support::Fd& pipe) {
  if (!pipe.valid()) return;
  const int flags = ::fcntl(pipe.get(), F_GETFL);
  if (flags >= 0) ::fcntl(pipe.get(), F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

timespec time_until(Instant deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now());
  if (left.count() <= 0) return {0, 0};
  return {static_cast<time_t>(left.count() / 1'000'000'000),
          static_cast<long>(left.count() % 1'000'000'000)};
}

OutputPipes::OutputPipes(support::Fd out, support::Fd err, Instant stamp_origin)
    : m_origin(stamp_origin) {
  m_out_reader.pipe = std::move(out);
  m_err_reader.pipe = std::move(err);
  m_out.ended = !m_out_reader.pipe.valid();
  m_err.ended = !m_err_reader.pipe.valid();
  make_nonblocking(m_out_reader.pipe);
  make_nonblocking(m_err_reader.pipe);
}

bool OutputPipes::poll_once(Instant deadline, int extra_fd) {
  std::array<pollfd, 3> watched{};
  std::size_t count = 0;
  std::size_t out_slot = watched.size();
  std::size_t err_slot = watched.size();
  std::size_t extra_slot = watched.size();
  if (!m_out.ended) {
    out_slot = count;
    watched[count++] = {m_out_reader.pipe.get(), POLLIN, 0};
  }
  if (!m_err.ended) {
    err_slot = count;
    watched[count++] = {m_err_reader.pipe.get(), POLLIN, 0};
  }
  if (extra_fd >= 0) {
    extra_slot = count;
    watched[count++] = {extra_fd, POLLIN, 0};
  }
  const bool forever = deadline == Instant::max();
  // Nothing to watch and no end to the wait would never return.
  if (count == 0 && forever) return false;
  const timespec left = time_until(deadline);
  if (::ppoll(watched.data(), count, forever ? nullptr : &left, nullptr) <= 0) return false;
  if (out_slot < count && watched[out_slot].revents != 0) read_available(OutputStream::out);
  if (err_slot < count && watched[err_slot].revents != 0) read_available(OutputStream::err);
  return extra_slot < count && watched[extra_slot].revents != 0;
}

void OutputPipes::read_available(OutputStream stream) {
  Reader& reader = stream == OutputStream::out ? m_out_reader : m_err_reader;
  std::string& bytes = (stream == OutputStream::out ? m_out : m_err).bytes;
  for (int reads = 0; reads < k_reads_per_wakeup;) {
    const std::size_t before = bytes.size();
    const std::size_t size = std::clamp(before, k_first_read_size, k_read_size);
    ssize_t got = 0;
    // Read straight into the buffer's tail; only what arrived is kept.
    bytes.resize_and_overwrite(before + size, [&](char* data, std::size_t) {
      got = ::read(reader.pipe.get(), data + before, size);
      return before + (got > 0 ? static_cast<std::size_t>(got) : 0);
    });
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    if (got <= 0) {
      end_stream(stream);
      return;
    }
    ++reads;
    if (stream == OutputStream::out) count_lines(reader.scanned, bytes.size(), false);
    reader.scanned = bytes.size();
  }
}

void OutputPipes::end_stream(OutputStream stream) {
  Reader& reader = stream == OutputStream::out ? m_out_reader : m_err_reader;
  static_cast<void>(reader.pipe.close());
  ChildStream& kept = stream == OutputStream::out ? m_out : m_err;
  // Bytes after the last newline are a last line of their own.
  if (stream == OutputStream::out && !kept.bytes.empty() && kept.bytes.back() != '\n') {
    count_lines(kept.bytes.size(), kept.bytes.size(), true);
  }
  kept.ended = true;
}

void OutputPipes::abandon_stdout(std::size_t bytes, std::size_t lines) {
  static_cast<void>(m_out_reader.pipe.close());
  m_out.ended = true;
  if (bytes < m_out.bytes.size()) m_out.bytes.resize(bytes);
  m_out_reader.scanned = m_out.bytes.size();
  m_out.lines = std::min(m_out.lines, lines);
  std::erase_if(m_out.stamps,
                [&](const domain::LineStamp& stamp) { return stamp.first_line >= m_out.lines; });
}

void OutputPipes::count_lines(std::size_t from, std::size_t to, bool last) {
  const char* data = m_out.bytes.data();
  std::size_t completed = last ? 1 : 0;
  completed += static_cast<std::size_t>(std::count(data + from, data + to, '\n'));
  if (completed == 0) return;
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now() - m_origin);
  const domain::UnixMillis offset =
      since.count() > 0 ? static_cast<domain::UnixMillis>(since.count()) : 0;
  if (m_out.stamps.empty() || m_out.stamps.back().offset_ms != offset) {
    m_out.stamps.push_back({m_out.lines, offset});
  }
  m_out.lines += completed;
}

}  // namespace tallyforge::io
