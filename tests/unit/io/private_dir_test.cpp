#include "core/io/private_dir.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/io/user_database.hpp"
#include "core/support/fs.hpp"
#include "tests/access_list.hpp"
#include "tests/reachable_dir.hpp"
#include "tests/unit/temp_dir.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;

constexpr uid_t k_other_user = 65534;

mode_t pooldir_mode(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

std::string pooldir_read(const fs::path& path) {
  auto text = support::read_file(path.string());
  return text ? *text : std::string("<unreadable>");
}

// An outside file and directory that nothing of the pool may touch.
struct Outside {
  explicit Outside(const test_support::TempDir& dir)
      : file(dir.write("precious.txt", "keep")), folder(dir / "documents") {
    fs::create_directories(folder);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    std::ofstream(folder / "notes.lease") << "mine";
  }
  void expect_untouched() const {
    EXPECT_EQ(pooldir_read(file), "keep");
    EXPECT_EQ(pooldir_mode(file), 0644u);
    EXPECT_EQ(pooldir_mode(folder), 0755u);
    EXPECT_EQ(pooldir_read(folder / "notes.lease"), "mine");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  }
  fs::path file;
  fs::path folder;
};

// The group of a new directory of this user's is their own private group
// on a system with user-private groups (root's is on Debian); a test of
// that case is skipped elsewhere.
bool group_is_private(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  info.st_mode |= S_IWGRP;
  return group_is_owners(info);
}

// The fix of a directory others may write to, the top of its tree; a
// path with a space is quoted for the shell.
std::string fix(const fs::path& path) {
  const std::string word =
      path.string().find(' ') == std::string::npos ? path.string() : "'" + path.string() + "'";
  return "; fix it with `chmod -R go-w " + word + "`";
}

// Root's way out where it runs with another user's HOME.
const std::string k_run_as_owner = "; run tallyforge as that user, or with `sudo -H`";

std::string belongs_to_nobody() {
  return "it belongs to uid 65534, not to this user (uid " + std::to_string(::geteuid()) + ")";
}

enum class Group { own, shared };

// Gives `path` the group: its own (left as made: a private group is
// needed), or nogroup, which has other members than this user.
bool takes_group(const fs::path& path, Group group) {
  if (group == Group::own) return group_is_private(path);
  return ::chown(path.c_str(), static_cast<uid_t>(-1), k_other_user) == 0;
}

TEST(PrivateDir, DirectoriesOthersCouldWriteOrOwnAreRefused) {
  test_support::TempDir dir("pooldir-refuse");
  struct Row {
    std::string name;
    mode_t mode;
    bool foreign;
    Group group;
    std::string refusal;  // empty: accepted, and made 0700; else without the fix
  };
  const fs::path at = dir / "servers";
  const std::vector<Row> rows = {
      {"wide-open", 0777, false, Group::own, "group or others may write to it (mode 0777)"},
      {"group-writable, a shared group", 0770, false, Group::shared,
       "group or others may write to it (mode 0770)"},
      {"group-writable, the owner's private group (umask 002)", 0775, false, Group::own, ""},
      {"others-writable", 0703, false, Group::own, "group or others may write to it (mode 0703)"},
      {"readable", 0755, false, Group::own, ""},
      {"foreign", 0700, true, Group::own, belongs_to_nobody()},
  };
  const auto pool = PrivateDir::make_root(at, "pool");
  ASSERT_TRUE(pool.has_value()) << pool.error().text();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = at / row.name;
    fs::create_directories(path / "leases");
    std::ofstream(path / "leases" / "x.lease") << "{";
    ::chmod(path.c_str(), row.mode);
    if (row.foreign && ::chown(path.c_str(), k_other_user, k_other_user) != 0) {
      continue;  // only root can hand a directory to another user
    }
    if (!row.foreign && !takes_group(path, row.group)) continue;
    const auto opened = PrivateDir::open(path, "pool");
    const auto made = pool->make_subdir(row.name);
    const auto found = pool->open_subdir(row.name);
    if (row.refusal.empty()) {
      ASSERT_TRUE(opened.has_value() && made.has_value() && found.has_value());
      EXPECT_EQ(pooldir_mode(path), 0700u);
    } else {
      // Opened alone, the directory is the top of its tree; below the pool,
      // the fix settles the whole pool at once.
      const std::string refused =
          "refusing the pool directory " + path.string() + ": " + row.refusal;
      const bool fixable = !row.foreign;
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().text(), refused + (fixable ? fix(path) : ""));
      const std::string below = refused + (fixable ? "; fix it and the rest of " + at.string() +
                                                         " with `chmod -R go-w " + at.string() + "`"
                                                   : "");
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error().text(), below);
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().text(), below);
      EXPECT_EQ(pooldir_mode(path), row.mode);
    }
    EXPECT_EQ(pooldir_read(path / "leases" / "x.lease"), "{");
  }
  // The pool directory itself, whatever its path; where a walk starts,
  // another user's directory names the way out for root.
  ::chmod(at.c_str(), 0777);
  const auto wide_root = PrivateDir::make_root(at, "pool");
  ASSERT_FALSE(wide_root.has_value());
  EXPECT_EQ(wide_root.error().text(), "refusing the pool directory " + at.string() +
                                          ": group or others may write to it (mode 0777)" +
                                          fix(at));
  ::chmod(at.c_str(), 0700);
  if (::chown(at.c_str(), k_other_user, k_other_user) == 0) {
    const auto foreign_root = PrivateDir::make_root(at, "pool");
    ASSERT_FALSE(foreign_root.has_value());
    EXPECT_EQ(foreign_root.error().text(), "refusing the pool directory " + at.string() + ": " +
                                               belongs_to_nobody() + "; move it away");
  }
}

