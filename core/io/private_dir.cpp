// Why descriptors: the names in the state directory are predictable (an
// OpenCode pool entry's key depends on the harness alone, a session file's
// on the project and the session name), so a path walked afresh for every
// step would follow whatever another local user or a careless process put
// in its way. Each directory is opened with O_NOFOLLOW|O_DIRECTORY and
// checked on that descriptor, so the check and every later use concern the
// same directory; the names inside are then reached with openat, fstatat,
// unlinkat and renameat, none of which follows a final link.
//
// Directories are first opened O_PATH, which needs only search permission:
// a home below a root-owned 0711 directory is reached though the user may
// not list what holds it. Only a directory the program keeps (a PrivateDir)
// is opened again for reading, through "." of its O_PATH descriptor (the
// same directory), after its owner is checked: it is listed, synced and
// narrowed, which an O_PATH descriptor cannot do. Where the system says no
// on the way (a directory this user may not search, or may not add to), the
// error names that directory and the change that would let the user pass.
//
// A record is looked at with fstatat before it is opened, so a FIFO or a
// device is never opened at all, and opened O_NONBLOCK|O_NOFOLLOW with the
// kind checked again on the descriptor, so a swap between the two cannot
// make us block or follow. A record must also be the user's own with a
// single link: a file another user made, or a hard link to a file
// elsewhere, is damaged, so the pool never writes through it and nothing
// reads what someone else put there. Temporaries are created O_EXCL: a name left
// there (a crash, or a plant) is removed and the create tried again.
#include "core/io/private_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>

#include "core/io/write_access.hpp"
#include "core/support/text/shell_word.hpp"
#include "core/support/try.hpp"

