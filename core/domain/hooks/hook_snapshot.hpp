// The hook-file snapshot of a mocked run: what each file a one-shot hook
// installation touches looked like before, so that the run can put it back
// exactly (bytes and permission bits, a symbolic link as a link, a file that
// did not exist removed), and the directories the installation creates.
//
// The snapshot is also the restore plan that a second signal acts on: every
// path, byte and pre-made temporary name is computed before the
// installation, so io/hooks/hook_files.hpp can restore from it with
// async-signal-safe calls only. Taking and restoring snapshots is I/O and
// lives there; this header holds the values and the pure merge.
//
// Plain values; a snapshot is owned by one thread, and the signal handler
// reads it only while the owner leaves it alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/errors.hpp"

namespace tallyforge::domain {

enum class RememberedKind : std::uint8_t {
  missing,  // the file did not exist: restore removes it
  regular,  // a regular file: restore writes `contents` back with `mode`
  symlink,  // a symbolic link: restore links `contents` (its target) again
};

// What a path holds, as far as a restore tells states apart: its kind and
// its bytes (a link's target). Permission bits are not part of it.
struct HookFileState {
  RememberedKind kind = RememberedKind::missing;
  std::string contents{};

  bool operator==(const HookFileState&) const = default;
};

struct RememberedHookFile {
  std::string path{};
  RememberedKind kind = RememberedKind::missing;
  // The file's bytes, or the link's target; empty when missing.
  std::string contents{};
  // Permission bits (07777) of a regular file.
  std::uint32_t mode = 0;
  // The directory holding the file, synced after a restore.
  std::string directory{};
  // A unique sibling name, made at snapshot time, through which the
  // signal-time restore writes (the normal restore makes a fresh one).
  std::string signal_temp_path{};
  // What the run's installation left at the path, read back right after it.
  // A restore puts the file back only while it still holds exactly that, so
  // an edit made during the run is never overwritten. Unknown (absent)
  // until the installation ran.
  std::optional<HookFileState> installed{};
};

struct HookSnapshot {
  std::vector<RememberedHookFile> files{};
  // Directories that did not exist, outermost first, without repeats.
  std::vector<std::string> created_directories{};
};

// A file the restore could not put back.
struct HookRestoreFailure {
  std::string path{};
  SystemError error{};
};

// What a restore did, path by path; files it had no need to touch (as they
// were before already, or never changed by the installation) are not named.
struct HookRestoreResult {
  std::vector<std::string> restored{};
  // Changed since the installation, so left as they are.
  std::vector<std::string> edited{};
  std::vector<HookRestoreFailure> failures{};
};

// Adds `other` to `target`: files whose path `target` does not hold yet (a
// path already held keeps its first, pre-run state) and directories it does
// not list yet, in order.
void extend_snapshot(HookSnapshot& target, const HookSnapshot& other);

// "could not restore `{path}` after the mocked run: {error}", the warning the
// run prints (after "tallyforge: warning: ") for each failure.
std::string restore_failure_warning(const HookRestoreFailure& failure);

// The warning for a hook file left as it is because it changed during the
// mocked run.
std::string edited_hook_file_warning(std::string_view path);

// The warnings of the repair of a mocked run (process `pid`) that ended
// without restoring its hook files: a file put back, and a file left as it
// is because it changed after the run installed its hook.
std::string recovered_hook_file_warning(std::string_view path, std::uint64_t pid);
std::string unrecovered_hook_file_warning(std::string_view path, std::uint64_t pid);
// The warning for a settings file of such a run that lies outside the
// project and outside this run's temporary directory, left as it is.
std::string foreign_settings_file_warning(std::string_view path, std::uint64_t pid,
                                          std::string_view temp_directory);

}  // namespace tallyforge::domain
