/*
 * Picks the directory from the launch's variables first and this process's second, then anchors a
 * relative path at the launch's working directory and resolves it on disk where that works.
 */
#include "core/io/harness/codex_home.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/support/text/utf8.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> launch_env_var(std::span<const domain::EnvVar> env,
                                          std::span<const std::string> unset,
                                          std::string_view name) {
  // Removal is checked first, so a name that is both set in env and listed in unset counts as
  // unset.
  if (std::find(unset.begin(), unset.end(), name) != unset.end()) return std::nullopt;
  for (auto pair = env.rbegin(); pair != env.rend(); ++pair) {
    if (pair->name == name) {
      // The last entry decides even when it is empty: after CODEX_HOME=/a and then CODEX_HOME= the
      // lookup stops here, and neither /a nor this process's own value is used.
      if (pair->value.empty()) return std::nullopt;
      return pair->value;
    }
  }
  const char* own = std::getenv(std::string(name).c_str());
  if (own == nullptr || *own == '\0' || !support::is_valid_utf8(own)) return std::nullopt;
  return std::string(own);
}

}  // namespace

std::optional<fs::path> launch_codex_home(std::span<const domain::EnvVar> env,
                                          std::span<const std::string> unset,
                                          const std::optional<std::string>& cwd) {
  fs::path home;
  if (auto codex = launch_env_var(env, unset, "CODEX_HOME")) {
    home = *codex;
  } else if (auto user_home = launch_env_var(env, unset, "HOME")) {
    home = fs::path(*user_home) / ".codex";
  } else {
    return std::nullopt;
  }
  std::error_code error;
  if (home.is_relative()) {
    fs::path base = cwd ? fs::path(*cwd) : fs::current_path(error);
    if (error) return std::nullopt;
    // A relative cwd is itself taken from this process's directory: in /srv, cwd "work" and home
    // ".codex" give /srv/work/.codex.
    if (base.is_relative()) base = fs::absolute(base, error);
    if (error) return std::nullopt;
    home = base / home;
  }
  fs::path canonical = fs::canonical(home, error);
  return error ? home : canonical;
}

}  // namespace tallyforge::io
