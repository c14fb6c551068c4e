/*
 * Checks what reports look like on standard output and how failures to render or write them come
 * back as a PrintError. StdoutRedirect swaps descriptor 1, and capture_stdout builds on it to
 * collect output in a temporary file. The failure tests redirect to a pipe whose reader is closed
 * instead. The last tests cover the lock that keeps lines from several threads whole and the
 * messages PrintError turns into.
 */
#include "core/io/printer.hpp"

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tallyforge::io {
namespace {

// Points descriptor 1 at `fd` for the lifetime of the object, then restores
// it. gtest's own output goes to the real stdout again before any assertion
// message can be printed.
class StdoutRedirect {
 public:
  explicit StdoutRedirect(int fd) {
    // Text already buffered belongs to the old stdout, so it must leave before the descriptor
    // changes.
    std::fflush(stdout);
    m_saved = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
  }
  ~StdoutRedirect() { restore(); }
  // May run more than once: after the first call m_saved is -1 and later calls, the destructor's
  // included, return at once.
  void restore() {
    if (m_saved < 0) return;
    // Flushed while descriptor 1 still points at the redirect target, or buffered output would end
    // up on the real stdout.
    std::fflush(stdout);
    ::dup2(m_saved, STDOUT_FILENO);
    ::close(m_saved);
    m_saved = -1;
  }

 private:
  int m_saved = -1;
};

// Runs `body` with standard output captured in a temporary file and returns
// what it wrote.
template <class Body>
std::string capture_stdout(Body body) {
  std::FILE* file = std::tmpfile();
  {
    // The inner block ends the redirect, and so flushes stdout, before the file is read back.
    StdoutRedirect redirect(::fileno(file));
    body();
  }
  std::string captured;
  // The redirected descriptor shares its file offset with `file`, which therefore stands at the
  // end of the output.
  std::rewind(file);
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, file))
    captured.append(buffer, n);
  std::fclose(file);
  return captured;
}

domain::ReportForms list_report() {
  return {
      [](support::JsonWriter& w) {
        w.begin_object().key("harnesses").begin_array().value("codex").end_array().end_object();
      },
      [] { return std::string("codex\n"); },
  };
}

TEST(PrintReport, PrintsEachFormWhole) {
  const struct {
    domain::EmitFormat format;
    const char* expected;
  } cases[] = {
      {domain::EmitFormat::compact_json, "{\"harnesses\":[\"codex\"]}\n"},
      {domain::EmitFormat::pretty_json, "{\n  \"harnesses\": [\n    \"codex\"\n  ]\n}\n"},
      {domain::EmitFormat::text, "codex\n"},
      {domain::EmitFormat::text_explicit, "codex\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    std::expected<void, PrintError> result;
    const std::string printed =
        capture_stdout([&] { result = print_report(list_report(), c.format); });
    EXPECT_TRUE(result);
    EXPECT_EQ(printed, c.expected);
  }
}

TEST(PrintReport, WriterFailurePrintsNothing) {
  const domain::ReportForms broken{
      [](support::JsonWriter& w) {
        w.begin_object();
        // Fails after the object was opened, so output sent out early would show up as a stray
        // brace.
        w.fail("key must be a string");
      },
      [] { return std::string(); },
  };
  std::expected<void, PrintError> result;
  const std::string printed =
      capture_stdout([&] { result = print_report(broken, domain::EmitFormat::compact_json); });
  EXPECT_EQ(printed, "");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, PrintError::Kind::json_output);
  EXPECT_EQ(result.error().json.text(), "key must be a string");
}

