// The history store as somebody else might have prepared it, in a
// --history-dir of the user's: FIFOs, links and hard links where the store
// keeps its files, and directories others may write to or own. Every reader
// and writer must end within a generous deadline, say which path it passed
// over or refused, and leave the file outside the store as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "tests/e2e/history_store_fixture.hpp"

namespace tallyforge::e2e {
namespace {

namespace fs = std::filesystem;

// Keys of k_commands, looked up with `at`, so a value without an entry there throws.
enum class Command { list, show_last, reindex, migrate, run };

// What one command must do over a planted store: its exit status and the
// whole lines it must print (standard error, else standard output).
struct Expect {
  Command command;
  int exit_code;
  // Each must equal one printed line in full; the order, and whatever else is printed, is not
  // checked.
  std::vector<std::string> lines;
};

// What each command runs (the store's --history-dir added).
const std::map<Command, Args> k_commands = {
    {Command::list, {"history", "list"}},
    {Command::show_last, {"history", "show", "--last"}},
    {Command::reindex, {"history", "reindex"}},
    {Command::migrate, {"history", "migrate"}},
    {Command::run,
     {"run", "--history", "--harness", "claude-code", "--format", "json", "--mock-harness",
      "claude-code", "--prompt", "hello again"}},
};

class HistoryStoreSafety : public HistoryStoreTest {
 protected:
  // Appends the store's option to the table's arguments and returns the result even after a
  // timeout, so the caller has to look at timed_out before it trusts the exit code.
  ProcessResult command(Command which) const {
    Args args = k_commands.at(which);
    args.insert(args.end(), {"--history-dir", store()});
    // A reader stuck on a FIFO never ends by itself: the patience ends it.
    return run_process(spec(args));
  }
};

// Every pairing of a row and a command starts from the same pristine store and a new notes file,
// so nothing one command wrote reaches the next. The row then plants its one change, the command
// runs, and exit status, printed lines and the outside file are compared.
TEST_F(HistoryStoreSafety, PlantedFilesAreNeitherFollowedNorWaitedOnAndOpenDirectoriesRefused) {
  // One recorded run; each row plants into a fresh copy of its store.
  fs::create_directories(store());
  // create_directories takes its mode from the umask, and 002 would leave 0775. Setting the mode
  // keeps the write bits of group and others off, so the refusals below come from what a row
  // planted.
  ASSERT_EQ(::chmod(store().c_str(), 0755), 0);
  const std::string session = record_run("alpha", "hello")["history_file"].get<std::string>();
  ASSERT_FALSE(session.empty());
  const std::string project = fs::path(session).parent_path().string();
  std::string segment;
  for (const auto& item : fs::directory_iterator(store() + "/.index.d")) {
    // Found by its prefix, because the rest of the name is not spelled out here; the assertion
    // below stops the test if the run left no segment to plant over.
    if (item.path().filename().string().starts_with("runs-")) segment = item.path().string();
  }
  ASSERT_FALSE(segment.empty());
  const std::string index_dir = store() + "/.index.d";
  const std::string pristine = path("pristine");
  // Taken before anything is planted. The copies go back to the same store path, so the session,
  // segment and directory strings collected above stay valid for every row.
  fs::copy(store(), pristine, fs::copy_options::recursive);

  const fs::path outside = path("outside");
  const std::string notes = (outside / "notes.txt").string();
  // The recorded file goes first, since mkfifo fails on a name that exists. ASSERT needs a
  // function returning void, which the lambda is, and on failure it leaves the lambda alone, not
  // the test.
  const auto fifo = [](const std::string& at) {
    fs::remove(at);
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
  };
  // The notes exist by the time a row is planted, so the link leads to a real file that a careless
  // reader or writer would reach.
  const auto link = [&](const std::string& at) {
    fs::remove(at);
    fs::create_symlink(notes, at);
  };
  // The notes file starts with one name and gets a second here, which is the 2 in the expected "2
  // hard links". Both paths must lie on one filesystem.
  const auto hard_link = [&](const std::string& at) {
    fs::remove(at);
    fs::create_hard_link(notes, at);
  };

  // These builders spell out the program's messages word for word; as lines are matched whole, a
  // change of wording there has to be repeated here.
  const auto passed_over = [](const std::string& file, const std::string& reason) {
    return "tallyforge: warning: passing over `" + file + "` in the history store: " + reason;
  };
  // A run that cannot record its history still counts as done, so the rows pair this warning with
  // exit status 0.
  const auto not_appended = [](const std::string& file, const std::string& reason) {
    return "tallyforge: warning: could not write history record for `claude-code`: cannot "
           "append to `" +
           file + "`: " + reason;
  };
  // The same obstacle is an error for reindex, paired with exit status 2: it has to write the
  // segment itself. The file is named twice, as the place accessed and as the append that failed.
  const auto reindex_not_appended = [](const std::string& file, const std::string& reason) {
    return "tallyforge: could not access history under `" + file + "`: cannot append to `" + file +
           "`: " + reason;
  };
  // Reindex lists what it cannot read in its report, and only there.
  const auto reindex_unreadable = [](const std::string& file, const std::string& reason) {
    // The two leading spaces belong to the report line and are part of the match.
    return "  could not read " + file + ": " + reason;
  };
  // Carries no program prefix, because it is embedded in three different lines: a reader's error,
  // a run's warning and an entry of the reindex report.
  const auto refusal = [](const std::string& dir, const std::string& reason) {
    return "refusing the history directory " + dir + ": " + reason;
  };
  // Names the store first and the refused directory second, which may be one deep inside it.
  const auto reader_refused = [&](const std::string& dir, const std::string& reason) {
    return "tallyforge: could not access history under `" + store() + "`: " + refusal(dir, reason);
  };
  // The fix settles the whole store.
  const auto open_mode = [&](const std::string&) {
    // The mode is fixed text, so this suits rows that plant exactly 0777.
    return "group or others may write to it (mode 0777); fix it and the rest of " + store() +
           " with `chmod -R go-w " + store() + "`";
  };
  // Both numbers are literal: 65534 is the owner the last row sets, and uid 0 holds because that
  // row is skipped for other users.
  const std::string foreign = "it belongs to uid 65534, not to this user (uid 0)";

  struct Row {
    std::string name;
    std::function<void()> plant;
    // Each entry gets its own fresh store and its own planting; a command that is not listed is
    // not checked for that row.
    std::vector<Expect> expects;
    bool root_only = false;
  };
  // The store holds a single run. When its segment or session file is passed over, list still
  // exits 0, while show --last exits 1. Reindex fails with 2 over a bad segment, which it must
  // append to, but exits 0 over a bad session file or project directory, which it merely reports.
  // The lambdas capture by reference and run while those locals are still alive.
  const std::vector<Row> rows = {
      {"the day's runs segment is a FIFO",
       [&] { fifo(segment); },
       {{Command::list, 0, {passed_over(segment, "it is a FIFO")}},
        {Command::show_last, 1, {passed_over(segment, "it is a FIFO")}},
        {Command::reindex,
         2,
         {passed_over(segment, "it is a FIFO"), reindex_not_appended(segment, "it is a FIFO")}},
        {Command::run, 0, {not_appended(segment, "it is a FIFO")}}}},
      {"the session file is a FIFO",
       [&] { fifo(session); },
       {{Command::list, 0, {passed_over(session, "it is a FIFO")}},
        {Command::show_last, 1, {passed_over(session, "it is a FIFO")}},
        {Command::reindex, 0, {reindex_unreadable(session, "it is a FIFO")}},
        {Command::migrate, 0, {passed_over(session, "it is a FIFO")}}}},
      {"the day's runs segment links to the user's notes",
       [&] { link(segment); },
       {{Command::list, 0, {passed_over(segment, "it is a symbolic link")}},
        {Command::show_last, 1, {passed_over(segment, "it is a symbolic link")}},
        {Command::reindex,
         2,
         {passed_over(segment, "it is a symbolic link"),
          reindex_not_appended(segment, "it is a symbolic link")}},
        {Command::run, 0, {not_appended(segment, "it is a symbolic link")}}}},
      {"the session file links to the user's notes",
       [&] { link(session); },
       {{Command::list, 0, {passed_over(session, "it is a symbolic link")}},
        {Command::show_last, 1, {passed_over(session, "it is a symbolic link")}},
        {Command::reindex, 0, {reindex_unreadable(session, "it is a symbolic link")}},
        {Command::migrate, 0, {passed_over(session, "it is a symbolic link")}}}},
      {"the day's runs segment is a hard link of the user's notes",
       [&] { hard_link(segment); },
       {{Command::list, 0, {passed_over(segment, "it has 2 hard links")}},
        {Command::show_last, 1, {passed_over(segment, "it has 2 hard links")}},
        {Command::reindex,
         2,
         {passed_over(segment, "it has 2 hard links"),
          reindex_not_appended(segment, "it has 2 hard links")}},
        {Command::run, 0, {not_appended(segment, "it has 2 hard links")}}}},
      {".index.d is open to everyone's writes",
       [&] { fs::permissions(index_dir, static_cast<fs::perms>(0777)); },
       {{Command::list, 2, {reader_refused(index_dir, open_mode(index_dir))}},
        {Command::show_last, 2, {reader_refused(index_dir, open_mode(index_dir))}},
        {Command::reindex, 2, {reader_refused(index_dir, open_mode(index_dir))}},
        {Command::run,
         0,
         {"tallyforge: warning: could not write history record for `claude-code`: " +
          refusal(index_dir, open_mode(index_dir))}}}},
      {"the project directory is open to everyone's writes",
       [&] { fs::permissions(project, static_cast<fs::perms>(0777)); },
       {{Command::list, 2, {reader_refused(project, open_mode(project))}},
        {Command::show_last, 2, {reader_refused(project, open_mode(project))}},
        {Command::reindex,
         0,
         {"  could not read " + project + ": " + refusal(project, open_mode(project))}},
        {Command::migrate, 2, {reader_refused(project, open_mode(project))}},
        {Command::run,
         0,
         {"tallyforge: warning: could not open a history file under `" + store() +
          "`: " + refusal(project, open_mode(project)) + "; skipping history for this run"}}}},
      {"another user's .index.d holds the day's runs segment linked to the user's notes",
       [&] {
         link(segment);
         fs::permissions(index_dir, static_cast<fs::perms>(0777));
         // The directory is also open to everyone here, yet the expected reason is its owner, so
         // ownership has to be judged ahead of the mode.
         ASSERT_EQ(::lchown(index_dir.c_str(), 65534, 65534), 0);
       },
       {{Command::list, 2, {reader_refused(index_dir, foreign)}},
        {Command::show_last, 2, {reader_refused(index_dir, foreign)}},
        {Command::reindex, 2, {reader_refused(index_dir, foreign)}},
        {Command::run,
         0,
         {"tallyforge: warning: could not write history record for `claude-code`: " +
          refusal(index_dir, foreign)}}},
       true},
  };

  for (const Row& row : rows) {
    if (row.root_only && ::geteuid() != 0) continue;  // only root can give a directory away
    SCOPED_TRACE(row.name);
    for (const Expect& expect : row.expects) {
      // Reads two words of the command for the trace, so every entry of k_commands needs at least
      // two; the run shows as `run --history`.
      SCOPED_TRACE(k_commands.at(expect.command)[0] + " " + k_commands.at(expect.command)[1]);
      // remove_all deletes a planted link itself, not what it leads to, and does not open a FIFO,
      // so clearing up after a row cannot hang.
      fs::remove_all(store());
      fs::copy(pristine, store(), fs::copy_options::recursive);
      ASSERT_EQ(::chmod(store().c_str(), 0755), 0);
      // A new notes file has a link count of one again, which the hard link rows rely on to reach
      // exactly 2.
      fs::remove_all(outside);
      fs::create_directories(outside);
      write_text(notes, "keep\n");
      // 0640 differs from the common 0644 and 0600, so a mode set through a followed link would
      // show up below.
      ASSERT_EQ(::chmod(notes.c_str(), 0640), 0);
      // Planting comes last: a later copy would collide with the planted entry, and the links need
      // the notes in place.
      row.plant();

      const ProcessResult result = command(expect.command);
      // Fatal, since the status and output of a command that was cut short say nothing about the
      // checks that follow.
      ASSERT_FALSE(result.timed_out) << describe(result);
      EXPECT_EQ(result.exit_code, expect.exit_code) << describe(result);
      // Where reindex fails, its errors do belong on standard error, so silence is demanded of the
      // successful case alone.
      if (expect.command == Command::reindex && expect.exit_code == 0) {
        EXPECT_EQ(result.err, "");
      }
      // Both streams are pooled because an Expect does not say where its line appears: warnings
      // come on one, the reindex report on the other.
      std::vector<std::string> printed = lines_of(result.err);
      for (const std::string& line : lines_of(result.out)) printed.push_back(line);
      for (const std::string& line : expect.lines) {
        EXPECT_NE(std::find(printed.begin(), printed.end(), line), printed.end())
            << "missing: " << line << "\n"
            << describe(result);
      }
      // An unreadable or deleted file gives an empty optional, which does not equal the text
      // either.
      EXPECT_EQ(read_text(notes), "keep\n");
      EXPECT_EQ(own_mode(notes), 0640u);
      std::set<std::string> names;
      // Looks at the whole directory, so a file created beside the notes is noticed even when the
      // notes themselves are intact.
      for (const auto& item : fs::directory_iterator(outside)) {
        names.insert(item.path().filename().string());
      }
      EXPECT_EQ(names, std::set<std::string>{"notes.txt"});
    }
  }
  EXPECT_TRUE(nothing_left());
}

// The user moved a project's sessions to another disk and left a link in
// the store: runs append through it, every reader reads through it without
// a word, and the link stays.
TEST_F(HistoryStoreSafety, TheUsersLinkToAMovedProjectDirectoryIsFollowed) {
  fs::create_directories(store());
  // The first run has to come before the move, as it creates the project directory that is moved.
  const std::string first = record_run("alpha", "hello")["history_file"].get<std::string>();
  const fs::path project = fs::path(first).parent_path();
  const fs::path moved = path("disk/project");
  // rename does not create missing parents, so `disk` must exist while `project` inside it must
  // not yet.
  fs::create_directories(moved.parent_path());
  fs::rename(project, moved);
  fs::create_directory_symlink(moved, project);

  const std::string second = record_run("beta", "again")["history_file"].get<std::string>();
  EXPECT_TRUE(fs::is_symlink(project));
  // The report gives the resolved location, not the path through the link, hence the comparison
  // with the canonical directory.
  EXPECT_EQ(fs::path(second).parent_path(), fs::canonical(moved));
  EXPECT_TRUE(fs::is_regular_file(moved / fs::path(first).filename()));

  const ProcessResult listed = history({"list", "--format", "json"});
  EXPECT_EQ(listed.exit_code, 0) << describe(listed);
  EXPECT_EQ(listed.err, "");
  // Output that is no JSON becomes a discarded value instead of an exception, and its size is not
  // 2 either. The two entries are alpha, recorded before the move, and beta, after it.
  EXPECT_EQ(nlohmann::json::parse(listed.out, nullptr, false).size(), 2u) << listed.out;
  for (const Args& args : {Args{"show", "alpha"}, Args{"reindex"}, Args{"migrate"}}) {
    SCOPED_TRACE(args[0]);
    const ProcessResult read = history(args);
    EXPECT_EQ(read.exit_code, 0) << describe(read);
    EXPECT_EQ(read.err, "");
  }
  // Asked again because reindex and migrate have run since the first check and could have put a
  // directory in the link's place.
  EXPECT_TRUE(fs::is_symlink(project));
  EXPECT_TRUE(nothing_left());
}

}  // namespace
}  // namespace tallyforge::e2e
