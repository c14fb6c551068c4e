// A run's effective settings: the request, the configuration and the
// built-in defaults folded into one record (the precedence itself is
// domain::resolve_run_values), after every refusal that needs no harness
// process.
//
// resolve_run_settings checks the `--cwd` and `--output-dir` directories,
// loads the configuration for the run's directory, gathers the prompts
// (`--prompt`, then `--prompt-file`, "-" for standard input) and refuses
// one holding U+0000, reads and compiles the schema, selects
// the harnesses, and refuses every impossible combination in the run
// driver's order, then prints the approval warnings. It also settles the executable overrides, the
// extra environment and the system prompt, which candidate preparation needs.
//
// Leaves out the candidates themselves (run_prepare.hpp).
//
// Failure: the CoreError of the first refusal; nothing has started or been
// written then. Runs on the caller's thread; reads standard input at most
// once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/domain/config/config_merge.hpp"
#include "core/domain/harness/executables.hpp"
#include "core/domain/harness/harness_registry.hpp"
#include "core/domain/interpret/structured.hpp"
#include "core/domain/report/result_values.hpp"
#include "core/domain/run/env_entries.hpp"
#include "core/domain/run/run_checks.hpp"
#include "core/domain/run/run_request.hpp"
#include "core/domain/session/session_binding.hpp"

namespace tallyforge::io {

struct RunSettings {
  domain::LoadedConfig loaded;
  // The `--cwd` text the jobs run in (none: the program's own directory),
  // and the absolute directory an identity's relative env_file is found in.
  std::optional<std::string> cwd;
  std::string working_dir;

  std::vector<std::string> prompts;
  std::vector<std::string> models;
  std::optional<domain::CompiledSchema> schema;
  std::uint32_t max_schema_retries = 0;
  std::uint32_t max_overload_retries = 0;

  std::vector<const domain::HarnessSpec*> selection;
  std::vector<std::string> selectors;
  domain::RunShape shape;  // `candidates` points into `selection`
  bool strict_availability = false;
  bool print_command = false;
  bool events = false;
  std::optional<std::uint64_t> max_parallel;
  domain::BatchStrategy batch_strategy{};

  bool timeout_given = false;
  std::uint64_t timeout_seconds = 0;
  std::optional<domain::ResumeRequest> resume;
  // The named session the run continues or starts (`--session`).
  std::optional<domain::SessionBinding> session;
  std::optional<std::string> reasoning;  // the `--reasoning` flag
  std::optional<std::string> system;
  std::vector<std::string> passthrough;

  domain::BinResolver bins;
  // The selectors `--mock-harness` names: only these candidates become the
  // mock (and get its switch in their environment).
  std::set<std::string> mock_selectors;
  std::vector<domain::EnvEntry> extra_env;
  // Per harness id, the arguments a mocked run's hook needs (`--settings`
  // and its file, Codex's hook-engine switches); they follow every other
  // extra argument.
  std::map<std::string, std::vector<std::string>, std::less<>> mock_hook_args;

  bool history = false;
  // The configuration's labels overridden key by key by `--history-label`.
  domain::HistoryLabels history_labels;
};

domain::Result<RunSettings> resolve_run_settings(const domain::RunRequest& request);

// The monotonic clock's reading in nanoseconds, as compute_deadline takes it.
std::int64_t monotonic_now_ns();

}  // namespace tallyforge::io
