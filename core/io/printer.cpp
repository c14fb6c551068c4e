// Standard output is written with write(2) on descriptor 1 rather than through
// std::cout: the stream would hide the error number of a failed write (EPIPE
// from a closed pipe must reach the user as "Broken pipe (os error 32)"), and
// a document goes out in as few system calls as the kernel allows. Anything
// still sitting in the C stdio buffer is flushed first, so output of code
// that did use stdio keeps its order.
#include "core/io/printer.hpp"

#include <optional>
#include <string>

#include <cerrno>
#include <cstdio>

#include <unistd.h>

#include "core/support/fs.hpp"
#include "core/support/json/json_write.hpp"

namespace tallyforge::io {

namespace {

// A streamed document, and what a StdoutChunks gathers, goes out in pieces of
// about this size: large enough that the write calls cost nothing beside the
// writing, small enough to stay out of the program's peak memory.
constexpr std::size_t k_stream_chunk = 256 * 1024;

PrintError stdout_error(int error_number) {
  return PrintError{
      PrintError::Kind::stdout_write, {}, domain::SystemError::from_errno(error_number)};
}

// All of `bytes` to descriptor 1; the caller holds the lock.
std::expected<void, PrintError> write_all_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(stdout_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// The writer's chunks to standard output; after a failed write the rest of
// the document is dropped and the failure kept for the caller.
class StdoutDrain final : public support::JsonDrain {
 public:
  void take(std::string_view text) override {
    if (!m_failure) {
      if (auto written = write_all_stdout(text); !written) m_failure = written.error();
    }
  }

  const std::optional<PrintError>& failure() const noexcept { return m_failure; }

 private:
  std::optional<PrintError> m_failure;
};

std::expected<void, PrintError> stream_report(const domain::ReportForms& report,
                                              domain::EmitFormat format) {
  std::lock_guard lock(stdout_mutex());
  if (std::fflush(stdout) != 0) return std::unexpected(stdout_error(errno));
  // Most reports are a few kilobytes: the buffer starts at a page and grows
  // to a chunk and a value at most, so a short run does not map (and unmap)
  // half a megabyte it never fills.
  std::string buffer;
  buffer.reserve(4096);
  StdoutDrain drain;
  support::JsonWriter writer(buffer, format == domain::EmitFormat::pretty_json
                                         ? support::JsonLayout::pretty
                                         : support::JsonLayout::compact);
  writer.stream_to(drain, k_stream_chunk);
  report.write_json(writer);
  if (auto done = writer.finish(); !done) {
    return std::unexpected(PrintError{PrintError::Kind::json_output, std::move(done).error(), {}});
  }
  buffer.push_back('\n');
  drain.take(buffer);
  if (drain.failure()) return std::unexpected(*drain.failure());
  return {};
}

}  // namespace

std::recursive_mutex& stdout_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

void write_warning(std::string_view text) {
  std::string line = "tallyforge: warning: ";
  line += text;
  line += '\n';
  (void)support::write_all(STDERR_FILENO, line);
}

std::expected<void, PrintError> write_stdout(std::string_view bytes) {
  std::lock_guard lock(stdout_mutex());
  if (std::fflush(stdout) != 0) return std::unexpected(stdout_error(errno));
  // The bytes go straight to the descriptor: nothing of ours is left to
  // flush.
  return write_all_stdout(bytes);
}

std::expected<void, PrintError> StdoutChunks::pass_on() {
  if (m_text.size() < k_stream_chunk) return {};
  return finish();
}

std::expected<void, PrintError> StdoutChunks::finish() {
  std::expected<void, PrintError> written = write_stdout(m_text);
  m_text.clear();
  return written;
}

std::expected<void, PrintError> print_report(const domain::ReportForms& report,
                                             domain::EmitFormat format) {
  if (report.stream_json && domain::is_json(format)) return stream_report(report, format);
  auto text = domain::render_report(report, format);
  if (!text) {
    return std::unexpected(PrintError{PrintError::Kind::json_output, std::move(text).error(), {}});
  }
  return write_stdout(*text);
}

domain::Result<void> print_document(const domain::ReportForms& report, domain::EmitFormat format) {
  if (auto printed = print_report(report, format); !printed) {
    return std::unexpected(printed.error().to_core_error());
  }
  return {};
}

}  // namespace tallyforge::io
