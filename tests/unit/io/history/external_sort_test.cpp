#include "core/io/history/external_sort.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/io/history/scratch_dir.hpp"
#include "core/support/fs.hpp"
#include "tests/unit/temp_dir.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> sort_drain(MergedStream& stream) {
  std::vector<std::string> lines;
  for (;;) {
    auto line = stream.next_line();
    EXPECT_TRUE(line) << line.error().text();
    if (!line || !*line) return lines;
    lines.emplace_back(**line);
  }
}

std::size_t sort_file_count(const fs::path& dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

std::string sort_pid_name(const std::string& tag) {
  return "tallyforge-" + tag + "-" + std::to_string(::getpid());
}

class ExternalSortTest : public ::testing::Test {
 protected:
  fs::path make_sort_dir() {
    const fs::path dir = m_temp / "sort";
    fs::create_directory(dir);
    return dir;
  }
  test_support::TempDir m_temp{"tallyforge-external-sort"};
};

TEST_F(ExternalSortTest, NoLinesGiveAnEmptyStreamAndNoRunFile) {
  const fs::path dir = make_sort_dir();
  {
    ExternalSorter sorter(dir);
    auto stream = sorter.finish();
    ASSERT_TRUE(stream) << stream.error().text();
    EXPECT_TRUE(sort_drain(*stream).empty());
    EXPECT_EQ(sorter.run_count(), 0U);
    EXPECT_EQ(sort_file_count(dir), 0U);
  }
  EXPECT_FALSE(fs::exists(dir));
}

// Bytes compare unsigned, a prefix sorts first, and duplicates all survive,
// whether they meet in one buffer or across runs.
TEST_F(ExternalSortTest, OrdersBytewiseAndKeepsDuplicates) {
  const std::vector<std::string> input = {"b",    "ab", "a", "\xc3\xa9", "a", "abc",
                                          "\x7f", "",   "b", "aa",       "ab"};
  std::vector<std::string> expected = input;
  std::sort(expected.begin(), expected.end(), [](const std::string& x, const std::string& y) {
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](char c, char d) {
      return static_cast<unsigned char>(c) < static_cast<unsigned char>(d);
    });
  });
  ASSERT_EQ(expected.front(), "");
  ASSERT_EQ(expected.back(), "\xc3\xa9");

  for (const std::size_t budget :
       {std::size_t{4 * 1024 * 1024}, std::size_t{100}, std::size_t{1}}) {
    SCOPED_TRACE(budget);
    ExternalSorter sorter(make_sort_dir(), SorterLimits{budget, 3});
    for (const std::string& line : input) ASSERT_TRUE(sorter.push(line));
    auto stream = sorter.finish();
    ASSERT_TRUE(stream) << stream.error().text();
    EXPECT_EQ(sort_drain(*stream), expected);
  }
}

// A line whose charge alone reaches the budget is written at once, with
// what was buffered before it.
TEST_F(ExternalSortTest, ALineAtTheBudgetIsWrittenAtOnce) {
  const fs::path dir = make_sort_dir();
  ExternalSorter sorter(dir, SorterLimits{1000, 16});
  ASSERT_TRUE(sorter.push("small"));
  EXPECT_EQ(sorter.run_count(), 0U);
  ASSERT_TRUE(sorter.push(std::string(1000 - 48, 'z')));
  EXPECT_EQ(sorter.run_count(), 1U);
  EXPECT_EQ(support::read_file((dir / "run-1").string()).value(),
            "small\n" + std::string(1000 - 48, 'z') + "\n");
}

