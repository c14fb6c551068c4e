// The binding of `run --session NAME` to one candidate of the run, and what
// the run reports and stores about it afterwards.
//
// Before the run, choose_session_harness picks the candidate the name binds
// to (a harness that reports a session id, or under `--control` any harness
// with a control mechanism; in a chain the stored record's harness is
// preferred, else the chain's first such harness) and bind_session takes
// the stored record's token when the record belongs to that harness.
// check_session_format refuses an explicit output format from which the
// bound harness cannot report its session id. After the turn,
// plan_session_store says what the report shows, which warnings to print and
// whether (and what) to write.
//
// Leaves out the disk and the warnings' printing (core/io/session). A stored
// token beginning with "-" is never handed back to a harness, which would
// read it as an option: such a record binds without being resumed, and such
// a reported id counts as none. Failures are CoreError values; pure and
// thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/errors.hpp"
#include "core/domain/harness/harness_registry.hpp"
#include "core/domain/report/run_report.hpp"
#include "core/domain/session/session_record.hpp"

namespace tallyforge::domain {

struct SessionBinding {
  std::string name{};     // the `--session` value, unchanged
  std::string harness{};  // the selector text of the bound candidate
  std::string project{};  // the run's working directory as text
  std::filesystem::path sessions_dir{};
  std::filesystem::path path{};  // the session's file
  // The stored record, kept only when it is of the current format and
  // belongs to `harness`.
  std::optional<SessionRecord> record{};
  std::optional<std::string> token{};  // the record's token, when it may be resumed
  bool resumed = false;                // the run continues a stored conversation

  bool operator==(const SessionBinding&) const = default;
};

// The stored record as a binding sees it: none unless it is of the current
// format.
std::optional<SessionRecord> current_session_record(std::optional<SessionRecord> record);

// The selector the session binds to. `selectors` pairs with `candidates` by
// position. Refuses SessionNeedsSingleHarness and SessionUnsupported.
Result<std::string> choose_session_harness(const std::optional<SessionRecord>& record,
                                           std::span<const std::string> selectors,
                                           std::span<const HarnessSpec* const> candidates,
                                           bool fallback, bool control);

// Completes a binding whose name, harness, project and paths are set with
// the (current) stored record. Refuses SessionHarnessMismatch when the
// record belongs to another selector.
Result<void> bind_session(SessionBinding& binding, std::optional<SessionRecord> record);

// Under `--control`, the bound harness's control mechanism may drive the
// turn over a protocol with no resume request: a stored conversation cannot
// be continued that way (SessionNotContinuableUnderControl), and a new one
// is allowed with a warning, returned here without the "tallyforge:
// warning: " prefix. `spec` is the bound candidate's harness.
Result<std::optional<std::string>> check_control_continuation(const SessionBinding& binding,
                                                              const HarnessSpec& spec,
                                                              bool control);

// An explicitly chosen output format must be one the bound harness reports
// its session id in.
Result<void> check_session_format(const std::optional<SessionBinding>& binding,
                                  std::optional<OutputFormat> explicit_format);

// The session-capable harness ids in registry order, joined by ", ".
std::string session_capable_ids();
// The ids whose control mechanism continues a session, joined by ", ";
// "none" when there are none.
std::string resume_capable_control_ids();

// What to write after the turn.
struct SessionWrite {
  std::string harness;  // the selector that ran
  std::string token;
  std::optional<SessionRecord> existing;  // kept when it names that selector
};

struct SessionStorePlan {
  SessionInfo info;                   // `store_file` left for the caller
  std::vector<std::string> warnings;  // without "tallyforge: warning: "
  std::optional<SessionWrite> write;
};

// `result` is the settled result of the run (its harness_id is the selector
// that ran), none when nothing ran. A turn that reports no usable id stores
// nothing, and warns only when the binding has no stored token either (a
// continued session keeps its own). A dry run warns about nothing and
// writes nothing.
SessionStorePlan plan_session_store(const SessionBinding& binding, const HarnessResult* result,
                                    bool dry_run);

// The warning for a store that could not be written.
std::string session_write_warning(std::string_view path, std::string_view error);
// Why a session file that is there is not resumed.
enum class SessionFileProblem : std::uint8_t {
  unusable,       // no regular file of the user's with a single link, or too large
  no_record,      // a usable file that holds no record (cut short, overwritten)
  other_project,  // a record of another project than the one running
};

// The suffix a file of that problem is kept aside under (`review.json` is
// kept as `review.json.damaged`), so the new record does not replace it.
std::string_view session_kept_suffix(SessionFileProblem problem);

// The warning for a session file that is not resumed: the run starts a new
// conversation, and the file is kept as `kept`.
std::string session_read_warning(std::string_view path, std::string_view session,
                                 SessionFileProblem problem, std::string_view kept);

}  // namespace tallyforge::domain
