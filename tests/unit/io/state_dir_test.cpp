#include "core/io/state_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/io/user_database.hpp"
#include "core/support/fs.hpp"
#include "tests/access_list.hpp"
#include "tests/unit/temp_dir.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;

unsigned dir_mode(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777U;
}

// The refusal's reason for `dir`, below the tree whose top is `top`, that
// group or others may write to with `mode`.
std::string open_to_writes(const fs::path& dir, const std::string& mode, const fs::path& top) {
  const std::string command = "`chmod -R go-w " + top.string() + "`";
  return ": group or others may write to it (mode " + mode + "); fix it " +
         (dir == top ? "" : "and the rest of " + top.string() + " ") + "with " + command;
}

// The command a refusal's fix names.
std::string fix_command(const std::string& refusal) {
  const std::size_t start = refusal.rfind("`chmod ");
  if (start == std::string::npos) return "";
  return refusal.substr(start + 1, refusal.find('`', start + 1) - start - 1);
}

class StateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* saved = std::getenv("XDG_STATE_HOME");
    if (saved != nullptr) m_saved = saved;
    ::setenv("XDG_STATE_HOME", (m_temp / "state").c_str(), 1);
  }
  void TearDown() override {
    if (m_saved) {
      ::setenv("XDG_STATE_HOME", m_saved->c_str(), 1);
    } else {
      ::unsetenv("XDG_STATE_HOME");
    }
  }

  test_support::TempDir m_temp{"tallyforge-state-dir"};
  std::optional<std::string> m_saved;
};

TEST_F(StateDirTest, OpenedStateDirectoriesAreCheckedAllTheWayDown) {
  const fs::path root = m_temp / "state" / "tallyforge";
  const auto made = open_state_directory(root / "sessions" / "my-app");
  ASSERT_TRUE(made.has_value()) << made.error().text();
  for (const fs::path& dir : {root, root / "sessions", root / "sessions" / "my-app"}) {
    EXPECT_EQ(dir_mode(dir), 0700U) << dir;
  }

  // A link on the way is removed as a name; the directory it led to stays.
  fs::create_directories(m_temp / "elsewhere");
  fs::remove(root / "sessions" / "my-app");
  fs::create_directory_symlink(m_temp / "elsewhere", root / "sessions" / "my-app");
  ASSERT_TRUE(open_state_directory(root / "sessions" / "my-app").has_value());
  EXPECT_FALSE(fs::is_symlink(root / "sessions" / "my-app"));
  EXPECT_TRUE(fs::is_directory(m_temp / "elsewhere"));

  // Any directory on the way that others may write is refused by its path.
  for (const fs::path& wide : {root, root / "sessions"}) {
    ASSERT_EQ(::chmod(wide.c_str(), 0777), 0);
    const auto refused = open_state_directory(root / "sessions" / "my-app");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(),
              "refusing the state directory " + wide.string() + open_to_writes(wide, "0777", root));
    ASSERT_EQ(::chmod(wide.c_str(), 0700), 0);
  }
}

TEST_F(StateDirTest, FindingMakesNothingAndChecksWhatExists) {
  const fs::path root = m_temp / "state" / "tallyforge";
  const fs::path dir = root / "sessions" / "my-app";
  const auto missing = find_state_directory(dir);
  ASSERT_TRUE(missing.has_value()) << missing.error().text();
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(fs::exists(m_temp / "state"));

  fs::create_directories(root / "sessions");
  EXPECT_FALSE(find_state_directory(dir)->has_value());
  EXPECT_FALSE(fs::exists(dir));
  ASSERT_EQ(::chmod((root / "sessions").c_str(), 0777), 0);
  const auto refused = find_state_directory(dir);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "refusing the state directory " + (root / "sessions").string() +
                                        open_to_writes(root / "sessions", "0777", root));

  ASSERT_EQ(::chmod((root / "sessions").c_str(), 0755), 0);
  fs::create_directory(dir);
  const auto found = find_state_directory(dir);
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->path(), dir);
  EXPECT_EQ(dir_mode(root / "sessions"), 0700U);
}

// What an earlier version made with umask 002 (0775, the owner's private
// group) is the program's: accepted and narrowed. A group with other
// members is refused with the fix.
TEST_F(StateDirTest, AnEarlierVersionsGroupWritableTreeIsAcceptedAndNarrowed) {
  const fs::path root = m_temp / "state" / "tallyforge";
  const fs::path project = root / "sessions" / "my-app";
  fs::create_directories(project);
  for (const fs::path& dir : {root, root / "sessions", project}) ::chmod(dir.c_str(), 0775);
  struct stat info {};
  ASSERT_EQ(::stat(root.c_str(), &info), 0);
  if (!group_is_owners(info)) GTEST_SKIP() << "this user's group has other members";
  const auto opened = open_state_directory(project);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  for (const fs::path& dir : {root, root / "sessions", project}) EXPECT_EQ(dir_mode(dir), 0700U);

  ::chmod((root / "sessions").c_str(), 0775);
  if (::chown((root / "sessions").c_str(), static_cast<uid_t>(-1), 65534) == 0) {
    const auto refused = find_state_directory(project);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "refusing the state directory " +
                                          (root / "sessions").string() +
                                          open_to_writes(root / "sessions", "0775", root));
  }
}

