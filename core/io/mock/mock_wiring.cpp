#include "core/io/mock/mock_wiring.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>

#include "core/domain/mock/mock_hook_text.hpp"
#include "core/io/harness/executables.hpp"
#include "core/io/hooks/hook_files.hpp"
#include "core/io/hooks/hook_install.hpp"
#include "core/io/mock/codex_trust.hpp"
#include "core/io/mock/mock_rules_file.hpp"
#include "core/io/mock/mocked_run_scope.hpp"
#include "core/io/printer.hpp"
#include "core/io/process/self_launch.hpp"
#include "core/support/json/json_read.hpp"
#include "core/support/try.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;
using domain::CoreError;
using domain::HarnessSpec;
using domain::MockHookKind;

constexpr std::string_view k_qwen_reason =
    "its hooks fire only at user scope headlessly (project hooks sit behind folder trust) — sync "
    "a [[hooks]] mock with --global into a redirected HOME instead (see the README)";
constexpr std::string_view k_refused_reason =
    "its hooks never fire in a headless run (probe-refuted), so no delivery could make the CLI "
    "honor them";

// Every refusal that needs no write, in the order the user meets them.
domain::Result<void> check_harnesses(std::span<const HarnessSpec* const> harnesses,
                                     const std::optional<LoadedMockRules>& rules) {
  for (const HarnessSpec* spec : harnesses) {
    if (spec->mock_hook.kind == MockHookKind::refused) {
      return std::unexpected(CoreError::mock_hook_refused(
          spec->id, spec->id == "qwen" ? k_qwen_reason : k_refused_reason));
    }
    if (rules && !rules->rules.rules.empty()) {
      if (auto action = domain::mock::check_mock_capabilities(*spec, rules->rules)) {
        return std::unexpected(CoreError::mock_action_unsupported(spec->id, *action));
      }
    }
  }
  return {};
}

domain::Result<std::string> absolute_text(const fs::path& path, std::string_view option) {
  std::error_code error;
  fs::path absolute = path.empty() ? fs::path() : fs::absolute(path, error);
  if (path.empty() || error) {
    std::string why = path.empty() ? "cannot make an empty path absolute"
                                   : domain::SystemError::from_errno(error.value()).text();
    return std::unexpected(
        CoreError::mock_hook_wiring("could not absolutize " + std::string(option) + ": " + why));
  }
  return absolute.string();
}

std::string random_hex8() {
  std::random_device device;
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string out;
  std::uint32_t bits = device();
  for (int i = 0; i < 8; ++i, bits >>= 4) out += k_digits[bits & 0xF];
  return out;
}

// Another mocked run in the same project installs into the same files; the
// second one waits for the first to restore them.
domain::Result<support::Fd> lock_project(const std::string& project_dir) {
  auto fd = support::open_file(project_dir, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    return std::unexpected(
        CoreError::mock_hook_wiring("could not lock `" + project_dir +
                                    "`: " + domain::SystemError::from_os_error(fd.error()).text()));
  }
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    write_warning("another mocked run is using the hook files of `" + project_dir +
                  "`; waiting for it to restore them");
    while (::flock(fd->get(), LOCK_EX) != 0) {
      if (errno != EINTR) break;
    }
  }
  return std::move(*fd);
}

// Takes the project's lock, then repairs what runs there that ended without
// restoring left behind, before this run remembers anything.
domain::Result<void> take_project(MockedRun& run, const std::string& project_dir) {
  TRY_ASSIGN(run.project_lock, lock_project(project_dir));
  if (run.record) run.record->recover_abandoned_runs();
  return {};
}

// The plan the second signal and the recovery record restore from: the
// remembered hook files, and the settings files written so far, which did
// not exist before the run.
domain::HookSnapshot signal_plan_of(const MockedRun& run) {
  domain::HookSnapshot plan = run.snapshot;
  domain::HookSnapshot settings;
  settings.files = run.temp_settings_files;
  domain::extend_snapshot(plan, settings);
  return plan;
}

// Saves and publishes the grown plan. A record that cannot be saved is
// given up (removed, so that it never looks abandoned while the run lives).
void publish_plan(MockedRun& run) {
  domain::HookSnapshot plan = signal_plan_of(run);
  if (run.record && !run.record->save(plan)) {
    run.record->remove();
    run.record.reset();
  }
  run.signal_plan.publish(std::move(plan), run.record ? &*run.record : nullptr);
}

// The files installing the mock hook into the project would touch; with
// `check` nothing is written.
domain::Result<std::vector<std::string>> install_project_hook(const HarnessSpec& spec,
                                                              const std::string& project_dir,
                                                              const std::string& command,
                                                              bool check) {
  const HookInstallTarget target{
      .project_dir = project_dir, .home = std::nullopt, .xdg_config_home = std::nullopt};
  const domain::HookInstall entry{.command = command,
                                  .matcher = std::nullopt,
                                  .timeout = std::nullopt,
                                  .plugin_name = std::string(k_mock_hook_name)};
  TRY_ASSIGN(std::vector<domain::HookFileResult> results, install_hook(target, spec, entry, check));
  std::vector<std::string> files;
  for (domain::HookFileResult& result : results) files.push_back(std::move(result.file));
  return files;
}