// A run-report-like document large enough to leave the writer in many
// pieces, with a long string value among small ones.
domain::ReportForms printer_streamed_report() {
  domain::ReportForms forms{
      [](support::JsonWriter& w) {
        // The \xff byte is not valid UTF-8 and the newline needs escaping, so the long value
        // cannot simply be copied through.
        w.begin_object().member("stdout", std::string(3'000'000, 'o') + "\xff\n");
        w.key("events").begin_array();
        for (int i = 0; i < 20'000; ++i) w.begin_object().member("index", i).end_object();
        w.end_array().end_object();
      },
      [] { return std::string("text\n"); },
  };
  forms.stream_json = true;
  return forms;
}

TEST(PrintReport, StreamedReportPrintsWhatRenderingWouldAndStopsAtAWriteError) {
  const domain::ReportForms streamed = printer_streamed_report();
  for (domain::EmitFormat format : {domain::EmitFormat::compact_json,
                                    domain::EmitFormat::pretty_json, domain::EmitFormat::text}) {
    SCOPED_TRACE(static_cast<int>(format));
    std::expected<void, PrintError> result;
    const std::string printed = capture_stdout([&] { result = print_report(streamed, format); });
    EXPECT_TRUE(result);
    // Rendering the whole report in memory gives the reference the streamed output must match byte
    // for byte.
    const auto whole = domain::render_report(streamed, format);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(printed == *whole);  // megabytes: no diff printed on failure
  }

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  // With the default action, writing to a pipe without a reader would kill the test process
  // instead of returning EPIPE.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  std::expected<void, PrintError> result;
  {
    StdoutRedirect redirect(fds[1]);
    result = print_report(streamed, domain::EmitFormat::pretty_json);
  }
  std::signal(SIGPIPE, previous);
  ::close(fds[1]);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, PrintError::Kind::stdout_write);
  EXPECT_EQ(result.error().system.text(), "Broken pipe (os error 32)");
}

TEST(WriteStdout, ClosedPipeIsAWriteError) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  // The program ignores SIGPIPE, so a closed reader shows up as EPIPE.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  std::expected<void, PrintError> result;
  {
    StdoutRedirect redirect(fds[1]);
    result = print_report(list_report(), domain::EmitFormat::compact_json);
  }
  std::signal(SIGPIPE, previous);
  ::close(fds[1]);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, PrintError::Kind::stdout_write);
  EXPECT_EQ(result.error().system.text(), "Broken pipe (os error 32)");
}

TEST(WriteStdout, LockIsReentrantAndKeepsLinesWhole) {
  const std::string printed = capture_stdout([] {
    // A caller holding the lock may still write through write_stdout.
    {
      // write_stdout is called on the thread that already holds the mutex; a lock that is not
      // reentrant would hang here.
      std::lock_guard hold(stdout_mutex());
      EXPECT_TRUE(write_stdout("begin "));
      EXPECT_TRUE(write_stdout("end\n"));
    }
    std::vector<std::thread> writers;
    for (char name : {'a', 'b', 'c', 'd'}) {
      writers.emplace_back([name] {
        // A line is two writes, 256 bytes and then 256 plus a newline, so only the lock held
        // across both keeps its 513 bytes together.
        const std::string first_half(256, name);
        std::string second_half(256, name);
        second_half.push_back('\n');
        for (int i = 0; i < 200; ++i) {
          std::lock_guard hold(stdout_mutex());
          (void)write_stdout(first_half);
          (void)write_stdout(second_half);
        }
      });
    }
    // Joined inside the captured body, since a thread still writing after it would reach the real
    // stdout.
    for (auto& writer : writers) writer.join();
  });
  ASSERT_EQ(printed.substr(0, 10), "begin end\n");
  std::size_t lines = 0;
  // Starts after the 10 bytes of "begin end\n" and steps one line at a time. The order of the
  // threads' lines is free; each line must repeat its own first letter 512 times.
  for (std::size_t at = 10; at < printed.size(); at += 513) {
    const std::string line = printed.substr(at, 513);
    std::string whole(512, line[0]);
    whole.push_back('\n');
    ASSERT_EQ(line, whole) << "interleaved line " << lines;
    ++lines;
  }
  // Four threads write 200 lines each.
  EXPECT_EQ(lines, 800u);
}

}  // namespace
}  // namespace tallyforge::io

namespace tallyforge::io {
namespace {

TEST(PrintError, BecomesTheProgramsError) {
  PrintError json{PrintError::Kind::json_output, support::JsonError{"bad", 0, 0}, {}};
  EXPECT_EQ(json.to_core_error().message(), "failed to write JSON output: bad");
  // On Linux, errno 32 is EPIPE, whose text is "Broken pipe".
  PrintError pipe{PrintError::Kind::stdout_write, {}, domain::SystemError::from_errno(32)};
  EXPECT_EQ(pipe.to_core_error().message(), "could not write to stdout: Broken pipe (os error 32)");
}

}  // namespace
}  // namespace tallyforge::io
