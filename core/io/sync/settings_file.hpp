// The file side of `sync`: finding, reading, merging and writing a harness's
// settings file, and writing any generated file atomically.
//
// - choose_sync_path: the registry's alternate name when it is a regular
//   file (crush's ".crush.json"), else the sync file, under the project.
// - read_optional_file: the file as UTF-8 text, nothing when it does not
//   exist. Settings and hook files alike are read as regular files within
//   support::k_input_file_limit: a larger one is refused by name and left
//   as it is.
// - parse_settings_document: a file's text as the JSON object that merging
//   needs; anything else is refused, never replaced.
// - merge_settings_file: the union merge of the desired settings into the
//   file, written unless nothing changes or only a check was asked for.
// - write_pretty_json_file / write_file_atomically: every byte goes to a
//   fresh temporary sibling (support::replace_file: created exclusively,
//   never through a link), synced and renamed over the target, then the
//   directory is synced. A planted file or link under a predictable name is
//   never written through, two syncs never share a temporary file, and every
//   failure removes it. An existing file keeps its permission bits exactly
//   (a new one gets 0666 less the umask). A target that is a symbolic link
//   stays one: the file at the end of its chain is replaced (created when
//   the link dangles), the temporary beside it. A hard link is broken by
//   the rename: the new file has one name.
// - user_config_env: HOME and XDG_CONFIG_HOME read once per sync.
//
// Failure: HarnessConfigRead, HarnessConfigUnparsable, HarnessConfigWrite or
// JsonOutput; the target is never modified before the rename. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/domain/errors.hpp"
#include "core/domain/harness/harness_registry.hpp"
#include "core/domain/sync/sync_report.hpp"
#include "core/support/json/json_read.hpp"

namespace tallyforge::io {

// The two variables that place user-wide hook files, as raw strings; a set
// but empty variable is set.
struct UserConfigEnv {
  std::optional<std::string> home{};
  std::optional<std::string> xdg_config_home{};
};

struct SettingsFileOutcome {
  std::filesystem::path path{};
  domain::SyncStatus status = domain::SyncStatus::unchanged;
};

std::filesystem::path choose_sync_path(const std::filesystem::path& project_dir,
                                       const domain::SyncSpec& sync);

domain::Result<std::optional<std::string>> read_optional_file(const std::filesystem::path& path);

// `text` read from `path` as the JSON object a merge can keep, with the
// spelling of its numbers so that they are written back as the user wrote
// them: invalid JSON (an empty file included) and a top-level value that is
// not an object are HarnessConfigUnparsable naming `path`.
domain::Result<support::JsonWithNumberTexts> parse_settings_document(
    const std::filesystem::path& path, std::string_view text);

domain::Result<SettingsFileOutcome> merge_settings_file(const std::filesystem::path& project_dir,
                                                        const domain::SyncSpec& sync,
                                                        const nlohmann::json& desired, bool check);

// Two-space indentation, sorted keys, one final newline; a number is
// spelled as `numbers` has it where its value is still the one read.
domain::Result<void> write_pretty_json_file(const std::filesystem::path& path,
                                            const nlohmann::json& value,
                                            const support::JsonNumberTexts& numbers = {});

// Creates missing parent directories (0777 less the umask) first.
domain::Result<void> write_file_atomically(const std::filesystem::path& path,
                                           std::string_view bytes);

UserConfigEnv user_config_env();

}  // namespace tallyforge::io