// A fix is a command the user may paste: a path with a space, a quote or a
// `$(...)` stays one inert word in it.
TEST(PrivateDir, AFixQuotesThePathForTheShell) {
  test_support::TempDir dir("pooldir-quoted");
  const fs::path at = dir / "it's $(id) here";
  fs::create_directories(at);
  ::chmod(at.c_str(), 0777);
  const auto opened = PrivateDir::open(at, "pool");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), "refusing the pool directory " + at.string() +
                                       ": group or others may write to it (mode 0777); fix it "
                                       "with `chmod -R go-w '" +
                                       dir.path().string() + "/it'\\''s $(id) here'`");
}

// A directory the user named: taken as the user left it when it passes the
// rule (their own, a private group's write bit allowed), its mode never
// changed; a link to it is followed. A shared sticky directory is refused:
// others may add names to it.
TEST(PrivateDir, AUserNamedRootKeepsItsModeAndASharedStickyOneIsRefused) {
  test_support::TempDir dir("pooldir-user-root");
  struct Row {
    std::string name;
    mode_t mode;
    bool foreign;
    Group group;
    std::string refusal;  // empty: accepted, its mode kept; else without the path's fix
  };
  const std::vector<Row> rows = {
      {"readable", 0755, false, Group::own, ""},
      {"private-group", 0775, false, Group::own, ""},
      {"shared-group", 0775, false, Group::shared, "group or others may write to it (mode 0775)"},
      {"sticky-shared", 01777, false, Group::own,
       "it is a shared directory others may add names to (mode 1777); name a directory of your "
       "own"},
      {"wide-open", 0777, false, Group::own, "group or others may write to it (mode 0777)"},
      {"foreign", 0755, true, Group::own, belongs_to_nobody() + "; move it away"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = dir / row.name;
    fs::create_directories(path);
    ::chmod(path.c_str(), row.mode);
    if (row.foreign && ::chown(path.c_str(), k_other_user, k_other_user) != 0) continue;
    if (!row.foreign && !takes_group(path, row.group)) continue;
    fs::create_directory_symlink(path, dir / (row.name + "-link"));
    for (const fs::path& named : {path, dir / (row.name + "-link")}) {
      const auto opened = PrivateDir::open_user_root(named, "history", /*create=*/false);
      if (row.refusal.empty()) {
        ASSERT_TRUE(opened.has_value()) << opened.error().text();
      } else {
        ASSERT_FALSE(opened.has_value());
        const bool fixable = row.refusal.starts_with("group or others");
        EXPECT_EQ(opened.error().text(), "refusing the history directory " + named.string() + ": " +
                                             row.refusal + (fixable ? fix(named) : ""));
      }
    }
    EXPECT_EQ(pooldir_mode(path), row.mode);
  }
  const auto missing = PrivateDir::open_user_root(dir / "new/store", "history", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
  ASSERT_TRUE(PrivateDir::open_user_root(dir / "new/store", "history", true).has_value());
  EXPECT_EQ(pooldir_mode(dir / "new/store"), 0700u);
  // A regular file of the user's at the name is refused and stays.
  std::ofstream(dir / "notes") << "mine";
  const auto file = PrivateDir::open_user_root(dir / "notes", "history", true);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().text(), "refusing the history directory " + (dir / "notes").string() +
                                     ": it is a regular file, not a directory");
  EXPECT_EQ(pooldir_read(dir / "notes"), "mine");
}

// On the way to a root, a link is followed only when no one else can have
// put it there, and nothing is made inside another user's directory.
TEST(PrivateDir, TheWalkToARootRefusesPlantedLinksAndCreatesNothingInAnotherUsersDirectory) {
  test_support::TempDir dir("pooldir-walk");
  const Outside outside(dir);
  const std::string self = std::to_string(::geteuid());
  const bool root = ::geteuid() == 0;

  // A state home others may write to, not sticky: a link there is refused,
  // whoever owns it.
  const fs::path open_home = dir / "open-home";
  fs::create_directories(open_home);
  ::chmod(open_home.c_str(), 0777);
  fs::create_directory_symlink(outside.folder, open_home / "tallyforge");
  const auto planted = PrivateDir::make_root(open_home / "tallyforge", "state");
  ASSERT_FALSE(planted.has_value());
  EXPECT_EQ(planted.error().text(), "refusing the state directory " +
                                        (open_home / "tallyforge").string() +
                                        ": it is a link in a directory others may write to "
                                        "(mode 0777)");
  // Further down the way too.
  const auto below = PrivateDir::make_root(open_home / "tallyforge" / "history", "state");
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error().text(), planted.error().text());

  // In a sticky one, the user's own link is followed, and its target is the
  // user's: its mode stays.
  const fs::path sticky = dir / "sticky";
  fs::create_directories(sticky);
  ::chmod(sticky.c_str(), 01777);
  fs::create_directory_symlink(outside.folder, sticky / "tallyforge");
  ASSERT_TRUE(PrivateDir::make_root(sticky / "tallyforge", "state").has_value());
  if (root) {
    // Another user's link, in the sticky directory or a closed one.
    for (const fs::path& home : {sticky, dir.path()}) {
      SCOPED_TRACE(home);
      const fs::path link = home / "theirs";
      fs::create_directory_symlink(outside.folder, link);
      ASSERT_EQ(::lchown(link.c_str(), k_other_user, k_other_user), 0);
      const auto theirs = PrivateDir::make_root(link, "state");
      ASSERT_FALSE(theirs.has_value());
      EXPECT_EQ(theirs.error().text(),
                "refusing the state directory " + link.string() +
                    ": it is a link that belongs to uid 65534, not to this user (uid 0)");
    }

    // Root with another user's HOME makes nothing in it.
    const fs::path home = dir / "home";
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), k_other_user, k_other_user), 0);
    const auto made = PrivateDir::make_root(home / ".local/state/tallyforge", "state");
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().text(), "refusing to create " + (home / ".local").string() +
                                       " for the state directory: " + home.string() +
                                       " belongs to uid 65534, not to this user (uid 0)" +
                                       k_run_as_owner);
    EXPECT_TRUE(fs::is_empty(home));
    // And where that user's state root already is.
    fs::create_directories(home / ".local/state/tallyforge");
    for (const char* made_dir : {".local", ".local/state", ".local/state/tallyforge"}) {
      ASSERT_EQ(::chown((home / made_dir).c_str(), k_other_user, k_other_user), 0);
    }
    const auto theirs = PrivateDir::make_root(home / ".local/state/tallyforge", "state");
    ASSERT_FALSE(theirs.has_value());
    EXPECT_EQ(theirs.error().text(), "refusing the state directory " +
                                         (home / ".local/state/tallyforge").string() + ": " +
                                         belongs_to_nobody() + k_run_as_owner);
  }
  outside.expect_untouched();

  // ".." after a link goes where the kernel takes it.
  fs::create_directories(dir / "a/b");
  fs::create_directory_symlink(dir / "a/b", dir / "ab");
  ASSERT_TRUE(PrivateDir::make_root(dir / "ab/../made", "state").has_value());
  EXPECT_TRUE(fs::is_directory(dir / "a/made"));
  EXPECT_FALSE(fs::exists(dir / "made"));
}

