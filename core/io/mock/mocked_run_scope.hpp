// What a mocked run can have written, which is all that the repair of a run
// that ended without restoring may put back:
//
// - the mock hook's files in the project: for each harness that takes its
//   hook through project files, the files the hook installer names for it
//   (hook_install.hpp's project_hook_files, so the list has one home);
// - the file a link among those leads to, as the installer writes through a
//   link and the run remembers the file behind it;
// - the directories between the project and those files, which the run may
//   have created;
// - the run's own settings files in the temporary directory (as this
//   process finds it), named after the harness and the run's process id.
//
// A restore plan read back from a recovery record is checked against this
// before anything in it is done: a plan naming any other path, a relative
// one, or a set-user-id, set-group-id or sticky mode was not written by a
// mocked run in that project, and is refused whole. One exception: a file
// with the name of such a settings file in another directory (the run had
// another TMPDIR) is taken out of the plan and passed over, so the rest of
// the plan can still put the project back.
//
// Reads the file system (the project directory, links) and TMPDIR; no
// errors beyond the refusal's text. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/hooks/hook_snapshot.hpp"

namespace tallyforge::io {

// The name of the one-shot hook a mocked run installs.
inline constexpr std::string_view k_mock_hook_name = "tallyforge-mock";

// Where a mocked run writes its settings files: $TMPDIR when it is an
// absolute path (Claude Code resolves a relative --settings path against its
// own working directory), else /tmp.
std::string mock_temp_directory();

// The settings file of `harness` for the mocked run `pid`; `tag`, eight
// lower-case hex digits, makes the name unpredictable.
std::string mock_settings_path(std::string_view harness, std::uint64_t pid, std::string_view tag);

// Takes out of `plan` the files named as settings files of mocked run `pid`
// that lie outside this process's temporary directory, and returns their
// paths: they are no file of the project's, so nothing is done to them.
std::vector<std::string> take_settings_files_elsewhere(domain::HookSnapshot& plan,
                                                       std::uint64_t pid);

// Why `plan`, read as the restore plan of mocked run `pid` in `project_dir`,
// cannot be one such a run made (what it names that such a run never
// touches); none when it can.
std::optional<std::string> beyond_mocked_run(const domain::HookSnapshot& plan, std::uint64_t pid,
                                             const std::string& project_dir);

}  // namespace tallyforge::io
