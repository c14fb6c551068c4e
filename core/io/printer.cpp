// Standard output is written with write(2) on descriptor 1 rather than through
// std::cout: the stream would hide the error number of a failed write (EPIPE
// from a closed pipe must reach the user as "Broken pipe (os error 32)"), and
// a document goes out in as few system calls as the kernel allows. Anything
// still sitting in the C stdio buffer is flushed first, so output of code
// that did use stdio keeps its order.
#include "core/io/printer.hpp"

#include <string>

#include <cerrno>
#include <cstdio>

#include <unistd.h>

#include "core/support/fs.hpp"

namespace tallyforge::io {

namespace {

PrintError stdout_error(int error_number) {
  return PrintError{
      PrintError::Kind::stdout_write, {}, domain::SystemError::from_errno(error_number)};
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
  while (!bytes.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(stdout_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  // The bytes went straight to the descriptor: nothing of ours is left to
  // flush.
  return {};
}

std::expected<void, PrintError> print_report(const domain::ReportForms& report,
                                             domain::EmitFormat format) {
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
