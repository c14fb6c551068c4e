#include "core/io/private_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/support/fs.hpp"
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

TEST(PrivateDir, DirectoriesOthersCouldWriteOrOwnAreRefused) {
  test_support::TempDir dir("pooldir-refuse");
  const uid_t user = ::geteuid();
  struct Row {
    std::string name;
    mode_t mode;
    bool foreign;
    std::string refusal;  // empty: accepted, and made 0700
  };
  const std::vector<Row> rows = {
      {"wide-open", 0777, false, "group or others may write to it (mode 0777)"},
      {"group-writable", 0770, false, "group or others may write to it (mode 0770)"},
      {"others-writable", 0703, false, "group or others may write to it (mode 0703)"},
      {"readable", 0755, false, ""},
      {"foreign", 0700, true,
       "it belongs to uid 65534, not to this user (uid " + std::to_string(user) + ")"},
  };
  const auto pool = PrivateDir::make_root(dir / "servers", "pool");
  ASSERT_TRUE(pool.has_value()) << pool.error().text();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = dir / "servers" / row.name;
    fs::create_directories(path / "leases");
    std::ofstream(path / "leases" / "x.lease") << "{";
    ::chmod(path.c_str(), row.mode);
    if (row.foreign && ::chown(path.c_str(), k_other_user, k_other_user) != 0) {
      continue;  // only root can hand a directory to another user
    }
    const auto opened = PrivateDir::open(path, "pool");
    const auto made = pool->make_subdir(row.name);
    const auto found = pool->open_subdir(row.name);
    if (row.refusal.empty()) {
      ASSERT_TRUE(opened.has_value() && made.has_value() && found.has_value());
      EXPECT_EQ(pooldir_mode(path), 0700u);
    } else {
      const std::string expected =
          "refusing the pool directory " + path.string() + ": " + row.refusal;
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().text(), expected);
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error().text(), expected);
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().text(), expected);
      EXPECT_EQ(pooldir_mode(path), row.mode);
    }
    EXPECT_EQ(pooldir_read(path / "leases" / "x.lease"), "{");
  }
  // The pool directory itself, whatever its path.
  const std::string servers = (dir / "servers").string();
  ::chmod(servers.c_str(), 0775);
  const auto wide_root = PrivateDir::make_root(servers, "pool");
  ASSERT_FALSE(wide_root.has_value());
  EXPECT_EQ(wide_root.error().text(), "refusing the pool directory " + servers +
                                          ": group or others may write to it (mode 0775)");
  ::chmod(servers.c_str(), 0700);
  if (::chown(servers.c_str(), k_other_user, k_other_user) == 0) {
    const auto foreign_root = PrivateDir::make_root(servers, "pool");
    ASSERT_FALSE(foreign_root.has_value());
    EXPECT_EQ(foreign_root.error().text(), "refusing the pool directory " + servers +
                                               ": it belongs to uid 65534, not to this user (uid " +
                                               std::to_string(user) + ")");
  }
}

// A directory the user named: taken as the user left it when it is theirs
// and closed to others, or sticky like /tmp; a link to it is followed.
TEST(PrivateDir, AUserNamedRootKeepsItsModeAndMayBeASharedStickyDirectory) {
  test_support::TempDir dir("pooldir-user-root");
  struct Row {
    std::string name;
    mode_t mode;
    bool foreign;
    std::string refusal;  // empty: accepted, its mode kept
  };
  const std::vector<Row> rows = {
      {"readable", 0755, false, ""},
      {"sticky-shared", 01777, false, ""},
      {"sticky-shared-foreign", 01777, true, ""},
      {"wide-open", 0777, false, "group or others may write to it (mode 0777)"},
      {"foreign", 0755, true,
       "it belongs to uid 65534, not to this user (uid " + std::to_string(::geteuid()) + ")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = dir / row.name;
    fs::create_directories(path);
    ::chmod(path.c_str(), row.mode);
    if (row.foreign && ::chown(path.c_str(), k_other_user, k_other_user) != 0) continue;
    fs::create_directory_symlink(path, dir / (row.name + "-link"));
    for (const fs::path& named : {path, dir / (row.name + "-link")}) {
      const auto opened = PrivateDir::open_user_root(named, "history", /*create=*/false);
      if (row.refusal.empty()) {
        ASSERT_TRUE(opened.has_value()) << opened.error().text();
      } else {
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().text(),
                  "refusing the history directory " + named.string() + ": " + row.refusal);
      }
    }
    EXPECT_EQ(pooldir_mode(path), row.mode);
  }
  const auto missing = PrivateDir::open_user_root(dir / "new/store", "history", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
  ASSERT_TRUE(PrivateDir::open_user_root(dir / "new/store", "history", true).has_value());
  EXPECT_EQ(pooldir_mode(dir / "new/store"), 0700u);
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
  EXPECT_FALSE(fs::exists(fs::symlink_status(at / "leases")));
  outside.expect_untouched();
}

}  // namespace
}  // namespace tallyforge::io
