/*
 * Collects the directory names a project may be listed under and looks them up in parsed Codex
 * configurations. Both checks take such a list of names and load files through one reader, which
 * keeps three outcomes apart: no file, a parsed table, or an error. The verdict on a table comes
 * from domain::mock; this code handles only paths, reading and error wording. Nothing is cached,
 * so each call reads the file again.
 */
#include "core/io/mock/codex_trust.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/domain/mock/mock_hook_text.hpp"
#include "core/support/fs.hpp"
#include "core/support/text/utf8.hpp"
#include "core/support/toml/toml.hpp"
#include "core/support/try.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;
using domain::CoreError;

CoreError unreadable(const std::string& path, std::string_view why) {
  return CoreError::mock_hook_wiring(
      "could not read Codex's configuration `" + path +
      "` to check whether it trusts the project: " + std::string(why));
}

// The config.toml at `path`; none when there is no such file.
domain::Result<std::optional<support::TomlTable>> read_codex_config(const std::string& path) {
  auto text = support::read_input_file(path, support::InputKind::regular_file);
  if (!text) {
    // ENOTDIR means a parent in the path is not a directory, so the file cannot exist and counts
    // as absent too.
    if (text.error().code == ENOENT || text.error().code == ENOTDIR) return std::nullopt;
    return std::unexpected(
        unreadable(path, domain::SystemError::from_os_error(text.error()).text()));
  }
  if (!support::is_valid_utf8(*text)) return std::unexpected(unreadable(path, "not UTF-8"));
  auto config = support::parse_toml(*text, path);
  if (!config) {
    const support::TomlError& error = config.error();
    return std::unexpected(unreadable(
        path, "not valid TOML (line " + std::to_string(error.position.line) + ", column " +
                  std::to_string(error.position.column) + ": " + error.message + ")"));
  }
  return std::move(*config);
}

}  // namespace

std::vector<std::string> codex_trust_names(const std::string& project_dir) {
  std::vector<std::string> names{project_dir};
  const auto add = [&names](const fs::path& path) {
    if (std::find(names.begin(), names.end(), path.string()) == names.end()) {
      names.push_back(path.string());
    }
  };
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(project_dir, error);
  // Without a resolved path there is nothing reliable to climb from, so only the given spelling is
  // returned.
  if (error) return names;
  add(resolved);
  for (fs::path dir = resolved; !dir.empty(); dir = dir.parent_path()) {
    // Any kind of `.git` entry counts, even a plain file or a dangling link, since the link is not
    // followed. With /a/.git, project /a/b yields /a/b, then /a. A failed lookup passes over that
    // level.
    if (fs::symlink_status(dir / ".git", error).type() != fs::file_type::not_found && !error) {
      add(dir);
      break;
    }
    // The root is its own parent, so without this the climb would never end.
    if (dir == dir.parent_path()) break;
  }
  return names;
}

domain::Result<void> check_codex_trust(std::span<const std::string> config_files,
                                       std::span<const std::string> names) {
  for (const std::string& path : config_files) {
    TRY_ASSIGN(const std::optional<support::TomlTable> config, read_codex_config(path));
    if (!config) continue;
    if (auto project = domain::mock::codex_distrusted_project(*config, names)) {
      return std::unexpected(CoreError::mock_hook_refused(
          "codex", domain::mock::codex_distrust_reason(path, *project)));
    }
  }
  return {};
}

domain::Result<bool> codex_trusts_project(const std::string& config_file,
                                          std::span<const std::string> names) {
  TRY_ASSIGN(const std::optional<support::TomlTable> config, read_codex_config(config_file));
  return config && domain::mock::codex_trusts_project(*config, names);
}

}  // namespace tallyforge::io