// A store the user moved to another disk, leaving a link: followed by
// writers and readers alike, the link kept and the target's mode too.
TEST_F(StateDirTest, TheUsersLinkAtAStoreIsFollowed) {
  const fs::path root = m_temp / "state" / "tallyforge";
  const fs::path disk = m_temp / "disk" / "history";
  fs::create_directories(root);
  fs::create_directories(disk);
  ::chmod(disk.c_str(), 0755);
  fs::create_directory_symlink(disk, root / "history");
  const auto made = open_state_directory(root / "history" / "my-app");
  ASSERT_TRUE(made.has_value()) << made.error().text();
  EXPECT_TRUE(fs::is_symlink(root / "history"));
  EXPECT_TRUE(fs::is_directory(disk / "my-app"));
  EXPECT_EQ(dir_mode(disk), 0755U);
  const auto found = find_state_directory(root / "history" / "my-app");
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->path(), root / "history" / "my-app");
}

// A directory the user named keeps its mode and is named by its role; what
// the program makes below it is the program's.
TEST_F(StateDirTest, AUserNamedStoreKeepsItsModeAndItsName) {
  const fs::path named = m_temp / "project";
  fs::create_directories(named);
  ::chmod(named.c_str(), 0755);
  const UserDir user{named, "session"};
  const auto made = open_state_directory(named / "my-app", user);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  EXPECT_EQ(dir_mode(named), 0755U);
  EXPECT_EQ(dir_mode(named / "my-app"), 0700U);
  ::chmod(named.c_str(), 0777);
  const auto refused = find_state_directory(named / "my-app", user);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "refusing the session directory " + named.string() +
                                        open_to_writes(named, "0777", named));
  EXPECT_EQ(dir_mode(named), 0777U);
  const auto missing =
      find_state_directory(m_temp / "none" / "my-app", UserDir{m_temp / "none", "session"});
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

// A tree an earlier version made open to others' writes (a store the user
// named, the state root's stores) is refused with one command that settles
// every directory of it: following the first refusal's fix once is enough.
TEST_F(StateDirTest, OneFixSettlesATreeOthersMayWriteTo) {
  const fs::path named = m_temp / "store";
  const fs::path root = m_temp / "state" / "tallyforge";
  struct Row {
    std::string name;
    std::optional<UserDir> user;
    std::vector<fs::path> dirs;  // the directories opened, made first with mode 0777
  };
  const std::vector<Row> rows = {
      {"a store the user named",
       UserDir{named, "history"},
       {named / ".index.d", named / "project-a", named / "project-b"}},
      {"the state root's stores below a closed root",
       std::nullopt,
       {root / "sessions" / "project-a", root / "history" / "project-b"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const fs::path& dir : row.dirs) {
      fs::create_directories(dir);
      for (fs::path step = dir; step != m_temp.path() && step != root; step = step.parent_path()) {
        ::chmod(step.c_str(), 0777);
      }
    }
    const auto refused = find_state_directory(row.dirs.front(), row.user);
    ASSERT_FALSE(refused.has_value());
    const std::string command = fix_command(refused.error().text());
    ASSERT_FALSE(command.empty()) << refused.error().text();
    EXPECT_NE(command.find(row.user ? named.string() : root.string()), std::string::npos)
        << refused.error().text();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    for (const fs::path& dir : row.dirs) {
      const auto opened = find_state_directory(dir, row.user);
      EXPECT_TRUE(opened.has_value() && opened->has_value())
          << dir << ": " << (opened ? "missing" : opened.error().text());
    }
  }
}

// Whoever else may write to the state home could swap the state root for a
// link while a run uses it: refused up front with the fix, unless the home
// is sticky.
TEST_F(StateDirTest, AStateHomeOthersMayWriteToIsRefusedUnlessSticky) {
  const fs::path home = m_temp / "state";
  const fs::path sessions = home / "tallyforge" / "sessions";
  fs::create_directories(home);
  ::chmod(home.c_str(), 0777);
  const std::string refused = "refusing the state home " + home.string() +
                              ": group or others may write to it (mode 0777) and it is not "
                              "sticky; fix it with `chmod o-w " +
                              home.string() + "`";
  const auto made = open_state_directory(sessions);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().text(), refused);
  EXPECT_FALSE(fs::exists(home / "tallyforge"));
  fs::create_directories(sessions);
  const auto found = find_state_directory(sessions);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().text(), refused);

  ::chmod(home.c_str(), 01777);
  EXPECT_TRUE(open_state_directory(sessions).has_value());

  ::chmod(home.c_str(), 0755);
  if (!test_support::set_access_list(home, test_support::user_may_write(65534))) {
    GTEST_SKIP() << "no access lists here";
  }
  const auto listed = open_state_directory(sessions);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().text(), "refusing the state home " + home.string() +
                                       ": its access list lets uid 65534 write to it (mode "
                                       "0775) and it is not sticky; fix it with `chmod go-w " +
                                       home.string() + "`");
  ASSERT_EQ(std::system(fix_command(listed.error().text()).c_str()), 0);
  EXPECT_TRUE(open_state_directory(sessions).has_value());
}

