/*
 * Exercises the file helpers on a real file system and real descriptors: ownership of descriptors,
 * whole-file replacement, line appends and reads with a limit. Each FsTest case works in its own
 * fresh directory, so a listing of it shows a temporary file left behind. Failures are provoked
 * through the kernel, by a file size limit, a directory in the way or a missing parent, and the
 * tests then check the reported error and often what remains on disk.
 */
#include "core/support/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tallyforge::support {
namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tallyforge-fs-XXXXXX");
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string, and
    // m_dir takes its value only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  std::string path(std::string_view name) const { return m_dir + "/" + std::string(name); }

  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  std::string m_dir;
};

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST_F(FsTest, FdClosesOnceAndOpensCloseOnExec) {
  auto opened = open_file(path("f"), O_WRONLY | O_CREAT);
  ASSERT_TRUE(opened.has_value());
  const int raw = opened->get();
  EXPECT_TRUE(::fcntl(raw, F_GETFD) & FD_CLOEXEC);

  Fd moved = std::move(*opened);
  EXPECT_FALSE(opened->valid());
  EXPECT_EQ(moved.get(), raw);
  { Fd sink = std::move(moved); }
  EXPECT_FALSE(is_open(raw));

  auto kept = open_file(path("f"), O_RDONLY);
  ASSERT_TRUE(kept.has_value());
  const int released = kept->release();
  kept = open_file(path("f"), O_RDONLY);  // the old value owns nothing now
  // The new file is opened before the assignment drops the old value, so it cannot have taken the
  // released number. An open number here proves that the assignment left it alone.
  EXPECT_TRUE(is_open(released));
  ::close(released);

  const auto missing = open_file(path("missing/f"), O_RDONLY);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST_F(FsTest, ReplaceWritesTheWholeFileWithItsModeAndLeavesNoTemporary) {
  const std::string target = path("config.toml");
  ASSERT_TRUE(replace_file(target, "first\n").has_value());
  ASSERT_TRUE(replace_file(target, "second\n", {.mode = 0600}).has_value());
  EXPECT_EQ(read_file(target), "second\n");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits. The second
  // replacement must set 0600 although the first had created the file with the default mode.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(), std::set<std::string>{"config.toml"});

  ASSERT_TRUE(replace_file(target, "", {.durable = false}).has_value());
  EXPECT_EQ(read_file(target), "");
}

// Limits the size of files this process may write, so a write fails midway
// the way a full disk would make it fail.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // The default action of SIGXFSZ ends the process; while it is ignored, a write past the limit
    // fails with EFBIG instead.
    m_old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &m_old);
    rlimit limit = m_old;
    // Only the soft limit is lowered, since an unprivileged process can raise it again up to the
    // hard limit but cannot raise a lowered hard limit.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &m_old);
    std::signal(SIGXFSZ, m_old_handler);
  }

 private:
  rlimit m_old{};
  void (*m_old_handler)(int);
};

TEST_F(FsTest, FailedReplaceKeepsTheOldFileAndRemovesTheTemporary) {
  const std::string target = path("history.json");
  ASSERT_TRUE(replace_file(target, "old").has_value());
  {
    FileSizeLimit limit(16);
    // The first 16 of the 4096 bytes still fit; the write that starts at the limit then fails with
    // EFBIG.
    const auto replaced = replace_file(target, std::string(4096, 'n'));
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(replaced.error().code, EFBIG);
  }
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(entries(), std::set<std::string>{"history.json"});

  // rename(2) refuses to put a file over a directory.
  ASSERT_TRUE(std::filesystem::create_directory(path("dir")));
  const auto over_directory = replace_file(path("dir"), "x");
  ASSERT_FALSE(over_directory.has_value());
  EXPECT_EQ(over_directory.error().what, "rename");
  EXPECT_EQ(entries(), (std::set<std::string>{"dir", "history.json"}));

  EXPECT_FALSE(replace_file(path("no/such/dir/f"), "x").has_value());
}

// A newline goes in front when the last byte of a non-empty file is not one, so the torn text
// {"par stays on a line of its own and the appended line remains readable.
TEST_F(FsTest, AppendRepairsAMissingFinalNewline) {
  const struct {
    std::string name;
    std::optional<std::string> before;
    std::string after;
  } cases[] = {
      {"missing file", std::nullopt, "line\n"},
      {"empty file", "", "line\n"},
      {"terminated", "a\n", "a\nline\n"},
      {"torn last line", "a\n{\"par", "a\n{\"par\nline\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path(c.name);
    if (c.before) {
      ASSERT_TRUE(replace_file(file, *c.before, {.durable = false}).has_value());
    }
    ASSERT_TRUE(append_line(file, "line").has_value());
    EXPECT_EQ(read_file(file), c.after);
  }
}

// The line is 99 bytes plus its newline, 100 in all, and 16 fit. A short write sets no errno,
// hence code 0, and the 16 bytes stay in the file.
TEST_F(FsTest, AppendReportsAShortWriteAndNeverCompletesIt) {
  const std::string file = path("segment.ndjson");
  {
    FileSizeLimit limit(16);
    const auto appended = append_line(file, std::string(99, 'x'));
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error().code, 0);
    EXPECT_EQ(appended.error().what, "short write: 16 of 100 bytes");
  }
  EXPECT_EQ(read_file(file)->size(), 16u);
}

