/*
 * Merges hook snapshots in memory and words the warnings about restoring hook files; nothing here
 * touches the disk. The merge lets several installations share one restore plan, with the earliest
 * state of each path winning. The warning functions only format what their caller has found out,
 * and they return text without a prefix or final newline.
 */
#include "core/domain/hooks/hook_snapshot.hpp"

#include <algorithm>

namespace tallyforge::domain {

void extend_snapshot(HookSnapshot& target, const HookSnapshot& other) {
  for (const RememberedHookFile& file : other.files) {
    const bool held =
        std::any_of(target.files.begin(), target.files.end(),
                    [&](const RememberedHookFile& known) { return known.path == file.path; });
    // Keeping the first state is essential: a later snapshot may already show an earlier
    // installation's hook, and restoring from it would put that hook back. The check runs against
    // the growing target, so a path repeated within `other` is also added once.
    if (!held) target.files.push_back(file);
  }
  for (const std::string& directory : other.created_directories) {
    if (std::find(target.created_directories.begin(), target.created_directories.end(),
                  directory) == target.created_directories.end()) {
      // Appending keeps the order of `other`, so a parent listed before its child stays before it.
      target.created_directories.push_back(directory);
    }
  }
}

std::string restore_failure_warning(const HookRestoreFailure& failure) {
  return "could not restore `" + failure.path + "` after the mocked run: " + failure.error.text();
}

std::string edited_hook_file_warning(std::string_view path) {
  return "`" + std::string(path) +
         "` changed during the mocked run, so it was left as it is; the run's hook entry may "
         "still be in it";
}

// `pid` names the earlier run that left the file behind, not the process printing the warning.
std::string recovered_hook_file_warning(std::string_view path, std::uint64_t pid) {
  return "restored `" + std::string(path) + "` as it was before mocked run " + std::to_string(pid) +
         ", which ended without restoring it";
}

std::string unrecovered_hook_file_warning(std::string_view path, std::uint64_t pid) {
  return "`" + std::string(path) + "` changed after mocked run " + std::to_string(pid) +
         ", which ended without restoring it, installed its hook, so it was left as it is; "
         "that run's hook entry may still be in it";
}

// `temp_directory` belongs to the current run, and is quoted so the user can see why the file was
// not treated as its own.
std::string foreign_settings_file_warning(std::string_view path, std::uint64_t pid,
                                          std::string_view temp_directory) {
  return "left `" + std::string(path) + "` as it is: mocked run " + std::to_string(pid) +
         ", which ended without restoring it, made it as its settings file, but it lies outside "
         "the project and outside this run's temporary directory `" +
         std::string(temp_directory) + "`; remove it by hand if it is still there";
}

}  // namespace tallyforge::domain
