// The mocked run's seam to the hook layer: installing a hook entry into a
// project's hook files (check mode first, to learn which files it touches),
// and remembering and restoring those files.
//
// The hook layer proper (installation into each harness's settings file,
// hooks file or plugin) is built beside the mocked run; until it is joined
// here, install_project_hook refuses with NotBuilt, so a mocked run of a
// harness that takes its hook through project files stops before anything is
// written. Snapshot and restore are complete: a remembered file is written
// back through an exclusive temporary sibling with its previous mode, synced
// and renamed over it; a file that did not exist is removed, then the
// directories the installation created (innermost first, only when empty).
// Not thread-safe across calls on one snapshot.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/domain/errors.hpp"
#include "core/domain/harness/harness_registry.hpp"

namespace tallyforge::io {

struct RememberedFile {
  std::string path;
  std::optional<std::string> contents;  // none: the file did not exist
  mode_t mode = 0600;
};

struct HookSnapshot {
  std::vector<RememberedFile> files;
  std::vector<std::string> created_dirs;  // outermost first, no repeats
};

struct RestoreFailure {
  std::string path;
  domain::SystemError error;
};

HookSnapshot snapshot_hook_files(const std::vector<std::string>& paths);
// Adds what `target` does not hold yet; a path already held keeps its
// earlier (pre-run) contents.
void extend_snapshot(HookSnapshot& target, const HookSnapshot& other);
std::vector<RestoreFailure> restore_hook_files(const HookSnapshot& snapshot);

// Installs the hook entry named `name` running `command` into the project at
// `project_dir`; with `check_only` nothing is written. Returns the files the
// installation touches.
domain::Result<std::vector<std::string>> install_project_hook(const domain::HarnessSpec& harness,
                                                              const std::string& project_dir,
                                                              const std::string& name,
                                                              const std::string& command,
                                                              bool check_only);

}  // namespace tallyforge::io