// At a name the user may point elsewhere (a store moved to another disk)
// the user's link is followed, its target's mode kept; nothing the user
// put at a directory's name is removed.
TEST(PrivateDir, AStoreTheUserLinkedElsewhereIsFollowedAndTheirFilesStay) {
  test_support::TempDir dir("pooldir-store-link");
  const auto root = PrivateDir::make_root(dir / "tallyforge", "state");
  ASSERT_TRUE(root.has_value()) << root.error().text();
  const fs::path at = root->path();
  const fs::path disk = dir / "disk";
  fs::create_directories(disk / "history");
  ::chmod((disk / "history").c_str(), 0755);
  fs::create_directory_symlink(disk / "history", at / "history");
  for (const bool make : {true, false}) {
    SCOPED_TRACE(make ? "make_subdir" : "open_subdir");
    const std::optional<PrivateDir> store =
        make ? std::optional<PrivateDir>(root->make_subdir("history", NameOwner::user).value())
             : root->open_subdir("history", NameOwner::user).value();
    ASSERT_TRUE(store.has_value());
    EXPECT_EQ(store->path(), at / "history");
    EXPECT_TRUE(fs::is_symlink(at / "history"));
    EXPECT_EQ(pooldir_mode(disk / "history"), 0755u);
  }
  std::ofstream(dir / "elsewhere.txt") << "mine";
  struct Row {
    std::string name;
    std::function<void(const fs::path&)> plant;
    std::string refusal;
    fs::path named{};  // where the refusal is, when not at the name
  };
  const std::vector<Row> rows = {
      {"a link to a directory others may write to",
       [&](const fs::path& name) {
         fs::create_directories(disk / "open");
         ::chmod((disk / "open").c_str(), 0777);
         fs::create_directory_symlink(disk / "open", name);
       },
       "group or others may write to it (mode 0777)"},
      {"a dangling link",
       [&](const fs::path& name) { fs::create_directory_symlink(disk / "gone", name); },
       "it is a link to " + (disk / "gone").string() + ", which does not exist"},
      {"a link to a file",
       [&](const fs::path& name) { fs::create_symlink(dir / "elsewhere.txt", name); },
       "it is a regular file, not a directory", dir / "elsewhere.txt"},
      {"a regular file", [&](const fs::path& name) { std::ofstream(name) << "mine"; },
       "it is a regular file, not a directory"},
      {"a FIFO", [&](const fs::path& name) { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); },
       "it is a FIFO, not a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path name = at / "sessions";
    fs::remove(name);
    row.plant(name);
    const fs::path named = row.named.empty() ? name : row.named;
    const std::string expected = "refusing the state directory " + named.string() + ": " +
                                 row.refusal + (row.refusal.starts_with("group") ? fix(named) : "");
    const auto made = root->make_subdir("sessions", NameOwner::user);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().text(), expected);
    const auto found = root->open_subdir("sessions", NameOwner::user);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().text(), expected);
    EXPECT_TRUE(fs::exists(fs::symlink_status(name)));
  }
  EXPECT_EQ(pooldir_read(dir / "elsewhere.txt"), "mine");
  EXPECT_EQ(pooldir_mode(disk / "open"), 0777u);

  // At the program's own names a regular file is refused and stays too; a
  // reader leaves a link or a FIFO where it is.
  std::ofstream(at / "project") << "mine";
  const auto file = root->make_subdir("project");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().text(), "refusing the state directory " + (at / "project").string() +
                                     ": it is a regular file, not a directory");
  EXPECT_EQ(pooldir_read(at / "project"), "mine");
  ASSERT_EQ(::mkfifo((at / "fifo").c_str(), 0600), 0);
  const auto fifo = root->open_subdir("fifo");
  ASSERT_TRUE(fifo.has_value());
  EXPECT_FALSE(fifo->has_value());
  EXPECT_TRUE(fs::exists(fs::symlink_status(at / "fifo")));
}

