// RunRequest: what the `run` command hands the run engine.
//
// It is the command-line layer of a run's settings together with the run's
// own inputs. Every setting that also exists as a configuration key is held
// so that its absence shows (an absent optional, an empty list, a flag not
// given); the engine resolves each setting with a present request value
// winning over every configuration layer, and an absent one leaving it to
// the configuration and then to the built-in default. Lists keep the
// command line's order; nothing here is checked or trimmed.
//
// Plain data, no behaviour; safe to copy and to share read-only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/config/setting_enums.hpp"
#include "core/domain/report/result_values.hpp"

namespace tallyforge::domain {

// `--resume SESSION`, with `--fork` or without.
struct ResumeRequest {
  std::string session;  // the harness's own session id
  bool fork = false;

  bool operator==(const ResumeRequest&) const = default;
};

struct RunRequest {
  bool all = false;
  std::vector<std::string> harness;  // already split at ","
  std::vector<std::string> mock_harness;
  std::vector<std::string> exclude;  // already split at ","
  std::vector<std::string> prompt;
  std::vector<std::string> prompt_file;
  std::vector<std::string> model;
  std::optional<std::string> system;
  std::optional<std::string> reasoning;
  std::optional<std::string> system_file;
  std::optional<ResumeRequest> resume;
  std::optional<std::string> session;
  std::optional<std::filesystem::path> session_dir;
  bool control = false;
  std::optional<OutputFormat> output_format;
  bool events = false;
  std::optional<bool> stream;  // --stream true, --no-stream false
  std::optional<std::filesystem::path> mock_rules;
  std::optional<std::filesystem::path> spy_file;
  std::optional<std::filesystem::path> schema;
  std::optional<std::uint32_t> schema_max_retries;
  std::optional<std::uint32_t> server_overloaded_max_retries;
  std::optional<std::filesystem::path> output_dir;
  std::optional<std::uint64_t> timeout;  // seconds
  std::optional<std::filesystem::path> cwd;
  std::vector<std::string> env;        // "KEY=VALUE" as typed
  std::optional<PermissionMode> mode;  // --mode, --bypass or --no-bypass
  bool permit_prompts = false;
  std::vector<std::filesystem::path> config;
  bool no_config = false;
  std::optional<std::uint64_t> max_parallel;
  std::optional<BatchStrategy> batch_strategy;
  std::optional<RunMode> run_mode;
  bool print_command = false;
  std::vector<std::string> bin;  // "ID=PATH" as typed
  bool require_available = false;
  std::optional<bool> history;  // --history true, --no-history false
  std::optional<std::filesystem::path> history_dir;
  std::optional<std::filesystem::path> history_pointer_file;
  std::optional<std::string> history_name;
  std::vector<std::string> history_label;  // "KEY=VALUE" as typed
  std::vector<std::string> passthrough;    // after the harness's configured `args`

  bool operator==(const RunRequest&) const = default;
};

}  // namespace tallyforge::domain