namespace tallyforge::io {

using support::Fd;
using support::OsError;
namespace fs = std::filesystem;

namespace {

constexpr mode_t k_private_dir_mode = 0700;
constexpr mode_t k_private_file_mode = 0600;
constexpr int k_dir_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// A directory passed through: search permission is enough to open it.
constexpr int k_way_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
// A name that keeps changing kind under us is given up on after this many
// removals.
constexpr int k_name_attempts = 4;
// Links followed on one walk before it counts as a loop, as the kernel
// counts them.
constexpr int k_link_limit = 40;

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

OsError refusal(std::string_view role, const fs::path& path, const std::string& reason) {
  return OsError{
      0, "refusing the " + std::string(role) + " directory " + path.string() + ": " + reason};
}

// What a refusal of another user's directory advises.
enum class Advice : std::uint8_t {
  none,
  // It stands in this user's own directory: someone else put it there.
  move_away,
  // Root meets another user's directory where it runs with that user's
  // HOME (sudo without -H, a container).
  run_as_owner,
};

// The advice for another user's directory found where a walk starts or
// passes, in a directory of `holder`'s.
Advice advice_for(uid_t owner, uid_t holder) {
  if (holder == ::geteuid()) return Advice::move_away;
  if (holder == owner && ::geteuid() == 0) return Advice::run_as_owner;
  return Advice::none;
}

// "belongs to uid N, not to this user (uid M)", with the advice.
std::string foreign_owner(uid_t owner, Advice advice) {
  std::string text = "belongs to uid " + std::to_string(owner) + ", not to this user (uid " +
                     std::to_string(::geteuid()) + ")";
  if (advice == Advice::move_away) text += "; move it away";
  if (advice == Advice::run_as_owner) text += "; run tallyforge as that user, or with `sudo -H`";
  return text;
}

// Who else may write to the directory `fd`; an error naming it when its
// access list cannot be read.
std::expected<domain::OtherWriters, OsError> writers_of(int fd, const struct stat& info,
                                                        const fs::path& path) {
  auto writers = other_writers(fd, info);
  if (!writers) {
    return std::unexpected(
        OsError{writers.error().code, writers.error().what + " of " + path.string()});
  }
  return writers;
}

// "group or others may write to it (mode 0775)", or the access-list entry
// that lets someone.
std::string who_may_write(const domain::OtherWriters& writers, mode_t mode) {
  const std::string shown = " (mode " + octal_mode(mode) + ")";
  if (writers.others || writers.group) return "group or others may write to it" + shown;
  return "its access list lets " + writers.listed + " write to it" + shown;
}

// The refusal of a directory others may write to, with its fix, which names
// `top`, the top of the tree the program walked into (the state root, a
// store the user named or linked, a root of the program's): an earlier
// version made everything below it with the same umask, so one recursive
// command settles the directory and all that lies beside and below it. A
// shared sticky directory cannot be fixed: the user names another.
std::string open_to_writes(const fs::path& path, const domain::OtherWriters& writers, mode_t mode,
                           const fs::path& top) {
  if ((mode & S_ISVTX) != 0 && writers.others) {
    return "it is a shared directory others may add names to (mode " + octal_mode(mode) +
           "); name a directory of your own";
  }
  const std::string command = "`chmod -R go-w " + support::shell_word(top.string()) + "`";
  if (top == path) return who_may_write(writers, mode) + "; fix it with " + command;
  return who_may_write(writers, mode) + "; fix it and the rest of " + top.string() + " with " +
         command;
}

std::string kind_text(mode_t mode) {
  return S_ISREG(mode) ? "a regular file" : std::string(support::file_kind(mode));
}

// The permission class this user falls in for `dir`: "u", "g" or "o".
std::string_view user_class(const struct stat& dir) {
  if (dir.st_uid == ::geteuid()) return "u";
  if (dir.st_gid == ::getegid()) return "g";
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(static_cast<std::size_t>(std::max(count, 0)));
  return std::find(groups.begin(), groups.end(), dir.st_gid) != groups.end() ? "g" : "o";
}

// "this user (uid N) may not search DIR (mode 0700, owned by uid 0)".
std::string not_allowed(std::string_view action, const fs::path& dir, const struct stat& info) {
  return "this user (uid " + std::to_string(::geteuid()) + ") may not " + std::string(action) +
         " " + dir.string() + " (mode " + octal_mode(info.st_mode) + ", owned by uid " +
         std::to_string(info.st_uid) + ")";
}

// The error of a walk that may not pass `dir` (whose descriptor is `fd`) on
// its way to `path`: searching it needs its execute bit for this user,
// which only the directory's owner (or root) can give.
OsError may_not_search(int fd, const fs::path& dir, const fs::path& path, std::string_view role) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return OsError::from_errno("fstat");
  const std::string shown = dir.empty() ? std::string(".") : dir.string();
  const std::string who =
      info.st_uid == ::geteuid()
          ? std::string("fix it with")
          : "its owner (uid " + std::to_string(info.st_uid) + ") can fix it with";
  return OsError{0, "cannot reach the " + std::string(role) + " directory " + path.string() + ": " +
                        not_allowed("search", shown, info) + "; " + who + " `chmod " +
                        std::string(user_class(info)) + "+x " + support::shell_word(shown) + "`"};
}

// The error of a walk that may not add `made` to `dir`: a directory of
// this user's gets the fix; another's is for its owner to change.
OsError may_not_create(int fd, const fs::path& dir, const fs::path& made, std::string_view role) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return OsError::from_errno("fstat");
  const std::string shown = dir.empty() ? std::string(".") : dir.string();
  std::string text = "cannot create " + made.string() + " for the " + std::string(role) +
                     " directory: " + not_allowed("write to", shown, info);
  if (info.st_uid == ::geteuid()) {
    text += "; fix it with `chmod u+w " + support::shell_word(shown) + "`";
  } else {
    text += "; create it as uid " + std::to_string(info.st_uid) + " and hand it to this user";
  }
  return OsError{0, text};
}

// How check_dir judges a directory and words its refusals.
struct DirRule {
  std::string_view role;
  // The top of the tree the directory lies in (see open_to_writes).
  const fs::path& top;
  // The directory is the program's, made at its own place: read or search
  // access of group and others is taken away. One the user named or
  // reached through a link keeps its mode.
  bool narrow = false;
  Advice advice = Advice::none;
};