TEST(PrivateDir, RecordsOfTheWrongKindOrSizeAreDamagedWithoutBeingRead) {
  test_support::TempDir dir("pooldir-records");
  const Outside outside(dir);
  const auto entry = PrivateDir::make_root(dir / "entry", "pool");
  ASSERT_TRUE(entry.has_value()) << entry.error().text();
  const fs::path at = entry->path();
  ASSERT_EQ(::mkfifo((at / "fifo").c_str(), 0600), 0);
  fs::create_symlink(outside.file, at / "link");
  fs::create_symlink("/dev/zero", at / "zero");
  fs::create_directories(at / "folder");
  std::ofstream(at / "largest") << std::string(k_record_limit, ' ');
  std::ofstream(at / "too-large") << std::string(k_record_limit + 1, ' ');
  std::ofstream(at / "fine") << R"({"pid":1})";
  fs::create_hard_link(outside.file, at / "hard-link");
  std::ofstream(at / "foreign") << R"({"pid":1})";
  const bool foreign = ::chown((at / "foreign").c_str(), k_other_user, k_other_user) == 0;
  struct Row {
    std::string name;
    RecordState state;
  };
  for (const Row& row :
       std::vector<Row>{{"missing", RecordState::absent},
                        {"fifo", RecordState::damaged},
                        {"link", RecordState::damaged},
                        {"zero", RecordState::damaged},
                        {"folder", RecordState::damaged},
                        {"too-large", RecordState::damaged},
                        {"largest", RecordState::present},
                        {"fine", RecordState::present},
                        {"hard-link", RecordState::damaged},
                        {"foreign", foreign ? RecordState::damaged : RecordState::present}}) {
    SCOPED_TRACE(row.name);
    const RecordRead read = entry->read_record(row.name);
    EXPECT_EQ(read.state, row.state);
    if (row.state != RecordState::present) {
      EXPECT_EQ(read.text, "");
    }
  }
  EXPECT_EQ(entry->read_record("fine").text, R"({"pid":1})");
  // A record's name removes as a name: the link goes, its target stays.
  entry->remove("link");
  EXPECT_FALSE(fs::exists(fs::symlink_status(at / "link")));
  outside.expect_untouched();
}

