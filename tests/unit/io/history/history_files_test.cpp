/*
 * Checks the append side of the history files: session lines, dated segment lines and pointer
 * lines. Session writes return a locator, the byte offset and length of the line, and the tests
 * use it to cut that line back out of the file. Session and segment appends repair a torn last
 * line first, while pointer appends leave it alone. The last test runs many session writers at
 * once.
 */
#include "core/io/history/history_files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/support/fs.hpp"
#include "tests/unit/temp_dir.hpp"

namespace tallyforge::io {
namespace {

// A failed read becomes a marker text, so it shows up as a mismatch in the comparison.
std::string read(const std::filesystem::path& path) {
  return support::read_file(path.string()).value_or("<unreadable>");
}

class HistoryFilesTest : public ::testing::Test {
 protected:
  // Files land directly in the temporary directory; "history" adds no path component.
  PrivateDir dir() const { return PrivateDir::open(m_temp.path(), "history").value(); }

  test_support::TempDir m_temp{"tallyforge-history-files"};
};

TEST_F(HistoryFilesTest, SessionLinesAreFramedByTheirLocators) {
  const auto path = m_temp / "s.jsonl";
  auto file = SessionFile::open(dir(), "s.jsonl");
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_TRUE(std::filesystem::exists(path));
  auto first = file->write_line(R"({"type":"event"})");
  auto second = file->write_line(R"({"type":"run"})");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->offset, 0U);
  // The length counts the added newline: 16 bytes of JSON and 1 for "\n", which is also where the
  // second line starts.
  EXPECT_EQ(first->length, 17U);
  EXPECT_EQ(second->offset, 17U);
  EXPECT_EQ(read(path).substr(second->offset, second->length), "{\"type\":\"run\"}\n");
}

// A writer killed mid-line leaves no "\n"; the next line must not join it.
TEST_F(HistoryFilesTest, ATornLastLineIsEndedBeforeTheNextSessionOrSegmentLine) {
  for (const char* name : {"s.jsonl", "runs-2026-07-29.ndjson"}) {
    SCOPED_TRACE(name);
    const auto path = m_temp.write(name, "{\"a\":1}\n{\"tor");
    if (std::string(name).ends_with(".jsonl")) {
      auto file = SessionFile::open(dir(), name);
      ASSERT_TRUE(file);
      auto at = file->write_line("{\"b\":2}");
      ASSERT_TRUE(at);
      // The whole line takes 8 bytes and the torn one 5; the newline that ends it is byte 13, so
      // the new line starts at 14.
      EXPECT_EQ(at->offset, 14U);
    } else {
      ASSERT_TRUE(append_segment_line(dir(), name, "{\"b\":2}"));
    }
    EXPECT_EQ(read(path), "{\"a\":1}\n{\"tor\n{\"b\":2}\n");
  }
}

TEST_F(HistoryFilesTest, PointerFilesAreAppendedToAsTheyAreAndTheirDirectoriesMade) {
  const auto torn = m_temp.write("p.ndjson", "{\"tor");
  ASSERT_TRUE(append_pointer_line(torn, "{\"p\":1}"));
  EXPECT_EQ(read(torn), "{\"tor{\"p\":1}\n");

  const auto nested = m_temp / "a/b/pointers.ndjson";
  ASSERT_TRUE(append_pointer_line(nested, "{\"p\":2}"));
  EXPECT_EQ(read(nested), "{\"p\":2}\n");

  auto refused = append_pointer_line(m_temp.path(), "{\"p\":3}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EISDIR);
}

TEST_F(HistoryFilesTest, ConcurrentSessionAppendersNeverInterleaveAndEachLocatorHoldsItsLine) {
  const auto path = m_temp / "s.jsonl";
  const PrivateDir store = dir();
  constexpr std::size_t k_writers = 8;
  constexpr std::size_t k_lines = 200;
  std::vector<std::vector<std::pair<LineLocator, std::string>>> written(k_writers);
  {
    // The jthreads join at the end of this block, so the file is read only after the last write.
    std::vector<std::jthread> writers;
    for (std::size_t w = 0; w < k_writers; ++w) {
      writers.emplace_back([&, w] {
        for (std::size_t i = 0; i < k_lines; ++i) {
          // Reopening for each line makes the appends compete across separate open files, not just
          // across threads.
          auto file = SessionFile::open(store, "s.jsonl");
          if (!file) return;
          // Padding grows from 0 to 448 bytes by writer, so a wrong offset or length cuts out the
          // wrong text.
          const std::string line = "{\"w\":" + std::to_string(w) + ",\"i\":" + std::to_string(i) +
                                   ",\"pad\":\"" + std::string(64 * w, 'x') + "\"}";
          // Each thread fills only its own slot, so the vector needs no lock. A failed write
          // leaves the slot short of 200 entries.
          if (auto at = file->write_line(line)) written[w].emplace_back(*at, line + "\n");
        }
      });
    }
  }
  const std::string text = read(path);
  std::size_t total = 0;
  for (const auto& lines : written) {
    ASSERT_EQ(lines.size(), k_lines);
    for (const auto& [at, line] : lines) {
      ASSERT_EQ(text.substr(at.offset, at.length), line);
      total += line.size();
    }
  }
  // Equal sizes mean the file holds the 1600 recorded lines and no stray bytes.
  EXPECT_EQ(text.size(), total);
}

}  // namespace
}  // namespace tallyforge::io
