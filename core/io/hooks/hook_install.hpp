// Hook installation: writes one hook entry into one harness's configuration,
// the way that harness loads pre-tool hooks (its registry row's HookLayout):
// merged into its settings file, merged into a hooks file of its own, as a
// plugin directory with a manifest, or as a generated JavaScript plugin.
//
// Installs into a project (under `project_dir`) or user-wide (no project
// directory: under HOME or the user configuration directory, from the
// environment snapshot in the target). In check mode nothing is written and
// no directory is created; the results say what would happen, which is how a
// mocked run learns which files to snapshot before installing for real.
//
// JSON files are union-merged (merge_json, the merge sync applies to
// settings files), so installing twice changes nothing and the user's own
// content stays; a file that does not parse, or whose top-level value is not
// an object, is refused and left as it was.
// Files are written as sync writes settings files (write_file_atomically:
// a unique temporary sibling, synced, renamed over the target), so they keep
// their permission bits and a link to them stays a link.
//
// Failure: CoreError, naming the target path as computed. An error ends the
// installation; files written by earlier steps stay written (the goose
// manifest when its hooks file fails). Thread-safe as far as the files are
// not shared: two installations into one file race, the last rename wins.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/errors.hpp"
#include "core/domain/harness/harness_registry.hpp"
#include "core/domain/hooks/hook_entries.hpp"
#include "core/domain/hooks/hook_file_result.hpp"

namespace tallyforge::io {

struct HookInstallTarget {
  // The project to install into; absent for a user-wide installation.
  std::optional<std::string> project_dir{};
  // HOME and XDG_CONFIG_HOME as the installation should see them (absent:
  // not set; an empty value counts as set), read once by the caller so every
  // installation of one run resolves the same way.
  std::optional<std::string> home{};
  std::optional<std::string> xdg_config_home{};
};

// Installs `entry` into harness `spec`. One result, or two for a plugin
// directory (the manifest first, then hooks/hooks.json). Refuses a harness
// without a hook layout (NoHookMapping), an invalid hook name
// (InvalidHookPluginName), a user-wide install without a location
// (NoGlobalHookLocation, GlobalHookDirUnresolved), an unreadable file
// (HarnessConfigRead), a file it cannot parse (HarnessConfigUnparsable) and a
// failed write (HarnessConfigWrite).
domain::Result<std::vector<domain::HookFileResult>> install_hook(const HookInstallTarget& target,
                                                                 const domain::HarnessSpec& spec,
                                                                 const domain::HookInstall& entry,
                                                                 bool check);

// Every file, relative to the project, that installing a hook named `name`
// into `spec`'s project files may touch: each name its settings file goes
// by, or the hook's files. None for a harness that takes no hooks.
std::vector<std::string> project_hook_files(const domain::HarnessSpec& spec, std::string_view name);

// The files an installation that reports `paths` may replace, for a
// snapshot to put back: each path, and after them, for each path that is a
// symbolic link, the file at the end of its chain (written through the link).
std::vector<std::string> files_written_through(std::vector<std::string> paths);

// Union-merges `fragment` into the JSON object file at `path`. A missing
// file starts from `seed` (JSON text) or an empty object and is created.
domain::Result<domain::HookFileResult> merge_json_file(const std::string& path,
                                                       const nlohmann::json& fragment,
                                                       std::optional<std::string_view> seed,
                                                       bool check);

}  // namespace tallyforge::io