TEST(PrivateDir, WritesAndModeChangesNeverGoThroughWhatStandsAtTheName) {
  test_support::TempDir dir("pooldir-writes");
  const Outside outside(dir);
  const auto entry = PrivateDir::make_root(dir / "entry", "pool");
  ASSERT_TRUE(entry.has_value()) << entry.error().text();
  const fs::path at = entry->path();
  fs::create_symlink(outside.file, at / "record");
  fs::create_symlink(outside.file, at / "record.tmp");
  fs::create_symlink(outside.file, at / "locked");
  fs::create_symlink(outside.file, at / ".locked.tmp");
  fs::create_symlink(outside.file, at / ".lock");
  fs::create_hard_link(outside.file, at / "sweeper.log");
  fs::create_hard_link(outside.file, at / "hard.json");
  ASSERT_EQ(::mkfifo((at / "sweeper.json").c_str(), 0600), 0);
  fs::create_symlink(outside.folder, at / "sock");
  fs::create_symlink(outside.folder, at / "leases");
  std::ofstream(at / "wide") << "old text";
  fs::permissions(at / "wide", fs::perms::all);

  ASSERT_TRUE(entry->replace_record("record", "record.tmp", "new").has_value());
  const auto locked = entry->replace_locked_record("locked", ".locked.tmp", "held");
  ASSERT_TRUE(locked.has_value()) << locked.error().text();
  ASSERT_TRUE(entry->write_record("sweeper.json", "{}").has_value());
  ASSERT_TRUE(entry->write_record("wide", "new").has_value());
  ASSERT_TRUE(entry->open_private_file(".lock", O_RDWR).has_value());
  ASSERT_TRUE(entry->open_private_file("sweeper.log", O_WRONLY | O_APPEND).has_value());
  ASSERT_TRUE(entry->write_record("hard.json", "{}").has_value());
  const auto sock = entry->make_subdir("sock");
  ASSERT_TRUE(sock.has_value()) << sock.error().text();
  const auto leases = entry->open_subdir("leases");
  ASSERT_TRUE(leases.has_value());
  EXPECT_FALSE(leases->has_value());

  EXPECT_EQ(pooldir_read(at / "record"), "new");
  EXPECT_FALSE(fs::exists(fs::symlink_status(at / "record.tmp")));
  EXPECT_EQ(pooldir_read(at / "locked"), "held");
  EXPECT_FALSE(fs::exists(fs::symlink_status(at / ".locked.tmp")));
  // The returned descriptor holds the lock of the file under the name.
  const auto other = support::open_file((at / "locked").string(), O_RDONLY);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(::flock(other->get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(pooldir_read(at / "sweeper.json"), "{}");
  EXPECT_EQ(pooldir_read(at / "wide"), "new");
  EXPECT_EQ(pooldir_read(at / "hard.json"), "{}");
  EXPECT_EQ(pooldir_read(at / "sweeper.log"), "");
  for (const char* name :
       {"record", "locked", "sweeper.json", ".lock", "wide", "sweeper.log", "hard.json"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at / name)));
    EXPECT_EQ(pooldir_mode(at / name), 0600u);
  }
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(at / "sock")));
  EXPECT_EQ(pooldir_mode(at / "sock"), 0700u);
  // A reader removes nothing: the link stays until a writer needs the name.
  EXPECT_TRUE(fs::is_symlink(at / "leases"));
  outside.expect_untouched();
}

