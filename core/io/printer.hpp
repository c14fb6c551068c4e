// The report printer: the one way reports and stream lines reach standard
// output.
//
// Offers write_stdout (under the process-wide standard-output lock: first a
// flush of whatever C stdio still buffers for standard output, so output
// written through stdio earlier keeps its place, then all the bytes written
// straight to descriptor 1, which leaves nothing of them buffered),
// print_report (a report rendered whole in memory by render_report, then
// written with write_stdout; or, for a report whose JSON form streams, written
// to descriptor 1 a chunk at a time under the lock, so a large run report
// never sits whole in memory), StdoutChunks (output that the caller makes a
// piece at a time, written with write_stdout a chunk at a time), write_warning,
// and stdout_mutex for code that must hold the lock across several writes of
// its own.
//
// Leaves out the documents and their text views
// (core/domain/report/report_format.hpp and each report's own module).
//
// Failure: a PrintError, either the report's JSON writer failing (nothing is
// printed then, but for a streamed report, whose writer fails only when
// misused: the part written so far is out) or a failed flush of stdio or
// write of standard output (part of the output may be out; only interrupted
// writes are resumed; a streamed report stops writing at the first failure). Since the program
// ignores SIGPIPE, a closed pipe is such a write error (EPIPE). Callers turn the two kinds into the
// user-facing errors "failed to write JSON output: {error}" and "could not write to stdout:
// {error}".
//
// Thread-safe: every standard-output write happens under one reentrant lock,
// so whole documents and whole lines from different threads never
// interleave (a StdoutChunks' chunks are whole, its document is not; a
// StdoutChunks itself is a single-threaded object). Warnings take no lock:
// each is one write(2) of a whole line.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include "core/domain/errors.hpp"
#include "core/domain/report/report_format.hpp"
#include "core/support/json/json_error.hpp"

namespace tallyforge::io {

struct PrintError {
  enum class Kind : std::uint8_t {
    json_output,   // the report's JSON writer failed; `json` says why
    stdout_write,  // writing or flushing standard output failed; `system` says why
  };

  Kind kind = Kind::stdout_write;
  support::JsonError json;
  domain::SystemError system;

  // The program's error for this failure (`JsonOutput` or `StdoutWrite`).
  domain::CoreError to_core_error() const {
    return kind == Kind::json_output ? domain::CoreError::json_output(json.text())
                                     : domain::CoreError::stdout_write(system);
  }
};

// The process-wide standard-output lock. The same thread may take it again
// while holding it, so a caller holding it may still call write_stdout.
std::recursive_mutex& stdout_mutex();

// Under the lock: flushes stdio's standard-output buffer, then writes all of
// `bytes` to descriptor 1 (resuming short and interrupted writes).
std::expected<void, PrintError> write_stdout(std::string_view bytes);

// Writes "tallyforge: warning: {text}" and a newline on standard error,
// built whole and handed to one write(2), so warnings from different threads
// never interleave (a short write is continued). A failed
// write is ignored: nobody is left to tell.
void write_warning(std::string_view text);

// Output printed as it is made, for a document too large to hold whole (the
// show document of a large session): the caller appends to text(), and
// pass_on() writes what it holds with write_stdout once that is a chunk's
// worth, finish() whatever is left. Between chunks other output may come.
// What was passed on stays printed when the caller fails later; what it
// still holds is dropped with it, so a document that fails within its first
// chunk prints nothing.
class StdoutChunks {
 public:
  std::string& text() noexcept { return m_text; }
  std::expected<void, PrintError> pass_on();
  std::expected<void, PrintError> finish();

 private:
  std::string m_text;
};

// Prints one report in the chosen form: the text view as rendered, or the
// JSON document and one "\n". Nothing is printed when rendering fails, but
// for a report with stream_json (see above).
std::expected<void, PrintError> print_report(const domain::ReportForms& report,
                                             domain::EmitFormat format);

// print_report with its failure as the program's error, for commands that
// hand it straight to the dispatcher.
domain::Result<void> print_document(const domain::ReportForms& report, domain::EmitFormat format);

}  // namespace tallyforge::io
