#include "core/domain/hooks/hook_snapshot.hpp"

#include <algorithm>

namespace tallyforge::domain {

void extend_snapshot(HookSnapshot& target, const HookSnapshot& other) {
  for (const RememberedHookFile& file : other.files) {
    const bool held =
        std::any_of(target.files.begin(), target.files.end(),
                    [&](const RememberedHookFile& known) { return known.path == file.path; });
    if (!held) target.files.push_back(file);
  }
  for (const std::string& directory : other.created_directories) {
    if (std::find(target.created_directories.begin(), target.created_directories.end(),
                  directory) == target.created_directories.end()) {
      target.created_directories.push_back(directory);
    }
  }
}

std::string restore_failure_warning(const HookRestoreFailure& failure) {
  return "could not restore `" + failure.path + "` after the mocked run: " + failure.error.text();
}

}  // namespace tallyforge::domain