// The one rule for a directory of the program's state or one the user
// named for it, checked on `way` (its O_PATH descriptor): this user's own,
// and closed to others' writes (a group write bit counts as the owner's
// when the group is the owner's private group; access lists count). The
// directory is then opened for reading, and narrowed when the rule says.
std::expected<Fd, OsError> check_dir(const Fd& way, const fs::path& path, const DirRule& rule) {
  struct stat info {};
  if (::fstat(way.get(), &info) != 0) return std::unexpected(OsError::from_errno("fstat"));
  if (info.st_uid != ::geteuid()) {
    return std::unexpected(
        refusal(rule.role, path, "it " + foreign_owner(info.st_uid, rule.advice)));
  }
  Fd fd(::openat(way.get(), ".", k_dir_flags));
  if (!fd.valid()) {
    if (errno != EACCES) return std::unexpected(OsError::from_errno("open"));
    return std::unexpected(OsError{0, "cannot read the " + std::string(rule.role) + " directory " +
                                          path.string() + ": " + not_allowed("list", path, info) +
                                          "; fix it with `chmod u+rwx " +
                                          support::shell_word(path.string()) + "`"});
  }
  TRY_ASSIGN(const domain::OtherWriters writers, writers_of(fd.get(), info, path));
  if (writers.any()) {
    return std::unexpected(
        refusal(rule.role, path, open_to_writes(path, writers, info.st_mode, rule.top)));
  }
  if (rule.narrow && (info.st_mode & 077) != 0 && ::fchmod(fd.get(), k_private_dir_mode) != 0) {
    return std::unexpected(OsError::from_errno("fchmod"));
  }
  return fd;
}

// Why the link `link` in the directory `dir` (whose descriptor is `dir_fd`)
// must not be followed; none when it may be. It must be this user's or
// root's (root reaches everything anyway), and in a directory others may
// write to, that directory must be sticky and the link its owner's or this
// user's: the kernel's protected-symlinks rule, under which no one else can
// have put it there or swapped it.
std::expected<std::optional<std::string>, OsError> link_problem(int dir_fd, const struct stat& dir,
                                                                const fs::path& dir_path,
                                                                const struct stat& link) {
  const uid_t user = ::geteuid();
  if (link.st_uid != user && link.st_uid != 0) {
    return "it is a link that " + foreign_owner(link.st_uid, Advice::none);
  }
  TRY_ASSIGN(const domain::OtherWriters writers, writers_of(dir_fd, dir, dir_path));
  if (!writers.any()) return std::nullopt;
  if ((dir.st_mode & S_ISVTX) == 0) {
    return "it is a link in a directory others may write to (mode " + octal_mode(dir.st_mode) + ")";
  }
  if (link.st_uid != user && link.st_uid != dir.st_uid) {
    return "it is a link of uid " + std::to_string(link.st_uid) + " in a shared directory";
  }
  return std::nullopt;
}

// The directory `name` in `parent`, opened to pass through.
std::expected<Fd, OsError> pass_dir_at(int parent, const std::string& name, int extra) {
  const int fd = ::openat(parent, name.c_str(), k_way_flags | extra);
  if (fd < 0) return std::unexpected(OsError::from_errno("open"));
  return Fd(fd);
}

