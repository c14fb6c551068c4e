// Line pumps: the reader threads that turn a child's output pipes into
// complete lines stamped with their arrival instant.
//
// Offers OutputChannel, the unbounded mailbox that the two pumps of one child
// (stdout and stderr) send into and that the child's owner receives from, and
// start_line_pump, which starts a detached reader thread for one pipe.
//
// Leaves out everything about the process itself (core/io/child_process.hpp).
//
// A line is its bytes exactly as read, with the newline byte when it had one;
// the last bytes of a stream without a newline arrive as a last line. A read
// that is interrupted by a signal is retried; any other read error counts as
// the end of the stream. Failing to start a thread is a broken invariant and
// ends the process.
//
// Thread-safe: each pump is the only sender of its stream; one thread
// receives. Sending never waits for the receiver.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/support/fs.hpp"

namespace tallyforge::io {

// A monotonic clock reading.
using Instant = std::chrono::steady_clock::time_point;

enum class OutputStream : std::uint8_t { out, err };

// What a pump sends: a line with its arrival instant, or the end of its
// stream (`end` set, no bytes).
struct StreamMessage {
  bool end = false;
  Instant at{};
  std::string bytes;
};

struct ReceivedMessage {
  OutputStream stream = OutputStream::out;
  StreamMessage message;
};

// The mailbox of one child's two output streams. Both streams share one lock
// and one condition variable, so the receiver can wait for "a message on
// either stream" without polling them in turn.
class OutputChannel {
 public:
  // False once the receiver is gone: the pump then stops.
  bool send(OutputStream stream, StreamMessage message);

  // Waits until `stream` has a message or `deadline` passes.
  std::optional<StreamMessage> receive(OutputStream stream, Instant deadline);

  // Waits until one of the wanted streams has a message or `deadline` passes;
  // when both have one, the earlier arrival comes first.
  std::optional<ReceivedMessage> receive_either(bool want_out, bool want_err, Instant deadline);

  // The receiver is gone: further sends fail, queued messages are dropped.
  void close_receiver();

 private:
  std::deque<StreamMessage>& queue(OutputStream stream) {
    return stream == OutputStream::out ? m_out : m_err;
  }

  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<StreamMessage> m_out;
  std::deque<StreamMessage> m_err;
  bool m_receiver_gone = false;
};

// The body of a reader thread: reads `pipe` in 8192-byte chunks and sends
// each complete line as it is cut off, then any unterminated rest, then the
// end marker. The pipe is closed before the end marker is sent, so a
// receiver that saw the end of both streams knows the descriptors are gone.
// Stops early, closing the pipe, when the receiver is gone.
void pump_lines(support::Fd pipe, std::shared_ptr<OutputChannel> channel, OutputStream stream);

// Starts pump_lines on a detached thread.
void start_line_pump(support::Fd pipe, std::shared_ptr<OutputChannel> channel,
                     OutputStream stream);

}  // namespace tallyforge::io