// Remembers what the installation into `spec` will touch, publishes the
// grown plan, then installs. The window keeps a second signal from restoring
// over a half-written file on this thread.
domain::Result<void> install_remembered(MockedRun& run, const HarnessSpec& spec,
                                        const std::string& project_dir,
                                        const std::string& command) {
  const CleanupWindow window;
  TRY_ASSIGN(const std::vector<std::string> touched,
             install_project_hook(spec, project_dir, command, true));
  TRY_ASSIGN(const domain::HookSnapshot taken, snapshot_hook_files(files_written_through(touched)));
  domain::extend_snapshot(run.snapshot, taken);
  publish_plan(run);
  // Also after a failed installation: what it managed to write is the
  // run's, and is put back like the rest.
  auto installed = install_project_hook(spec, project_dir, command, false);
  note_installed(run.snapshot, taken);
  publish_plan(run);
  if (!installed) return std::unexpected(std::move(installed).error());
  return {};
}

domain::Result<void> write_settings_file(const std::string& path, std::string_view contents) {
  auto fd = support::open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  auto fail = [&](const support::OsError& error) {
    return std::unexpected(
        CoreError::mock_hook_wiring("could not write temp settings `" + path +
                                    "`: " + domain::SystemError::from_os_error(error).text()));
  };
  if (!fd) return fail(fd.error());
  if (auto written = support::write_all(fd->get(), contents); !written) {
    ::unlink(path.c_str());
    return fail(written.error());
  }
  return {};
}

// Codex's hook arguments, and the one-launch override that trusts the
// project: without it Codex skips an untrusted project's hook files, the
// mock never fires and the real tool runs.
domain::Result<std::vector<std::string>> codex_hook_args(const HarnessSpec& spec,
                                                         const std::string& project_dir) {
  std::vector<std::string> args(spec.mock_hook.extra_args.begin(), spec.mock_hook.extra_args.end());
  const std::optional<std::string> trust =
      domain::mock::codex_trust_override(codex_trust_names(project_dir));
  if (!trust) {
    return std::unexpected(CoreError::mock_hook_wiring(
        "Codex runs a project's hooks only in a project it trusts, and the working directory `" +
        project_dir +
        "` is not valid UTF-8, so it cannot be named as trusted for this run; run from a "
        "directory whose path is valid UTF-8"));
  }
  args.push_back("-c");
  args.push_back(*trust);
  return args;
}

// Installs the hooks; `run` holds what is already in place when it fails.
domain::Result<void> deliver_hooks(MockedRun& run, std::span<const HarnessSpec* const> harnesses,
                                   const std::string& project_dir, const domain::BinResolver& bins,
                                   const std::string& exe, const std::optional<std::string>& rules,
                                   const std::optional<std::string>& spy) {
  TRY_ASSIGN(run.record, MockedRunRecord::for_project(project_dir));
  if (run.record && run.record->has_abandoned_runs()) TRY(take_project(run, project_dir));
  for (const HarnessSpec* spec : harnesses) {
    std::string id(spec->id);
    // A harness selected through several variants is wired once.
    if (run.extra_args.contains(id)) continue;
    if (!resolve_harness_binary(*spec, spec->id, bins).available) continue;
    const std::string command = domain::mock::mock_hook_command_line(exe, id, rules, spy);
    if (spec->mock_hook.kind == MockHookKind::settings_flag) {
      std::string path =
          mock_settings_path(id, static_cast<std::uint64_t>(::getpid()), random_hex8());
      TRY(domain::mock::embed_hook_path(path));
      const CleanupWindow window;
      const std::string settings = domain::mock::mock_settings_json(command);
      // In the record before the file exists, so that no kill leaves it
      // unaccounted for; taken out again if it cannot be written (the name
      // may then be someone else's).
      domain::RememberedHookFile file{.path = path, .kind = domain::RememberedKind::missing};
      file.installed = domain::HookFileState{domain::RememberedKind::regular, settings};
      run.temp_settings_files.push_back(std::move(file));
      publish_plan(run);
      if (auto written = write_settings_file(path, settings); !written) {
        run.temp_settings_files.pop_back();
        publish_plan(run);
        return written;
      }
      run.extra_args[id] = {std::string(spec->mock_hook.settings_flag), path};
      continue;
    }
    if (!run.project_lock.valid()) TRY(take_project(run, project_dir));
    if (spec->id == "codex") {
      TRY_ASSIGN(std::vector<std::string> args, codex_hook_args(*spec, project_dir));
      TRY(install_remembered(run, *spec, project_dir, command));
      run.extra_args[id] = std::move(args);
      continue;
    }
    TRY(install_remembered(run, *spec, project_dir, command));
    run.extra_args[id] = {spec->mock_hook.extra_args.begin(), spec->mock_hook.extra_args.end()};
  }
  return {};
}

}  // namespace

