/*
 * Checks that clearing history takes session files and the project directories this empties, while
 * index segments and unrelated files stay. The fixture lays out a small store on disk for each
 * test, with two projects, a stray text file and one segment. plan_clear answers for the dry run
 * and clear_sessions for the deletion, and the tests hold both to the same paths and errors.
 */
#include "core/io/history/history_clear.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/temp_dir.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

class HistoryClearTest : public ::testing::Test {
 protected:
  HistoryClearTest() {
    for (const char* dir : {"store/notes-proj", "store/only-proj", "store/.index.d"}) {
      fs::create_directories(m_temp / dir);
    }
    for (const char* file : {"notes-proj/b.jsonl", "notes-proj/a.jsonl", "notes-proj/notes.txt",
                             "only-proj/c.jsonl", ".index.d/runs-2026-07-29.ndjson"}) {
      m_temp.write(std::string("store/") + file, "{}\n");
    }
  }

  std::string clear_path(const char* relative) const { return (m_store / relative).string(); }

  test_support::TempDir m_temp{"tallyforge-history-clear"};
  // Built from m_temp, so it has to stay declared after it: members initialise in declaration
  // order.
  fs::path m_store = m_temp / "store";
};

TEST_F(HistoryClearTest, DryRunListsSortedSessionFilesAndDeletesNothing) {
  const Texts all{clear_path("notes-proj/a.jsonl"), clear_path("notes-proj/b.jsonl"),
                  clear_path("only-proj/c.jsonl")};
  EXPECT_EQ(plan_clear(m_store, std::nullopt).value(), all);
  // The first two entries of the sorted list are the notes-proj files, so a slug narrows the plan
  // but keeps its order.
  EXPECT_EQ(plan_clear(m_store, "notes-proj").value(), Texts(all.begin(), all.begin() + 2));
  for (const std::string& file : all) EXPECT_TRUE(fs::exists(file)) << file;
}

TEST_F(HistoryClearTest, YesRemovesSessionFilesAndOnlyTheDirectoriesTheyEmptied) {
  EXPECT_EQ(clear_sessions(m_store, std::nullopt).value(),
            (Texts{clear_path("notes-proj/a.jsonl"), clear_path("notes-proj/b.jsonl"),
                   clear_path("only-proj/c.jsonl")}));
  EXPECT_FALSE(fs::exists(m_store / "only-proj"));
  EXPECT_TRUE(fs::exists(m_store / "notes-proj/notes.txt"));
  EXPECT_FALSE(fs::exists(m_store / "notes-proj/a.jsonl"));
  EXPECT_TRUE(fs::exists(m_store / ".index.d/runs-2026-07-29.ndjson"));
  // notes-proj is still there with only notes.txt in it; a second clear finds nothing to remove
  // and succeeds.
  EXPECT_EQ(clear_sessions(m_store, std::nullopt).value(), Texts());
}

TEST_F(HistoryClearTest, ProjectsThatSelectNothingOrCannotBeRead) {
  // The last two name directories that exist, so the empty result comes from refusing the slug and
  // not from a missing path.
  for (const char* slug : {"a/b", ".index.d", ".."}) {
    SCOPED_TRACE(slug);
    EXPECT_EQ(plan_clear(m_store, slug).value(), Texts());
    EXPECT_EQ(clear_sessions(m_store, slug).value(), Texts());
  }
  EXPECT_EQ(clear_sessions(m_temp / "missing", std::nullopt).value(), Texts());
  EXPECT_EQ(plan_clear(m_temp / "missing", "notes-proj").value(), Texts());

  // A well-formed slug without a directory is an error, unlike a missing store, which gives an
  // empty list even when a slug is passed.
  const std::string never = "could not access history under `" + clear_path("never-ran") +
                            "`: No such file or directory (os error 2)";
  EXPECT_EQ(plan_clear(m_store, "never-ran").error().message(), never);
  EXPECT_EQ(clear_sessions(m_store, "never-ran").error().message(), never);

  // The suffix alone selects this entry, and since it is a directory the clear fails and names it.
  fs::create_directory(m_store / "only-proj/dir.jsonl");
  EXPECT_EQ(clear_sessions(m_store, "only-proj").error().message(),
            "could not access history under `" + clear_path("only-proj/dir.jsonl") +
                "`: Is a directory (os error 21)");
}

}  // namespace
}  // namespace tallyforge::io
