// `run --session NAME` around one run: resolve_session_binding before the
// harnesses start (which candidate the name binds to, and the stored token
// it continues), write_session_store after the turn (store the token the
// harness reported and say what the report shows).
//
// Leaves out the choices themselves (core/domain/session/session_binding)
// and the file format (session_store.hpp).
//
// Failure: resolve_session_binding returns the refusals SessionWithBatch,
// SessionNameTooLong (a name whose record's file name cannot be made),
// SessionDirNotUtf8, NoSessionStoreDir, SessionStoreAccess (a store
// directory refused or unusable, or one that could not be made: outside a
// dry run the sessions directory is made before the harnesses start), SessionNeedsSingleHarness,
// SessionUnsupported, SessionHarnessMismatch and
// SessionNotContinuableUnderControl, and warns on standard error when the
// session's file is there but is not resumed (a link, a special file,
// another user's, one that holds no record, another project's record:
// the file is renamed aside first, and a rename that fails is
// SessionStoreAccess) or when a controlled session starts a conversation it
// will not be able to continue; a dry run warns about neither and moves
// nothing;
// write_session_store never fails, it prints its problems as warnings on
// standard error. Runs on the caller's thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/domain/errors.hpp"
#include "core/domain/harness/harness_registry.hpp"
#include "core/domain/report/run_report.hpp"
#include "core/domain/session/session_binding.hpp"

namespace tallyforge::io {

struct SessionRequest {
  std::optional<std::string> session;                      // `--session`
  std::optional<std::filesystem::path> session_dir;        // `--session-dir`
  std::span<const std::string> selectors;                  // in priority order
  std::span<const domain::HarnessSpec* const> candidates;  // paired with selectors
  bool batch = false;
  bool fallback = false;
  std::string working_dir;
  bool control = false;
  bool dry_run = false;  // `--print-command`: nothing is warned about
};

// None without `--session`.
domain::Result<std::optional<domain::SessionBinding>> resolve_session_binding(
    const SessionRequest& request);

// The report's session section (none without a binding); `result` is the
// run's settled result, none when nothing ran.
std::optional<domain::SessionInfo> write_session_store(
    const std::optional<domain::SessionBinding>& binding, const domain::HarnessResult* result,
    bool dry_run);

}  // namespace tallyforge::io
