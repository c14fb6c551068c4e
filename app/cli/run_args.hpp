// The grammar of `run`: its options, the trailing harness arguments after
// "--", and the output format pair, parsed into the plain record `RunArgs`.
//
// The grammar decides only the shape of each value and which options exclude
// or need each other; harness ids, KEY=VALUE forms, capabilities and
// combinations of running modes are the run engine's checks. No option has a
// default here: an option not given stays absent, false or empty, so the run
// engine can let configuration and its own defaults fill it.
// Static command table and conversion; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/cli/parser.hpp"
#include "core/domain/report/emit_format.hpp"
#include "core/domain/report/result_values.hpp"
#include "core/domain/config/setting_enums.hpp"

namespace tallyforge::app {

struct RunArgs {
  bool all = false;
  std::vector<std::string> harness;  // comma-split, command-line order
  std::vector<std::string> mock_harness;
  std::vector<std::string> exclude;  // comma-split
  std::vector<std::string> prompt;
  std::vector<std::string> prompt_file;
  std::vector<std::string> model;
  std::optional<std::string> system;
  std::optional<std::string> reasoning;
  std::optional<std::string> system_file;
  std::optional<std::string> resume;
  bool fork = false;
  std::optional<std::string> session;
  std::optional<std::filesystem::path> session_dir;
  bool control = false;
  std::optional<domain::OutputFormat> output_format;
  bool events = false;
  bool stream = false;
  bool no_stream = false;
  std::optional<std::filesystem::path> mock_rules;
  std::optional<std::filesystem::path> spy_file;
  std::optional<std::filesystem::path> schema;
  std::optional<std::uint32_t> schema_max_retries;
  std::optional<std::uint32_t> server_overloaded_max_retries;
  std::optional<std::filesystem::path> output_dir;
  std::optional<std::uint64_t> timeout;  // seconds
  std::optional<std::filesystem::path> cwd;
  std::vector<std::string> env;  // "KEY=VALUE" as typed
  std::optional<domain::PermissionMode> mode;
  bool no_bypass = false;
  bool bypass = false;
  bool permit_prompts = false;
  std::vector<std::filesystem::path> config;
  bool no_config = false;
  std::optional<std::uint64_t> max_parallel;
  std::optional<domain::BatchStrategy> batch_strategy;
  std::optional<domain::RunMode> run_mode;
  bool print_command = false;
  std::vector<std::string> bin;  // "ID=PATH" as typed
  bool require_available = false;
  bool history = false;
  bool no_history = false;
  std::optional<std::filesystem::path> history_dir;
  std::optional<std::filesystem::path> history_pointer_file;
  std::optional<std::string> history_name;
  std::vector<std::string> history_label;  // "KEY=VALUE" as typed
  domain::EmitFormat format = domain::EmitFormat::text;
  std::vector<std::string> passthrough;  // every word after "--", verbatim
};

extern const CommandSpec k_run_command;

std::expected<RunArgs, UsageError> run_args_from_matches(const ArgMatches& matches);

}  // namespace tallyforge::app
