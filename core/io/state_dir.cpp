#include "core/io/state_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "core/support/try.hpp"

namespace tallyforge::io {

std::optional<std::filesystem::path> state_home() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg != nullptr && std::string_view(xdg).starts_with('/')) return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".local" / "state";
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> state_root() {
  std::optional<std::filesystem::path> home = state_home();
  if (!home) return std::nullopt;
  return *home / "tallyforge";
}

namespace {

bool lies_inside(const std::filesystem::path& dir, const std::filesystem::path& root) {
  const std::filesystem::path relative = dir.lexically_normal().lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

// The state root, normalised, when `dir` is it or lies inside it.
std::optional<std::filesystem::path> state_root_of(const std::filesystem::path& dir) {
  std::optional<std::filesystem::path> root = state_root();
  if (!root) return std::nullopt;
  *root = root->lexically_normal();
  if (dir.lexically_normal() != *root && !lies_inside(dir, *root)) return std::nullopt;
  return root;
}

}  // namespace

std::error_code create_state_directory(const std::filesystem::path& dir) {
  std::error_code error;
  const std::optional<std::filesystem::path> root = state_root();
  if (root && lies_inside(dir, root->lexically_normal())) {
    std::filesystem::create_directories(root->parent_path(), error);
    if (error) return error;
    if (::mkdir(root->c_str(), 0700) != 0 && errno != EEXIST) {
      return std::error_code(errno, std::generic_category());
    }
  }
  std::filesystem::create_directories(dir, error);
  return error;
}

bool lies_in_state_root(const std::filesystem::path& dir) { return state_root_of(dir).has_value(); }

std::expected<PrivateDir, support::OsError> open_state_directory(const std::filesystem::path& dir) {
  const std::optional<std::filesystem::path> root = state_root_of(dir);
  if (!root) return PrivateDir::make_root(dir, k_state_role);
  TRY_ASSIGN(PrivateDir at, PrivateDir::make_root(*root, k_state_role));
  for (const auto& part : dir.lexically_normal().lexically_relative(*root)) {
    if (part == "." || part.empty()) continue;
    TRY_ASSIGN(PrivateDir below, at.make_subdir(part.string()));
    at = std::move(below);
  }
  return at;
}

std::expected<std::optional<PrivateDir>, support::OsError> find_state_directory(
    const std::filesystem::path& dir) {
  const std::optional<std::filesystem::path> root = state_root_of(dir);
  const std::filesystem::path& top = root ? *root : dir;
  // The root's final link is followed, as make_root follows it.
  struct stat info {};
  if (::stat(top.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(support::OsError::from_errno("stat"));
  }
  TRY_ASSIGN(PrivateDir at, PrivateDir::make_root(top, k_state_role));
  if (!root) return at;
  for (const auto& part : dir.lexically_normal().lexically_relative(*root)) {
    if (part == "." || part.empty()) continue;
    TRY_ASSIGN(std::optional<PrivateDir> below, at.open_subdir(part.string()));
    if (!below) return std::nullopt;
    at = std::move(*below);
  }
  return at;
}

}  // namespace tallyforge::io