std::expected<std::string, OsError> read_link_at(int dir, const std::string& name) {
  std::string target(256, '\0');
  while (true) {
    const ssize_t got = ::readlinkat(dir, name.c_str(), target.data(), target.size());
    if (got < 0) return std::unexpected(OsError::from_errno("readlink"));
    if (static_cast<std::size_t>(got) < target.size()) {
      target.resize(static_cast<std::size_t>(got));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// The names of `path` to walk, "." and empty ones left out.
std::deque<std::string> names_of(const fs::path& path) {
  std::deque<std::string> names;
  for (const auto& part : path.relative_path()) {
    if (!part.empty() && part != ".") names.push_back(part.string());
  }
  return names;
}

// Nothing is made inside a directory another user owns (root's, such as
// /tmp, excepted): the directories would be this user's in the other's
// place.
std::expected<void, OsError> may_create_in(int dir, const fs::path& shown, const fs::path& made,
                                           std::string_view role) {
  struct stat info {};
  if (::fstat(dir, &info) != 0) return std::unexpected(OsError::from_errno("fstat"));
  if (info.st_uid == ::geteuid() || info.st_uid == 0) return {};
  const std::string holder = shown.empty() ? std::string(".") : shown.string();
  const Advice advice = ::geteuid() == 0 ? Advice::run_as_owner : Advice::none;
  return std::unexpected(OsError{0, "refusing to create " + made.string() + " for the " +
                                        std::string(role) + " directory: " + holder + " " +
                                        foreign_owner(info.st_uid, advice)});
}

// The state home holds the state root: whoever else may write to it could
// swap the root for a link of theirs while a run uses it, unless it is
// sticky, where only the root's owner may; and its owner, when that is
// another user, may do so even then. `dir` is the directory that holds the
// root's last name, `name`. Another user's home is refused only where the
// root is there: with none there, nothing is found, and nothing is made in
// it (may_create_in).
std::expected<void, OsError> check_state_home(int dir, const fs::path& shown,
                                              const std::string& name) {
  struct stat info {};
  if (::fstat(dir, &info) != 0) return std::unexpected(OsError::from_errno("fstat"));
  const std::string home = shown.empty() ? std::string(".") : shown.string();
  struct stat root {};
  if (info.st_uid != ::geteuid() && info.st_uid != 0 &&
      ::fstatat(dir, name.c_str(), &root, AT_SYMLINK_NOFOLLOW) == 0) {
    std::string text = "refusing the state home " + home + ": it ";
    if (::geteuid() == 0) {
      text += foreign_owner(info.st_uid, Advice::run_as_owner);
    } else {
      text += foreign_owner(info.st_uid, Advice::none) +
              "; set XDG_STATE_HOME to a directory of your own";
    }
    return std::unexpected(OsError{0, text});
  }
  TRY_ASSIGN(const domain::OtherWriters writers, writers_of(dir, info, shown));
  if (!writers.any() || (info.st_mode & S_ISVTX) != 0) return {};
  const std::string classes = writers.group || !writers.listed.empty() ? "go" : "o";
  return std::unexpected(OsError{0, "refusing the state home " + home + ": " +
                                        who_may_write(writers, info.st_mode) +
                                        " and it is not sticky; fix it with `chmod " + classes +
                                        "-w " + support::shell_word(home) + "`"});
}

// How a walk treats what it meets.
struct WalkRule {
  std::string_view role;
  // What is missing is made (0700, as may_create_in allows); else a missing
  // name is ENOENT.
  bool create = false;
  // The directory holding the last name must pass check_state_home.
  bool state_home = false;
};

// A directory reached by walk (its O_PATH descriptor): `through_link` when
// the last name walked was a link (the directory is then wherever the user
// put it); `holder` the status of the directory the last name stood in.
struct Walked {
  Fd fd;
  bool through_link = false;
  struct stat holder {};
};

// Walks `names` down from the directory `at` (whose path reads `shown`),
// one name at a time: a link is followed only as link_problem allows, a
// name of another kind refused, and what is missing made as the rule says.
// The kernel's own resolution is never used, so the checks see every step
// and ".." goes where the kernel would take it. `path` is the whole path,
// for the errors.
std::expected<Walked, OsError> walk(Fd at, fs::path shown, std::deque<std::string> names,
                                    const fs::path& path, const WalkRule& rule) {
  Walked walked;
  if (::fstat(at.get(), &walked.holder) != 0) return std::unexpected(OsError::from_errno("fstat"));
  int links = 0;
  int creates = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    const bool last = names.empty();
    const fs::path here = shown / name;
    if (last && rule.state_home) TRY(check_state_home(at.get(), shown, name));
    auto next = pass_dir_at(at.get(), name, O_NOFOLLOW);
    if (next) {
      if (last && ::fstat(at.get(), &walked.holder) != 0) {
        return std::unexpected(OsError::from_errno("fstat"));
      }
      at = std::move(*next);
      shown = here;
      continue;
    }
    const int code = next.error().code;
    if (code == EACCES) return std::unexpected(may_not_search(at.get(), shown, path, rule.role));
    if (code == ENOENT && rule.create && ++creates <= k_name_attempts) {
      TRY(may_create_in(at.get(), shown, here, rule.role));
      if (::mkdirat(at.get(), name.c_str(), k_private_dir_mode) != 0 && errno != EEXIST) {
        if (errno == EACCES) {
          return std::unexpected(may_not_create(at.get(), shown, here, rule.role));
        }
        return std::unexpected(OsError::from_errno("mkdir"));
      }
      names.push_front(name);
      continue;
    }
    if (code != ELOOP && code != ENOTDIR) return std::unexpected(std::move(next.error()));
    struct stat found {};
    struct stat holder {};
    if (::fstatat(at.get(), name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstat(at.get(), &holder) != 0) {
      return std::unexpected(OsError::from_errno("stat"));
    }
    if (!S_ISLNK(found.st_mode)) {
      return std::unexpected(
          refusal(rule.role, here, "it is " + kind_text(found.st_mode) + ", not a directory"));
    }
    TRY_ASSIGN(const std::optional<std::string> problem,
               link_problem(at.get(), holder, shown, found));
    if (problem) return std::unexpected(refusal(rule.role, here, *problem));
    if (++links > k_link_limit) return std::unexpected(OsError{ELOOP, "open"});
    TRY_ASSIGN(const std::string target, read_link_at(at.get(), name));
    if (last) walked.through_link = true;
    const fs::path target_path(target);
    const std::deque<std::string> spliced = names_of(target_path);
    names.insert(names.begin(), spliced.begin(), spliced.end());
    if (target_path.is_absolute()) {
      TRY_ASSIGN(at, pass_dir_at(AT_FDCWD, "/", 0));
      shown = "/";
    }
  }
  walked.fd = std::move(at);
  return walked;
}

// Walks `path` from the root or the working directory.
std::expected<Walked, OsError> walk_path(const fs::path& path, const WalkRule& rule) {
  TRY_ASSIGN(Fd start, pass_dir_at(AT_FDCWD, path.is_absolute() ? "/" : ".", 0));
  return walk(std::move(start), path.is_absolute() ? fs::path("/") : fs::path(), names_of(path),
              path, rule);
}

// Removes whatever is at `name` without following it; an empty directory
// goes too. ENOENT counts as done.
bool remove_name(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  if (errno == EISDIR || errno == EPERM) {
    return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
  }
  return false;
}

// A file we may use as a record: regular, ours, and reachable by this one
// name only.
bool usable_record(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && info.st_nlink == 1;
}

bool usable_or_absent(int dir, const std::string& name) {
  struct stat info {};
  if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  return usable_record(info);
}

}  // namespace

std::expected<PrivateDir, OsError> PrivateDir::reach_root(const fs::path& path,
                                                          std::string_view role, bool create,
                                                          bool users, RootHolder holder) {
  const WalkRule rule{role, create, holder == RootHolder::state_home};
  TRY_ASSIGN(Walked walked, walk_path(path, rule));
  struct stat info {};
  if (::fstat(walked.fd.get(), &info) != 0) return std::unexpected(OsError::from_errno("fstat"));
  const DirRule dir_rule{role, path, !users && !walked.through_link,
                         advice_for(info.st_uid, walked.holder.st_uid)};
  TRY_ASSIGN(Fd fd, check_dir(walked.fd, path, dir_rule));
  return PrivateDir(std::move(fd), path, path, std::string(role));
}

std::expected<PrivateDir, OsError> PrivateDir::make_root(const fs::path& path,
                                                         std::string_view role, RootHolder holder) {
  return reach_root(path, role, /*create=*/true, /*users=*/false, holder);
}

std::expected<PrivateDir, OsError> PrivateDir::find_root(const fs::path& path,
                                                         std::string_view role, RootHolder holder) {
  return reach_root(path, role, /*create=*/false, /*users=*/false, holder);
}

std::expected<PrivateDir, OsError> PrivateDir::open_user_root(const fs::path& path,
                                                              std::string_view role, bool create) {
  return reach_root(path, role, create, /*users=*/true, RootHolder::any);
}

std::expected<PrivateDir, OsError> PrivateDir::open(const fs::path& path, std::string_view role,
                                                    const fs::path& top) {
  const fs::path& tree = top.empty() ? path : top;
  TRY_ASSIGN(const Fd way, pass_dir_at(AT_FDCWD, path.string(), O_NOFOLLOW));
  TRY_ASSIGN(Fd fd, check_dir(way, path, DirRule{role, tree, /*narrow=*/true}));
  return PrivateDir(std::move(fd), path, tree, std::string(role));
}

std::expected<PrivateDir, OsError> PrivateDir::subdir(const Fd& way, std::string_view name) const {
  const fs::path path = m_path / name;
  TRY_ASSIGN(Fd fd, check_dir(way, path, DirRule{m_role, m_top, /*narrow=*/true}));
  return PrivateDir(std::move(fd), path, m_top, m_role);
}

std::expected<PrivateDir, OsError> PrivateDir::make_subdir(std::string_view name,
                                                           NameOwner owner) const {
  const std::string text(name);
  for (int attempt = 0; attempt < k_name_attempts; ++attempt) {
    auto way = pass_dir_at(m_fd.get(), text, O_NOFOLLOW);
    if (way) return subdir(*way, name);
    if (way.error().code == ENOENT) {
      if (::mkdirat(m_fd.get(), text.c_str(), k_private_dir_mode) != 0 && errno != EEXIST) {
        return std::unexpected(OsError::from_errno("mkdir"));
      }
      continue;
    }
    if (way.error().code != ELOOP && way.error().code != ENOTDIR) {
      return std::unexpected(std::move(way.error()));
    }
    TRY_ASSIGN(std::optional<PrivateDir> linked, settle_name(text, owner, /*remove=*/true));
    if (linked) return std::move(*linked);
  }
  return std::unexpected(OsError{ELOOP, "open"});
}

std::expected<std::optional<PrivateDir>, OsError> PrivateDir::open_subdir(std::string_view name,
                                                                          NameOwner owner) const {
  const std::string text(name);
  auto way = pass_dir_at(m_fd.get(), text, O_NOFOLLOW);
  if (!way) {
    if (way.error().code == ENOENT) return std::nullopt;
    if (way.error().code != ELOOP && way.error().code != ENOTDIR) {
      return std::unexpected(std::move(way.error()));
    }
    return settle_name(text, owner, /*remove=*/false);
  }
  TRY_ASSIGN(PrivateDir found, subdir(*way, name));
  return std::optional<PrivateDir>(std::move(found));
}

std::expected<std::optional<PrivateDir>, OsError> PrivateDir::settle_name(const std::string& name,
                                                                          NameOwner owner,
                                                                          bool remove) const {
  const fs::path path = m_path / name;
  struct stat info {};
  if (::fstatat(m_fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(OsError::from_errno("stat"));
  }
  if (S_ISDIR(info.st_mode)) return std::nullopt;  // it became one meanwhile
  if (S_ISLNK(info.st_mode) && owner == NameOwner::user) return follow_link(name, info);
  // The program never makes a regular file at a directory's name, so one
  // there is the user's; at a name the user may use, so is anything.
  if (S_ISREG(info.st_mode) || owner == NameOwner::user) {
    return std::unexpected(
        refusal(m_role, path, "it is " + kind_text(info.st_mode) + ", not a directory"));
  }
  if (remove && !remove_name(m_fd.get(), name)) {
    return std::unexpected(OsError::from_errno("unlink"));
  }
  return std::nullopt;
}

std::expected<std::optional<PrivateDir>, OsError> PrivateDir::follow_link(
    const std::string& name, const struct stat& link) const {
  const fs::path path = m_path / name;
  struct stat holder {};
  if (::fstat(m_fd.get(), &holder) != 0) return std::unexpected(OsError::from_errno("fstat"));
  TRY_ASSIGN(const std::optional<std::string> problem,
             link_problem(m_fd.get(), holder, m_path, link));
  if (problem) return std::unexpected(refusal(m_role, path, *problem));
  TRY_ASSIGN(const std::string target, read_link_at(m_fd.get(), name));
  const fs::path target_path(target);
  TRY_ASSIGN(Fd start, pass_dir_at(target_path.is_absolute() ? AT_FDCWD : m_fd.get(),
                                   target_path.is_absolute() ? "/" : ".", 0));
  auto walked = walk(std::move(start), target_path.is_absolute() ? fs::path("/") : m_path,
                     names_of(target_path), path, WalkRule{m_role});
  if (!walked && walked.error().code == ENOENT) {
    return std::unexpected(
        refusal(m_role, path, "it is a link to " + target + ", which does not exist"));
  }
  if (!walked) return std::unexpected(std::move(walked.error()));
  // The user put it there: its mode is the user's, and what the program
  // keeps below it is a tree of its own.
  TRY_ASSIGN(Fd fd, check_dir(walked->fd, path, DirRule{m_role, path, /*narrow=*/false}));
  return PrivateDir(std::move(fd), path, path, m_role);
}

RecordOpen PrivateDir::open_record(std::string_view name, int flags) const {
  const std::string text(name);
  struct stat info {};
  if (::fstatat(m_fd.get(), text.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return {errno == ENOENT ? RecordState::absent : RecordState::damaged, {}};
  }
  if (!usable_record(info)) return {RecordState::damaged, {}};
  const int raw =
      ::openat(m_fd.get(), text.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (raw < 0) return {errno == ENOENT ? RecordState::absent : RecordState::damaged, {}};
  Fd fd(raw);
  if (::fstat(fd.get(), &info) != 0 || !usable_record(info)) return {RecordState::damaged, {}};
  return {RecordState::present, std::move(fd)};
}

RecordRead PrivateDir::read_record(std::string_view name, std::size_t limit) const {
  RecordOpen opened = open_record(name, O_RDONLY);
  if (opened.state != RecordState::present) return {opened.state, {}};
  return read_opened_record(opened.fd, limit);
}

RecordRead PrivateDir::read_opened_record(const Fd& opened, std::size_t limit) {
  const int fd = opened.get();
  struct stat info {};
  if (::fstat(fd, &info) != 0 || static_cast<std::uintmax_t>(info.st_size) > limit) {
    return {RecordState::damaged, {}};
  }
  // One byte beyond the cap tells a file that grew after the fstat.
  std::string content(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t filled = 0;
  while (filled <= limit) {
    if (filled == content.size()) content.resize(std::min(content.size() * 2, limit + 1));
    const ssize_t got = ::read(fd, content.data() + filled, content.size() - filled);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return {RecordState::damaged, {}};
    }
    filled += static_cast<std::size_t>(got);
  }
  if (filled > limit) return {RecordState::damaged, {}};
  content.resize(filled);
  return {RecordState::present, std::move(content)};
}

std::expected<Fd, OsError> PrivateDir::open_private_file(std::string_view name, int flags) const {
  const std::string text(name);
  for (int attempt = 0; attempt < k_name_attempts; ++attempt) {
    if (!usable_or_absent(m_fd.get(), text)) {
      if (!remove_name(m_fd.get(), text)) return std::unexpected(OsError::from_errno("unlink"));
      continue;
    }
    const int raw = ::openat(m_fd.get(), text.c_str(),
                             flags | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                             k_private_file_mode);
    if (raw < 0) {
      // A link or a FIFO that appeared since the look: look again.
      if (errno == ELOOP || errno == ENXIO || errno == EISDIR) continue;
      return std::unexpected(OsError::from_errno("open"));
    }
    Fd fd(raw);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(OsError::from_errno("fstat"));
    if (!usable_record(info)) continue;
    // O_CREAT's mode only applies to a new file; an old one keeps its own.
    if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), k_private_file_mode) != 0) {
      return std::unexpected(OsError::from_errno("fchmod"));
    }
    return fd;
  }
  return std::unexpected(OsError{ELOOP, "open"});
}

std::expected<void, OsError> PrivateDir::write_record(std::string_view name,
                                                      std::string_view text) const {
  TRY_ASSIGN(const Fd fd, open_private_file(name, O_WRONLY));
  if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(OsError::from_errno("ftruncate"));
  return support::write_all(fd.get(), text);
}

std::expected<void, OsError> PrivateDir::replace_record(std::string_view name,
                                                        std::string_view temporary,
                                                        std::string_view text, bool durable) const {
  TRY_ASSIGN(Fd fd, write_temporary(temporary, text, false));
  std::expected<void, OsError> written;
  if (durable && ::fsync(fd.get()) != 0) written = std::unexpected(OsError::from_errno("fsync"));
  if (written) written = fd.close();
  if (!written) {
    remove(temporary);
    return written;
  }
  TRY(rename_temporary(temporary, name));
  if (durable && ::fsync(m_fd.get()) != 0) {
    return std::unexpected(OsError::from_errno("fsync directory"));
  }
  return {};
}

std::expected<Fd, OsError> PrivateDir::replace_locked_record(std::string_view name,
                                                             std::string_view temporary,
                                                             std::string_view text) const {
  TRY_ASSIGN(Fd fd, write_temporary(temporary, text, true));
  TRY(rename_temporary(temporary, name));
  return fd;
}

std::expected<Fd, OsError> PrivateDir::write_temporary(std::string_view temporary,
                                                       std::string_view text, bool lock) const {
  const std::string temporary_name(temporary);
  Fd fd;
  for (int attempt = 0; attempt < k_name_attempts && !fd.valid(); ++attempt) {
    fd = Fd(::openat(m_fd.get(), temporary_name.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                     k_private_file_mode));
    if (fd.valid()) break;
    if (errno != EEXIST) return std::unexpected(OsError::from_errno("open"));
    if (!remove_name(m_fd.get(), temporary_name)) {
      return std::unexpected(OsError::from_errno("unlink"));
    }
  }
  if (!fd.valid()) return std::unexpected(OsError{EEXIST, "open"});
  std::expected<void, OsError> written;
  if (lock && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    written = std::unexpected(OsError::from_errno("flock"));
  }
  if (written) written = support::write_all(fd.get(), text);
  if (written && lock && ::fsync(fd.get()) != 0) {
    written = std::unexpected(OsError::from_errno("fsync"));
  }
  if (!written) {
    remove(temporary);
    return std::unexpected(std::move(written).error());
  }
  return fd;
}

std::expected<void, OsError> PrivateDir::rename_temporary(std::string_view temporary,
                                                          std::string_view name) const {
  const std::string temporary_name(temporary);
  const std::string final_name(name);
  if (::renameat(m_fd.get(), temporary_name.c_str(), m_fd.get(), final_name.c_str()) != 0) {
    const OsError error = OsError::from_errno("rename");
    remove(temporary);
    return std::unexpected(error);
  }
  return {};
}

void PrivateDir::remove(std::string_view name) const noexcept {
  try {
    (void)remove_name(m_fd.get(), std::string(name));
  } catch (...) {
    // Only the name's copy can throw; a removal that did not happen is left
    // for the next reclaim.
  }
}

std::vector<std::string> PrivateDir::names() const {
  std::vector<std::string> found;
  const int listing = ::openat(m_fd.get(), ".", k_dir_flags);
  if (listing < 0) return found;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return found;
  }
  while (const dirent* item = ::readdir(dir)) {
    const std::string_view name(item->d_name);
    if (name != "." && name != "..") found.emplace_back(name);
  }
  ::closedir(dir);
  return found;
}

bool PrivateDir::has_subdir(std::string_view name) const {
  struct stat info {};
  return ::fstatat(m_fd.get(), std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(info.st_mode);
}

}  // namespace tallyforge::io
