/*
 * Works out where the program's state lives from the environment and opens directories under it as
 * checked PrivateDir handles. Opening and finding share one walk, reach, whose create flag decides
 * whether a missing directory is made or reported as none. The walk first picks its top, with the
 * state root taking precedence over a directory the user named, then goes down one name at a time
 * from the handle it already holds.
 */
#include "core/io/state_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "core/support/try.hpp"

namespace tallyforge::io {

namespace {

namespace fs = std::filesystem;

// `path` with its ".." steps taken the kernel's way: the part up to the
// last of them resolved (links and all), the rest kept as written.
fs::path resolve_parent_steps(const fs::path& path) {
  // For "/a/link/../b/c" the loop ends with head "/a/link/.." and tail "b/c". A later ".." folds
  // the tail into head again, so just the names after the last one stay unresolved.
  fs::path head;
  fs::path tail;
  bool stepped_up = false;
  for (const auto& part : path) {
    if (part == "..") {
      head /= tail;
      head /= part;
      tail.clear();
      stepped_up = true;
    } else if (stepped_up) {
      tail /= part;
    } else {
      head /= part;
    }
  }
  if (!stepped_up) return path;
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(head, error);
  // Falls back to dropping the ".." steps as text, which ignores links.
  if (error) resolved = head.lexically_normal();
  return tail.empty() ? resolved : resolved / tail;
}

bool lies_inside(const fs::path& dir, const fs::path& root) {
  // With root "/s/t", "/s/t/x" gives "x" and passes, while "/s/u" gives "../u" and fails. An
  // absolute path against a relative one gives an empty result, which also fails.
  const fs::path relative = dir.lexically_normal().lexically_relative(root.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

bool lies_at_or_below(const fs::path& dir, const fs::path& top) {
  return dir.lexically_normal() == top.lexically_normal() || lies_inside(dir, top);
}

// The state root, normalised, when `dir` is it or lies inside it.
std::optional<fs::path> state_root_of(const fs::path& dir) {
  std::optional<fs::path> root = state_root();
  if (!root) return std::nullopt;
  *root = root->lexically_normal();
  if (!lies_at_or_below(resolve_parent_steps(dir), *root)) return std::nullopt;
  return root;
}

// The walk of open_state_directory (`create`) and find_state_directory.
std::expected<std::optional<PrivateDir>, support::OsError> reach(
    const fs::path& dir, const std::optional<UserDir>& named, bool create) {
  const std::optional<fs::path> root = state_root_of(dir);
  // A placeholder error, since a top must be assigned by one of the three branches below.
  std::expected<PrivateDir, support::OsError> top = std::unexpected(support::OsError{});
  fs::path below;
  if (root) {
    top = create ? PrivateDir::make_root(*root, k_state_role, RootHolder::state_home)
                 : PrivateDir::find_root(*root, k_state_role, RootHolder::state_home);
    // The root itself gives ".", which the loop skips; "sessions/p" under the root gives two
    // steps.
    below = resolve_parent_steps(dir).lexically_normal().lexically_relative(*root);
  } else if (named && lies_at_or_below(dir, named->path)) {
    top = PrivateDir::open_user_root(named->path, named->role, create);
    below = dir.lexically_normal().lexically_relative(named->path.lexically_normal());
  } else {
    top = create ? PrivateDir::make_root(dir, k_state_role)
                 : PrivateDir::find_root(dir, k_state_role);
  }
  // A missing top is an answer for a reader but stays an error when creating.
  if (!top && !create && top.error().code == ENOENT) return std::nullopt;
  if (!top) return std::unexpected(std::move(top.error()));
  PrivateDir at = std::move(*top);
  // Holds for the first name below the state root alone, so "sessions" may be the user's link
  // while names under it are the program's.
  bool store_level = root.has_value();
  for (const auto& part : below) {
    if (part == "." || part.empty()) continue;
    // The root's stores (history, sessions, ...) are where a user who moves
    // one to another disk leaves a link.
    const NameOwner owner = store_level ? NameOwner::user : NameOwner::program;
    store_level = false;
    if (create) {
      TRY_ASSIGN(PrivateDir next, at.make_subdir(part.string(), owner));
      at = std::move(next);
    } else {
      TRY_ASSIGN(std::optional<PrivateDir> next, at.open_subdir(part.string(), owner));
      if (!next) return std::nullopt;
      at = std::move(*next);
    }
  }
  return std::optional<PrivateDir>(std::move(at));
}

}  // namespace

std::optional<fs::path> state_home() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg != nullptr && std::string_view(xdg).starts_with('/')) {
    return resolve_parent_steps(fs::path(xdg));
  }
  const char* home = std::getenv("HOME");
  // An empty HOME would otherwise yield the relative path ".local/state".
  if (home != nullptr && *home != '\0') {
    return resolve_parent_steps(fs::path(home) / ".local" / "state");
  }
  return std::nullopt;
}

std::optional<fs::path> state_root() {
  std::optional<fs::path> home = state_home();
  if (!home) return std::nullopt;
  return *home / "tallyforge";
}

bool lies_in_state_root(const fs::path& dir) { return state_root_of(dir).has_value(); }

std::expected<PrivateDir, support::OsError> open_state_directory(
    const fs::path& dir, const std::optional<UserDir>& named) {
  TRY_ASSIGN(std::optional<PrivateDir> reached, reach(dir, named, /*create=*/true));
  // Both empty results in reach require create to be false, so there is a value here.
  return std::move(*reached);
}

std::expected<std::optional<PrivateDir>, support::OsError> find_state_directory(
    const fs::path& dir, const std::optional<UserDir>& named) {
  return reach(dir, named, /*create=*/false);
}

}  // namespace tallyforge::io