// A state home of another user's: its owner could swap the root however the
// mode reads. Refused where the root is there; with none there, nothing is
// found and nothing made.
TEST_F(StateDirTest, AnotherUsersStateHomeIsRefusedWhereTheRootIsThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a directory to another user needs root";
  const fs::path home = m_temp / "state";
  const fs::path sessions = home / "tallyforge" / "sessions";
  fs::create_directories(home);
  ::chmod(home.c_str(), 01777);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  const auto none = find_state_directory(sessions);
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(open_state_directory(sessions).has_value());
  EXPECT_FALSE(fs::exists(home / "tallyforge"));

  fs::create_directories(sessions);
  const std::string refused = "refusing the state home " + home.string() +
                              ": it belongs to uid 65534, not to this user (uid 0); run "
                              "tallyforge as that user, or with `sudo -H`";
  const auto found = find_state_directory(sessions);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().text(), refused);
  const auto opened = open_state_directory(sessions);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), refused);
}

// Runs `body` in a child process with a mount namespace of its own where
// /proc is not mounted, and returns what it returned; none where the
// namespace cannot be made.
std::optional<std::string> without_proc(const std::function<std::string()>& body) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::umount2("/proc", MNT_DETACH) != 0 || ::access("/proc/self", F_OK) == 0) {
      std::_Exit(3);
    }
    const std::string text = body();
    std::_Exit(support::write_all(ends[1], text).has_value() ? 0 : 4);
  }
  ::close(ends[1]);
  const support::Fd reader(ends[0]);
  auto text = support::read_input(reader.get());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !text) return std::nullopt;
  return *text;
}

// Without /proc (a bare container, a chroot) the state home is still
// judged: its access list read through the directory itself.
TEST_F(StateDirTest, AStateHomeIsJudgedWithoutProc) {
  const fs::path home = m_temp / "state";
  const fs::path sessions = home / "tallyforge" / "sessions";
  fs::create_directories(home);
  ::chmod(home.c_str(), 0755);
  const fs::path listed = m_temp / "listed";
  fs::create_directories(listed);
  if (!test_support::set_access_list(listed, test_support::user_may_write(65534))) {
    GTEST_SKIP() << "no access lists here";
  }
  const auto got = without_proc([&] {
    const auto line = [](const auto& result) {
      return (result ? std::string("ok") : result.error().text()) + "\n";
    };
    std::string out = line(open_state_directory(sessions));
    ::setenv("XDG_STATE_HOME", listed.c_str(), 1);
    return out + line(open_state_directory(listed / "tallyforge"));
  });
  if (!got) GTEST_SKIP() << "no mount namespace of our own here";
  EXPECT_EQ(*got, "ok\nrefusing the state home " + listed.string() +
                      ": its access list lets uid 65534 write to it (mode 0775) and it is not "
                      "sticky; fix it with `chmod go-w " +
                      listed.string() + "`\n");
  EXPECT_TRUE(fs::is_directory(sessions));
}

// ".." after a link is resolved once, the kernel's way, so every store of
// the state root is found in the one place.
TEST_F(StateDirTest, AParentStepAfterALinkIsResolvedTheKernelsWay) {
  fs::create_directories(m_temp / "a" / "b");
  fs::create_directory_symlink(m_temp / "a" / "b", m_temp / "ab");
  ::setenv("XDG_STATE_HOME", (m_temp / "ab" / ".." / "state").c_str(), 1);
  const fs::path expected = fs::canonical(m_temp.path()) / "a" / "state" / "tallyforge";
  EXPECT_EQ(state_root(), expected);
  EXPECT_TRUE(lies_in_state_root(m_temp / "ab" / ".." / "state" / "tallyforge" / "history"));
  ASSERT_TRUE(open_state_directory(*state_root() / "sessions").has_value());
  EXPECT_TRUE(fs::is_directory(m_temp / "a" / "state" / "tallyforge" / "sessions"));
  EXPECT_FALSE(fs::exists(m_temp / "state"));
}

TEST_F(StateDirTest, ARelativeStateHomeIsIgnored) {
  const char* home = std::getenv("HOME");
  ::setenv("XDG_STATE_HOME", "relative/state", 1);
  if (home != nullptr && *home != '\0') {
    EXPECT_EQ(state_root(), fs::path(home) / ".local" / "state" / "tallyforge");
  }
}

}  // namespace
}  // namespace tallyforge::io