TEST_F(FsTest, ConcurrentAppendersNeverInterleaveLines) {
  const std::string file = path("index.jsonl");
  constexpr int k_threads = 4;
  constexpr int k_lines = 200;
  // Lines longer than a pipe buffer, so an append that split its write
  // would show.
  auto line_of = [](int thread, int n) {
    // The prefix makes all 800 lines distinct, and the fill grows from 1000 to 1000 + 37 * 199 =
    // 8363 bytes.
    return std::to_string(thread) + ":" + std::to_string(n) + ":" +
           std::string(static_cast<std::size_t>(1000 + 37 * n), static_cast<char>('a' + thread));
  };
  std::vector<std::thread> writers;
  for (int t = 0; t < k_threads; ++t) {
    writers.emplace_back([&, t] {
      for (int n = 0; n < k_lines; ++n) ASSERT_TRUE(append_line(file, line_of(t, n)).has_value());
    });
  }
  for (auto& writer : writers) writer.join();

  std::set<std::string> expected;
  for (int t = 0; t < k_threads; ++t) {
    for (int n = 0; n < k_lines; ++n) expected.insert(line_of(t, n));
  }
  std::istringstream content(read_file(file).value());
  std::set<std::string> seen;
  for (std::string line; std::getline(content, line);) {
    EXPECT_TRUE(expected.count(line)) << line.substr(0, 40);
    seen.insert(line);
  }
  EXPECT_EQ(seen.size(), expected.size());
}

TEST_F(FsTest, RegularFileReadsRefuseADirectory) {
  ASSERT_EQ(::mkdir(path("d").c_str(), 0700), 0);
  EXPECT_EQ(read_regular_file(path("d")).error().text(), "not a regular file (a directory)");
  EXPECT_EQ(read_input_file(path("d"), InputKind::regular_file).error().text(),
            "not a regular file (a directory)");
}

// The limit holds exactly: a file or a pipe of `limit` bytes is read whole,
// one byte more is refused, the file by its size before it is read.
TEST_F(FsTest, ReadInputStopsAtItsLimit) {
  constexpr std::size_t k_limit = 10;
  for (const std::size_t size : {k_limit, k_limit + 1}) {
    SCOPED_TRACE(size);
    const std::string bytes(size, 'x');
    ASSERT_TRUE(write_all(open_file(path("in"), O_WRONLY | O_CREAT | O_TRUNC)->get(), bytes));
    const auto file = open_file(path("in"), O_RDONLY);
    const auto from_file = read_input(file->get(), k_limit);
    // The offset shows whether any byte was consumed: 10 after a full read, still 0 when the size
    // of 11 was enough to refuse.
    EXPECT_EQ(::lseek(file->get(), 0, SEEK_CUR), size == k_limit ? 10 : 0);

    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Fd read_end(ends[0]);
    Fd write_end(ends[1]);
    // Ten or eleven bytes fit in an empty pipe, so no reader thread is needed, but the write end
    // must close before the read, or the read would wait for more input.
    ASSERT_TRUE(write_all(write_end.get(), bytes));
    ASSERT_TRUE(write_end.close());
    const auto from_pipe = read_input(read_end.get(), k_limit);
    for (const auto& read : {from_file, from_pipe}) {
      if (size == k_limit) {
        EXPECT_EQ(read.value_or("<refused>"), bytes);
      } else {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().text(), "larger than 10 bytes");
      }
    }
  }
  EXPECT_EQ(read_input(open_file(path("in"), O_RDONLY)->get(), std::size_t{1} << 20).value_or(""),
            std::string(k_limit + 1, 'x'));
  const auto device = read_input_file("/dev/null", InputKind::regular_file);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().text(), "not a regular file (a character device)");
}

TEST(FsPipe, WriteAllAndReadAllMoveMoreThanThePipeHolds) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd read_end(ends[0]);
  Fd write_end(ends[1]);
  const std::string data(1 << 20, 'x');
  std::expected<std::string, OsError> received;
  // The reader must run alongside the write: 1 MiB exceeds the default pipe capacity on Linux, so
  // write_all blocks until bytes are drained. Closing the write end lets read_all finish, and the
  // join makes `received` ready to inspect.
  std::thread reader([&] { received = read_all(read_end.get()); });
  EXPECT_TRUE(write_all(write_end.get(), data).has_value());
  ASSERT_TRUE(write_end.close().has_value());
  reader.join();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->size(), data.size());
}

}  // namespace
}  // namespace tallyforge::support
