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
// Each line is stamped when its newline is read, with its own clock reading,
// so lines cut from one read carry non-decreasing instants. Lines longer than
// a read simply accumulate until their newline (or the end of the stream)
// arrives; scanning resumes where the previous read ended, so a long line
// costs linear time. One wake-up reads a bounded amount per pipe, so a child
// that writes without pause cannot starve the other pipe or the deadline.
#include "core/io/process/output_pipes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

// A non-blocking read with nothing to take fails with EAGAIN; Linux spells
// EWOULDBLOCK the same, so one comparison covers both.
static_assert(EAGAIN == EWOULDBLOCK);

namespace tallyforge::io {
namespace {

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

OutputPipes::OutputPipes(support::Fd out, support::Fd err) {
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
  std::array<char, k_read_size> buffer;
  for (int reads = 0; reads < k_reads_per_wakeup;) {
    const ssize_t got = ::read(reader.pipe.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    if (got <= 0) {
      end_stream(stream);
      return;
    }
    ++reads;
    const std::size_t scan_from = reader.pending.size();
    reader.pending.append(buffer.data(), static_cast<std::size_t>(got));
    std::size_t line_start = 0;
    for (std::size_t newline = reader.pending.find('\n', scan_from); newline != std::string::npos;
         newline = reader.pending.find('\n', line_start)) {
      keep_line(stream, now(), reader.pending.substr(line_start, newline + 1 - line_start));
      line_start = newline + 1;
    }
    reader.pending.erase(0, line_start);
  }
}

void OutputPipes::end_stream(OutputStream stream) {
  Reader& reader = stream == OutputStream::out ? m_out_reader : m_err_reader;
  static_cast<void>(reader.pipe.close());
  if (!reader.pending.empty()) keep_line(stream, now(), std::exchange(reader.pending, {}));
  (stream == OutputStream::out ? m_out : m_err).ended = true;
}

void OutputPipes::keep_line(OutputStream stream, Instant at, std::string bytes) {
  ChildStream& kept = stream == OutputStream::out ? m_out : m_err;
  kept.collected += bytes;
  if (stream == OutputStream::out) kept.lines.push_back({at, std::move(bytes)});
}

}  // namespace tallyforge::io