// An access list that lets another user or a group write counts as others'
// write, whatever else the mode shows; its mask limits every entry, and
// the fix given (chmod's group bits are the mask) settles it.
TEST(PrivateDir, AnAccessListLettingSomeoneElseWriteIsRefused) {
  using namespace test_support;
  test_support::TempDir dir("pooldir-acl");
  const std::uint32_t self = ::geteuid();
  struct Row {
    std::string name;
    std::vector<AccessEntry> list;
    std::string refusal;  // empty: accepted; else without the fix
  };
  const std::vector<Row> rows = {
      {"another user may write", user_may_write(k_other_user),
       "its access list lets uid 65534 write to it (mode 0775)"},
      {"a named group may write",
       {{k_acl_user_obj, 07},
        {k_acl_group_obj, 05},
        {k_acl_group, 07, 100},
        {k_acl_mask, 07},
        {k_acl_other, 05}},
       "its access list lets gid 100 write to it (mode 0775)"},
      {"the mask takes the write away",
       {{k_acl_user_obj, 07},
        {k_acl_user, 07, k_other_user},
        {k_acl_group_obj, 05},
        {k_acl_mask, 05},
        {k_acl_other, 05}},
       ""},
      {"the owner named again", user_may_write(self), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = dir / row.name;
    fs::create_directories(path);
    if (!set_access_list(path, row.list)) GTEST_SKIP() << "no access lists here";
    const auto opened = PrivateDir::open_user_root(path, "session", /*create=*/false);
    if (row.refusal.empty()) {
      EXPECT_TRUE(opened.has_value()) << opened.error().text();
      continue;
    }
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().text(),
              "refusing the session directory " + path.string() + ": " + row.refusal + fix(path));
    fs::permissions(path, fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    EXPECT_TRUE(PrivateDir::open_user_root(path, "session", false).has_value());
  }
}

// Runs `body` in a child process as uid and gid 65534 with no other
// groups, and returns what it returned.
std::string as_other_user(const std::function<std::string()>& body) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return "<no pipe>";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    if (::setgroups(0, nullptr) != 0 ||
        ::setresgid(k_other_user, k_other_user, k_other_user) != 0 ||
        ::setresuid(k_other_user, k_other_user, k_other_user) != 0) {
      std::_Exit(3);
    }
    const std::string text = body();
    const bool written = support::write_all(ends[1], text).has_value();
    std::_Exit(written ? 0 : 4);
  }
  ::close(ends[1]);
  const support::Fd reader(ends[0]);
  auto text = support::read_input(reader.get());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<the child failed>";
  return text ? *text : "<unreadable>";
}

