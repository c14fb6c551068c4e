// The one-shot hooks of `run --mock-rules` / `run --spy-file`: every selected
// harness calls `tallyforge mock <harness>` before each tool call for the
// length of one run, and everything is put back afterwards.
//
// wire_mock_hooks checks everything that can be refused before it writes a
// byte (the rules file, harnesses that cannot take a one-shot hook or
// express an action, a project Codex is told not to trust, paths that
// cannot be pasted into a hook command, a state directory that another user
// could have put recovery records in), then
// delivers the hook: a private settings file for a harness that takes one by
// flag (created exclusively, mode 0600, unpredictable name), an entry in the
// project's hook files for the others through the hook layer's installer
// (each file it would touch remembered first). A failure part-way restores
// what was already installed before the error returns.
//
// Before each installation the run publishes a restore plan (every remembered
// file, its bytes and a pre-made temporary name, and the settings files
// written) to the signal handler: a second Ctrl-C, which ends the process at
// once, still puts the project back. The plan is withdrawn once the normal
// restore is done. The same plan is saved as the run's recovery record
// (mocked_run_record.hpp) before anything is written: after SIGKILL or a
// crash, the next mocked run in the project repairs what this one left,
// before it remembers anything itself.
//
// Every restore puts a file back only while it holds what the run installed
// there; a file edited during the run is left as it is, with a warning.
//
// While a MockedRun lives it holds an exclusive flock on the project
// directory, so two mocked runs there take turns instead of snapshotting each
// other's hooks. MockedRunGuard restores on every return path;
// restore_mocked_settings never fails (its failures are warnings on standard
// error). Not thread-safe: one run owns its MockedRun.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/domain/errors.hpp"
#include "core/domain/harness/executables.hpp"
#include "core/domain/harness/harness_registry.hpp"
#include "core/domain/hooks/hook_snapshot.hpp"
#include "core/domain/run/run_request.hpp"
#include "core/io/mock/mocked_run_record.hpp"
#include "core/io/process/signals.hpp"
#include "core/support/fs.hpp"

namespace tallyforge::io {

// The restore plan as the second-signal handler sees it. Each publication is
// a new immutable version, so the handler never reads a plan while it is
// being extended; versions live until the plan is withdrawn.
class SignalRestorePlan {
 public:
  SignalRestorePlan() = default;
  SignalRestorePlan(SignalRestorePlan&&) noexcept = default;
  SignalRestorePlan& operator=(SignalRestorePlan&&) = delete;
  SignalRestorePlan(const SignalRestorePlan&) = delete;
  SignalRestorePlan& operator=(const SignalRestorePlan&) = delete;
  ~SignalRestorePlan() { withdraw(); }

  // Publishes `snapshot` as the plan; the handler also removes the run's
  // recovery record `record` (when there is one) once it restored.
  void publish(domain::HookSnapshot snapshot, const MockedRunRecord* record);
  // Withdraws the plan, if one is published.
  void withdraw() noexcept;

 private:
  struct Version {
    domain::HookSnapshot snapshot;
    support::Fd record_directory;
    std::string record_name;
    SecondSignalCleanup cleanup;
  };
  std::vector<std::unique_ptr<Version>> m_versions;
};

struct MockedRun {
  // Per harness id: the arguments its launch needs for the hook.
  std::map<std::string, std::vector<std::string>, std::less<>> extra_args;
  domain::HookSnapshot snapshot;
  // Each file as it did not exist before, and as written (`installed`).
  std::vector<domain::RememberedHookFile> temp_settings_files;
  SignalRestorePlan signal_plan;
  std::optional<MockedRunRecord> record;
  std::optional<std::string> spy_file;           // absolute
  std::optional<nlohmann::json> rules_document;  // the rules file as JSON
  support::Fd project_lock;                      // flock'ed project directory
};

// What the run report keeps of a mocked run.
struct MockedRunNotes {
  std::optional<std::string> spy_file;
  std::optional<nlohmann::json> mock_rules;
};

// None when the request has neither option. `codex_config_files` are the
// config.toml files of the Codex homes the run's Codex launches use: a
// project one of them marks untrusted is refused (codex_trust.hpp).
domain::Result<std::optional<MockedRun>> wire_mock_hooks(
    const domain::RunRequest& request, std::span<const domain::HarnessSpec* const> harnesses,
    const std::string& project_dir, const domain::BinResolver& bins,
    std::span<const std::string> codex_config_files);

MockedRunNotes restore_mocked_settings(MockedRun run);

// Restores the hooks when it goes out of scope unless restore() ran.
class MockedRunGuard {
 public:
  explicit MockedRunGuard(std::optional<MockedRun> run) : m_run(std::move(run)) {}
  MockedRunGuard(const MockedRunGuard&) = delete;
  MockedRunGuard& operator=(const MockedRunGuard&) = delete;
  ~MockedRunGuard();

  const MockedRun* get() const { return m_run ? &*m_run : nullptr; }
  MockedRunNotes restore();

 private:
  std::optional<MockedRun> m_run;
};

}  // namespace tallyforge::io
