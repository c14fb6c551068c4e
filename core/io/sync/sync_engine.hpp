// The `sync` engine: the unified configuration turned into each selected
// harness's own files.
//
// For every selector, in order: the JSON settings file is merged in place
// (or, with --exact, its allow and deny lists are made equal to the
// configured ones), Codex gets its generated rules file, and then every
// `[[hooks]]` entry that applies to the harness is installed. Under --check
// everything is computed and nothing is written; under --global only hooks
// are installed, user-wide. Warnings about lists and rules a harness cannot
// take go to standard error as they are found (configured text through the
// terminal filter), and so does one for each harness that will not fire the
// hooks it got in tallyforge's own launches until the user acts (codex,
// copilot), and one when Codex rules go into a project that the Codex
// configuration the selection launches with does not trust (Codex ignores
// them there).
//
// Hook installation is a seam (HookInstaller): the engine selects the
// entries of a harness and fills in "{harness}", the installer writes one
// entry and says which files it touched.
//
// Failure: the first error ends the run and is returned; files written
// before it stay written. Not thread-safe in the sense that two syncs of one
// project are not coordinated (the last rename wins); one thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/config/config.hpp"
#include "core/domain/errors.hpp"
#include "core/domain/harness/harness_registry.hpp"
#include "core/domain/sync/sync_report.hpp"
#include "core/io/sync/settings_file.hpp"

namespace tallyforge::io {

struct SyncOptions {
  // Selectors as given (`<id>` or `<id>:<variant>`).
  std::vector<std::string> harness{};
  std::vector<std::filesystem::path> config{};
  std::optional<std::filesystem::path> cwd{};
  bool check = false;
  bool global = false;
  bool no_config = false;
};

// Where a hook goes: under the project directory, or user-wide (no project
// directory) at locations resolved from `env`.
struct HookScope {
  std::optional<std::filesystem::path> project_dir{};
  UserConfigEnv env{};
  bool check = false;
};

// Installs one entry (its "{harness}" already replaced, its `harnesses` list
// dropped) into one harness; returns the files touched, in order.
using HookInstaller = std::function<domain::Result<std::vector<domain::HookFileResult>>(
    const HookScope& scope, const domain::HarnessSpec& spec, const domain::HookEntry& entry)>;

// The installer `sync` uses: the hook layer's install_hook (hook_install.hpp)
// in the scope's project (or user-wide) with the scope's HOME and
// XDG_CONFIG_HOME.
domain::Result<std::vector<domain::HookFileResult>> install_hook_entry(
    const HookScope& scope, const domain::HarnessSpec& spec, const domain::HookEntry& entry);

// The entries of `hooks` that apply to `harness_id` (no `harnesses` list, or
// one naming the id exactly), in order, with every "{harness}" in the
// command replaced by the id and the `harnesses` list dropped.
std::vector<domain::HookEntry> hook_entries_for(const std::vector<domain::HookEntry>& hooks,
                                                std::string_view harness_id);

// `install_hook` is install_hook_entry, or a stand-in in tests.
domain::Result<domain::SyncReport> sync_all(const SyncOptions& options, bool exact,
                                            const HookInstaller& install_hook);

}  // namespace tallyforge::io