// More than 4 MiB of lines under the real limits: 16 runs of 64 lines
// (each line charged 64 KiB + 48) fill level 0, merge into run 17 at level
// 1, and the final merge joins it with the run of the 40 lines left over.
TEST_F(ExternalSortTest, SixteenRunsMergeIntoOneRunOfTheNextLevel) {
  const fs::path dir = make_sort_dir();
  constexpr std::size_t k_line_size = 64 * 1024;
  constexpr std::size_t k_lines = 16 * 64 + 40;
  std::vector<std::string> keys;
  {
    ExternalSorter sorter(dir);
    for (std::size_t i = 0; i < k_lines; ++i) {
      // Keys in a scrambled order, so every run really needs sorting.
      std::string key = std::to_string(100000 + (i * 7919) % k_lines);
      keys.push_back(key);
      ASSERT_TRUE(sorter.push(key + std::string(k_line_size - key.size(), '.')));
      if (i + 1 == 16 * 64) {
        EXPECT_EQ(sorter.run_count(), 17U);
        ASSERT_EQ(sorter.levels().size(), 2U);
        EXPECT_TRUE(sorter.levels()[0].empty());
        EXPECT_EQ(sorter.levels()[1], std::vector<fs::path>{dir / "run-17"});
        EXPECT_EQ(sort_file_count(dir), 1U);
      }
    }
    auto stream = sorter.finish();
    ASSERT_TRUE(stream) << stream.error().text();
    EXPECT_EQ(sorter.run_count(), 18U);
    std::vector<std::string> got;
    for (;;) {
      auto line = stream->next_line();
      ASSERT_TRUE(line) << line.error().text();
      if (!*line) break;
      ASSERT_EQ((*line)->size(), k_line_size);
      got.emplace_back((*line)->substr(0, 6));
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(got, keys);
  }
  EXPECT_FALSE(fs::exists(dir));
}

// 15 runs at each of levels 0 and 1: the first 16 queued (all of level 0,
// the first of level 1) merge into one, leaving 15 for the final merge.
TEST_F(ExternalSortTest, FinishMergesTheFrontOfTheQueueDownToTheFanIn) {
  const fs::path dir = make_sort_dir();
  ExternalSorter sorter(dir, SorterLimits{1, 16});
  std::vector<std::string> lines;
  for (int i = 0; i < 15 * 16 + 15; ++i) {
    lines.push_back(std::to_string(1000 + (i * 37) % 255));
    ASSERT_TRUE(sorter.push(lines.back()));
  }
  ASSERT_EQ(sorter.levels().size(), 2U);
  EXPECT_EQ(sorter.levels()[0].size(), 15U);
  EXPECT_EQ(sorter.levels()[1].size(), 15U);
  EXPECT_EQ(sorter.run_count(), 270U);
  auto stream = sorter.finish();
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_EQ(sorter.run_count(), 271U);
  EXPECT_EQ(sort_file_count(dir), 15U);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(sort_drain(*stream), lines);
}

TEST_F(ExternalSortTest, AFailedRunFileIsReported) {
  const fs::path dir = make_sort_dir();
  ExternalSorter sorter(dir, SorterLimits{1, 16});
  fs::create_directory(dir / "run-1");  // the name the first run needs
  auto pushed = sorter.push("x");
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().code, EEXIST);
}

// ---- scratch directories ----------------------------------------------------

TEST_F(ExternalSortTest, AScratchTagWithASeparatorIsRefused) {
  for (const std::string tag : {"a/b", "a\\\"b"}) {
    auto made = scratch_dir(m_temp.path(), tag);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(),
              tag == "a/b" ? "a scratch tag names one directory, so it cannot contain a path "
                             "separator: \"a/b\""
                           : "a scratch tag names one directory, so it cannot contain a path "
                             "separator: \"a\\\\\\\"b\"");
  }
}

TEST_F(ExternalSortTest, AStaleScratchDirectoryIsReplacedByAPrivateOne) {
  const fs::path stale = m_temp / sort_pid_name("job");
  fs::create_directories(stale / "inner");
  m_temp.write(sort_pid_name("job") + "/inner/old", "old");
  auto made = scratch_dir(m_temp.path(), "job");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(*made, stale);
  EXPECT_EQ(sort_file_count(stale), 0U);
  struct stat info {};
  ASSERT_EQ(::lstat(stale.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700U);
}

// A link planted at the predictable name goes; what it pointed to stays.
TEST_F(ExternalSortTest, ALinkPlantedAtTheScratchPathIsRemovedNotFollowed) {
  const fs::path victim = m_temp / "victim";
  fs::create_directory(victim);
  m_temp.write("victim/keep.txt", "mine");
  fs::create_directory_symlink(victim, m_temp / sort_pid_name("planted"));
  {
    auto made = scratch_dir(m_temp.path(), "planted");
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_FALSE(fs::is_symlink(*made));
    EXPECT_TRUE(fs::is_directory(*made));
    // The sorter removes its directory when it goes; a link inside is not
    // followed either.
    fs::create_directory_symlink(victim, *made / "link");
    ExternalSorter sorter(*made);
    ASSERT_TRUE(sorter.push("x"));
  }
  EXPECT_FALSE(fs::exists(m_temp / sort_pid_name("planted")));
  EXPECT_EQ(support::read_file((victim / "keep.txt").string()).value(), "mine");
}

// TMPDIR set but empty: the directory lands under the working directory.
TEST_F(ExternalSortTest, AnEmptyTmpdirMeansTheWorkingDirectory) {
  const char* saved_tmpdir = std::getenv("TMPDIR");
  const std::optional<std::string> saved =
      saved_tmpdir ? std::optional<std::string>(saved_tmpdir) : std::nullopt;
  const fs::path saved_cwd = fs::current_path();
  ::setenv("TMPDIR", "", 1);
  fs::current_path(m_temp.path());
  auto made = tmp_dir("empty");
  fs::current_path(saved_cwd);
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(*made, fs::path(sort_pid_name("empty")));
  EXPECT_TRUE(fs::is_directory(m_temp / sort_pid_name("empty")));
}

}  // namespace
}  // namespace tallyforge::io
