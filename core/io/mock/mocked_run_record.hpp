// The recovery record of a mocked run: what a run that is killed outright
// (SIGKILL, a crash, power loss) leaves behind, so that the next mocked run
// in the same project can put the project back.
//
// Before a mocked run writes anything it saves its restore plan (every path
// it will touch with its bytes, permission bits or link target from before
// the run, the directories it creates, and later what each installation left
// there) to a private record, and saves it again whenever the plan grows. A
// run that ends normally, or restores on a second signal, removes the record.
//
// - Records live in <state root>/mock-runs (0700), one file per run (0600),
//   named "<project key>-<pid>.json"; the key is a digest of the project
//   directory's canonical path, so runs in different projects never repair
//   each other's files. The state root and mock-runs are checked before
//   anything in them is read (core/io/state_dir.hpp): one another user owns,
//   or that group or others may write to, is refused, and the mocked run
//   with it; a link in mock-runs' place is removed and a directory made.
// - A record is replaced atomically (a temporary sibling renamed over it),
//   and its owner holds an exclusive flock on it for the run's life. A pid
//   can be reused; a lock cannot outlive its process, so "the lock can be
//   taken" is what marks the owner as gone. A live run's record is never
//   touched.
// - recover_abandoned_runs, called with the project's mocked-run lock held
//   and before anything is remembered, takes each abandoned record of the
//   project, puts back every file that still holds what its run installed
//   (a warning per file), leaves every file changed since with a warning,
//   leaves the run's settings files when they lie outside this process's
//   TMPDIR (a run under another TMPDIR), with a warning each, and removes
//   the record.
// - A record is read only when it is a regular file of this user's with one
//   link and at most 64 MiB, and acted on only when it parses and names
//   nothing but what a mocked run in the project can have written
//   (mocked_run_scope.hpp). Any other record is damaged: it is named in one
//   warning and removed, and nothing in it is done.
//
// Failures to keep a record are warnings, not errors: the run goes on as it
// would without one. Not thread-safe: one run owns its record.
#pragma once

#include <optional>
#include <string>

#include "core/domain/errors.hpp"
#include "core/domain/hooks/hook_snapshot.hpp"
#include "core/io/private_dir.hpp"
#include "core/support/fs.hpp"

namespace tallyforge::io {

class MockedRunRecord {
 public:
  // The record of this process for `project_dir`, its directory made or
  // checked. None (after a warning) when there is no state directory or it
  // cannot be made; MockHookWiring when it is refused.
  static domain::Result<std::optional<MockedRunRecord>> for_project(const std::string& project_dir);

  MockedRunRecord(MockedRunRecord&&) noexcept = default;
  MockedRunRecord& operator=(MockedRunRecord&&) noexcept = default;
  MockedRunRecord(const MockedRunRecord&) = delete;
  MockedRunRecord& operator=(const MockedRunRecord&) = delete;
  ~MockedRunRecord() = default;

  // Writes `plan` as the record. False (after a warning) when it could not:
  // the caller then stops keeping one.
  bool save(const domain::HookSnapshot& plan);
  // Removes the record; the lock goes with the descriptor.
  void remove() noexcept;

  const std::string& path() const noexcept { return m_path; }
  // The directory holding the record, and its name there.
  const PrivateDir& directory() const noexcept { return m_directory; }
  const std::string& name() const noexcept { return m_name; }

  // Whether the project has a record whose run is gone, or one that is
  // damaged (a cheap look before taking the project's lock).
  bool has_abandoned_runs() const;
  // Repairs and removes the project's abandoned records, and reports and
  // removes its damaged ones (see above).
  void recover_abandoned_runs() const;

 private:
  MockedRunRecord(PrivateDir directory, std::string project_dir, std::string prefix,
                  std::string name);

  PrivateDir m_directory;
  std::string m_project_dir;
  std::string m_prefix;  // of the names of the project's records
  std::string m_name;
  std::string m_path;
  support::Fd m_held;  // the saved record, flock'ed
};

}  // namespace tallyforge::io
