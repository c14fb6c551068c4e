// Taking and restoring the hook-file snapshot of a mocked run.
//
// - snapshot_hook_files remembers each file as it is (bytes and permission
//   bits, a symbolic link's target and the regular file it leads to, or
//   "did not exist") and the directories an installation there would
//   create, and pre-makes the temporary names the signal-time restore uses.
// - note_installed reads back what an installation left in the files it
//   touched; the restore puts a file back only while it still holds exactly
//   that. A file changed since (by the user, say) is left as it is and
//   named, never overwritten; a file the installation did not change, or
//   that is as before already, is not touched.
// - restore_hook_files puts every file back through a unique temporary
//   sibling (created exclusively, never following a link, with the file's
//   old mode), synced and renamed over the file, then syncs the directory;
//   a file that did not exist is removed; then the created directories are
//   removed when empty, innermost first. A crash in the middle leaves each
//   file old or new, never half-written.
// - restore_hook_files_from_signal does the same from the snapshot alone with
//   async-signal-safe calls only (open, fchmod, write, fsync, close, rename,
//   symlink, unlink, rmdir), for a handler on the second signal. It neither
//   allocates nor reports.
//
// Ownership is not restored (an unprivileged process cannot); the run does
// not change it either. Thread-safe for distinct snapshots.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/domain/errors.hpp"
#include "core/domain/hooks/hook_snapshot.hpp"

namespace tallyforge::io {

// Remembers `paths` in order (a repeated path once). Fails with HarnessConfigRead when a path
// exists but cannot be read (or is not a regular file or a link): such a
// file could not be put back, so nothing must be installed into it.
domain::Result<domain::HookSnapshot> snapshot_hook_files(std::span<const std::string> paths);

// Records, for each file of `snapshot` that `taken` (the snapshot taken
// before the installation) remembers, what it holds now as the
// installation's result (unknown when it cannot be read).
void note_installed(domain::HookSnapshot& snapshot, const domain::HookSnapshot& taken);

// Restores the snapshot; what it put back, left and failed to put back, in
// order. A file already gone that did not exist before is no failure, and
// neither is a created directory that cannot be removed (not empty, or
// gone).
domain::HookRestoreResult restore_hook_files(const domain::HookSnapshot& snapshot);

// The async-signal-safe restore (see above); failures are skipped silently.
void restore_hook_files_from_signal(const domain::HookSnapshot& snapshot) noexcept;

}  // namespace tallyforge::io
