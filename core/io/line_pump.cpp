// Why one thread per stream, and why the mailbox is unbounded.
//
// A child that fills one pipe while we wait on the other would block forever
// if we read the streams from one thread in a fixed order. A reader per
// stream, never waiting for anybody but the kernel, drains both pipes as fast
// as the child writes them; the consumer (the attempt's thread) picks lines
// up when it likes. The queue therefore has no bound: backpressure would
// reach the child and slow the harness down, which is exactly what we must
// not do. The memory it takes is the output itself, which the attempt keeps
// anyway.
//
// Each line is stamped when its newline arrives, with its own clock reading,
// so lines cut from one read carry non-decreasing instants and timing
// analysis sees when a line became complete, not when the read began. Lines
// longer than the read buffer simply accumulate until their newline (or the
// end of the stream) arrives; scanning resumes where the previous read ended,
// so a long line costs linear time.
//
// The pipe is closed before the end marker goes out. The owner of a child
// that has seen both ends can then count on the descriptors being gone,
// which keeps descriptor accounting exact without joining the threads.
#include "core/io/line_pump.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "core/support/assert.hpp"

namespace tallyforge::io {

namespace {

constexpr std::size_t k_read_buffer_size = 8192;

}  // namespace

bool OutputChannel::send(OutputStream stream, StreamMessage message) {
  {
    std::lock_guard lock(m_mutex);
    if (m_receiver_gone) return false;
    queue(stream).push_back(std::move(message));
  }
  m_ready.notify_all();
  return true;
}

std::optional<StreamMessage> OutputChannel::receive(OutputStream stream, Instant deadline) {
  std::unique_lock lock(m_mutex);
  auto& messages = queue(stream);
  if (!m_ready.wait_until(lock, deadline, [&] { return !messages.empty(); })) return std::nullopt;
  StreamMessage message = std::move(messages.front());
  messages.pop_front();
  return message;
}

std::optional<ReceivedMessage> OutputChannel::receive_either(bool want_out, bool want_err,
                                                             Instant deadline) {
  std::unique_lock lock(m_mutex);
  const auto out_ready = [&] { return want_out && !m_out.empty(); };
  const auto err_ready = [&] { return want_err && !m_err.empty(); };
  if (!m_ready.wait_until(lock, deadline, [&] { return out_ready() || err_ready(); })) {
    return std::nullopt;
  }
  const bool take_out = out_ready() && (!err_ready() || m_out.front().at <= m_err.front().at);
  const OutputStream stream = take_out ? OutputStream::out : OutputStream::err;
  auto& messages = queue(stream);
  ReceivedMessage received{stream, std::move(messages.front())};
  messages.pop_front();
  return received;
}

void OutputChannel::close_receiver() {
  std::lock_guard lock(m_mutex);
  m_receiver_gone = true;
  m_out.clear();
  m_err.clear();
}

void pump_lines(support::Fd pipe, std::shared_ptr<OutputChannel> channel, OutputStream stream) {
  std::string pending;
  char buffer[k_read_buffer_size];
  while (true) {
    const ssize_t got = ::read(pipe.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;

    std::size_t scan_from = pending.size();
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t line_start = 0;
    for (std::size_t newline = pending.find('\n', scan_from); newline != std::string::npos;
         newline = pending.find('\n', line_start)) {
      StreamMessage line{false, std::chrono::steady_clock::now(),
                         pending.substr(line_start, newline + 1 - line_start)};
      if (!channel->send(stream, std::move(line))) return;
      line_start = newline + 1;
    }
    pending.erase(0, line_start);
  }
  static_cast<void>(pipe.close());
  if (!pending.empty()) {
    if (!channel->send(stream, {false, std::chrono::steady_clock::now(), std::move(pending)})) {
      return;
    }
  }
  channel->send(stream, {true, std::chrono::steady_clock::now(), {}});
}

void start_line_pump(support::Fd pipe, std::shared_ptr<OutputChannel> channel,
                     OutputStream stream) {
  try {
    std::thread(pump_lines, std::move(pipe), std::move(channel), stream).detach();
  } catch (const std::system_error&) {
    TALLYFORGE_ASSERT(false, "could not start an output reader thread");
  }
}

}  // namespace tallyforge::io