domain::Result<std::optional<MockedRun>> wire_mock_hooks(
    const domain::RunRequest& request, std::span<const HarnessSpec* const> harnesses,
    const std::string& project_dir, const domain::BinResolver& bins,
    std::span<const std::string> codex_config_files) {
  if (!request.mock_rules && !request.spy_file) return std::optional<MockedRun>();
  std::optional<LoadedMockRules> rules;
  if (request.mock_rules) {
    TRY_ASSIGN(rules, load_mock_rules(*request.mock_rules));
  }
  TRY(check_harnesses(harnesses, rules));
  for (const HarnessSpec* spec : harnesses) {
    if (spec->id == "codex" && resolve_harness_binary(*spec, spec->id, bins).available) {
      TRY(check_codex_trust(codex_config_files, codex_trust_names(project_dir)));
    }
  }

  auto exe = running_program_path();
  if (!exe) {
    return std::unexpected(
        CoreError::mock_hook_wiring("could not resolve the tallyforge binary path: " +
                                    domain::SystemError::from_os_error(exe.error()).text()));
  }
  std::optional<std::string> rules_path;
  std::optional<std::string> spy_path;
  if (request.mock_rules) {
    TRY_ASSIGN(rules_path, absolute_text(*request.mock_rules, "--mock-rules"));
  }
  if (request.spy_file) {
    TRY_ASSIGN(spy_path, absolute_text(*request.spy_file, "--spy-file"));
  }
  TRY(domain::mock::embed_hook_path(*exe));
  if (rules_path) TRY(domain::mock::embed_hook_path(*rules_path));
  if (spy_path) TRY(domain::mock::embed_hook_path(*spy_path));

  MockedRun run;
  run.spy_file = spy_path;
  if (rules) {
    auto document = support::parse_json(rules->text, {.allow_duplicate_keys = true});
    if (document) run.rules_document = std::move(*document);
  }
  if (auto delivered = deliver_hooks(run, harnesses, project_dir, bins, *exe, rules_path, spy_path);
      !delivered) {
    restore_mocked_settings(std::move(run));
    return std::unexpected(std::move(delivered).error());
  }
  return std::optional<MockedRun>(std::move(run));
}

void SignalRestorePlan::publish(domain::HookSnapshot snapshot, const MockedRunRecord* record) {
  auto version = std::make_unique<Version>();
  version->snapshot = std::move(snapshot);
  if (record != nullptr) {
    // A descriptor of its own, so that the version never outlives the
    // directory it removes the record from.
    version->record_directory = support::Fd(::fcntl(record->directory().fd(), F_DUPFD_CLOEXEC, 3));
    version->record_name = record->name();
  }
  version->cleanup.run = [](const void* context) noexcept {
    const auto& published = *static_cast<const Version*>(context);
    restore_hook_files_from_signal(published.snapshot);
    if (published.record_directory.valid()) {
      ::unlinkat(published.record_directory.get(), published.record_name.c_str(), 0);
    }
  };
  version->cleanup.context = version.get();
  publish_second_signal_cleanup(&version->cleanup);
  m_versions.push_back(std::move(version));
}

void SignalRestorePlan::withdraw() noexcept {
  if (m_versions.empty()) return;
  publish_second_signal_cleanup(nullptr);
  m_versions.clear();
}

MockedRunNotes restore_mocked_settings(MockedRun run) {
  {
    // A second signal during the restore waits for it, then finds the plan
    // withdrawn and only ends the process.
    const CleanupWindow window;
    const domain::HookRestoreResult restored = restore_hook_files(run.snapshot);
    for (const std::string& path : restored.edited) {
      write_warning(domain::edited_hook_file_warning(path));
    }
    for (const domain::HookRestoreFailure& failure : restored.failures) {
      write_warning(domain::restore_failure_warning(failure));
    }
    for (const domain::RememberedHookFile& file : run.temp_settings_files) {
      if (::unlink(file.path.c_str()) != 0 && errno != ENOENT) {
        write_warning("could not remove temp settings `" + file.path +
                      "`: " + domain::SystemError::from_errno(errno).text());
      }
    }
    // A file that could not be put back keeps the record, so that the next
    // mocked run in the project tries again.
    if (run.record && restored.failures.empty()) run.record->remove();
    run.signal_plan.withdraw();
  }
  // Closing the descriptor lets a waiting mocked run in the project go on.
  return {std::move(run.spy_file), std::move(run.rules_document)};
}

MockedRunGuard::~MockedRunGuard() {
  if (m_run) restore_mocked_settings(std::move(*m_run));
}

MockedRunNotes MockedRunGuard::restore() {
  if (!m_run) return {};
  MockedRunNotes notes = restore_mocked_settings(std::move(*m_run));
  m_run.reset();
  return notes;
}

}  // namespace tallyforge::io