// A home below a directory this user may only traverse (root's 0711) is
// reached, its directories made and listed; a directory on the way this
// user may not search, or may not add to, and a directory of the user's
// they may not list are named with the change that would let them.
TEST(PrivateDir, AWayThisUserMayOnlyTraverseIsWalked) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const test_support::ReachableDir parent("pooldir-traverse");
  if (parent.path().empty()) GTEST_SKIP() << "no directory another user can reach";
  const fs::path home = parent.path() / "home";
  const fs::path closed = parent.path() / "closed";
  const fs::path roots = parent.path() / "roots";
  for (const fs::path& made : {home, closed / "home", roots}) fs::create_directories(made);
  ::chmod(closed.c_str(), 0700);
  ::chmod(roots.c_str(), 0755);
  fs::create_directories(home / "unlisted");
  ::chmod((home / "unlisted").c_str(), 0300);
  for (const fs::path& theirs : {home, home / "unlisted", closed / "home"}) {
    ASSERT_EQ(::chown(theirs.c_str(), k_other_user, k_other_user), 0);
  }

  const std::string got = as_other_user([&] {
    std::string out;
    const auto line = [&](const auto& result) {
      out += (result ? std::string("ok") : result.error().text()) + "\n";
    };
    const auto root = PrivateDir::make_root(home / ".local/state/tallyforge", "state");
    line(root);
    if (root) {
      line(root->write_record("record", "text"));
      out += root->read_record("record").text + "\n";
      out += std::to_string(root->names().size()) + "\n";
      line(root->make_subdir("sessions"));
    }
    line(PrivateDir::find_root(home / ".local/state/tallyforge", "state"));
    line(PrivateDir::open_user_root(home / "h", "history", /*create=*/true));
    line(PrivateDir::make_root(closed / "home/state", "state"));
    line(PrivateDir::make_root(roots / "state", "state"));
    line(PrivateDir::open_user_root(home / "unlisted", "history", /*create=*/false));
    return out;
  });
  const std::string nobody = "this user (uid 65534) may not ";
  EXPECT_EQ(got,
            "ok\nok\ntext\n1\nok\nok\nok\n"
            "cannot reach the state directory " +
                (closed / "home/state").string() + ": " + nobody + "search " + closed.string() +
                " (mode 0700, owned by uid 0); its owner (uid 0) can fix it with `chmod o+x " +
                closed.string() +
                "`\n"
                "cannot create " +
                (roots / "state").string() + " for the state directory: " + nobody + "write to " +
                roots.string() +
                " (mode 0755, owned by uid 0); create it as uid 0 and hand it to this user\n"
                "cannot read the history directory " +
                (home / "unlisted").string() + ": " + nobody + "list " +
                (home / "unlisted").string() +
                " (mode 0300, owned by uid 65534); fix it with `chmod u+rwx " +
                (home / "unlisted").string() + "`\n");
  EXPECT_EQ(pooldir_mode(home / ".local/state/tallyforge"), 0700u);
  EXPECT_TRUE(fs::is_directory(home / "h"));
}

}  // namespace
}  // namespace tallyforge::io
