// The grammar of the read-only views: `list`, `detect` and `config`.
//
// Each subcommand has a static command table and a conversion of its
// matches into a plain record; a conversion fails only with a usage error of
// the output format pair. Thread-safe: constants and pure functions.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/cli/parser.hpp"
#include "core/domain/report/emit_format.hpp"

namespace tallyforge::app {

struct ListArgs {
  domain::EmitFormat format = domain::EmitFormat::text;
};

struct DetectArgs {
  bool all = false;
  std::vector<std::string> harness;  // comma-split, command-line order
  std::vector<std::string> exclude;  // comma-split
  std::vector<std::string> bin;      // "ID=PATH" as typed
  std::vector<std::filesystem::path> config;
  bool no_config = false;
  bool require_available = false;
  domain::EmitFormat format = domain::EmitFormat::text;
};

struct ConfigArgs {
  std::optional<std::filesystem::path> cwd;
  std::vector<std::filesystem::path> config;
  bool no_config = false;
  domain::EmitFormat format = domain::EmitFormat::text;
};

extern const CommandSpec k_list_command;
extern const CommandSpec k_detect_command;
extern const CommandSpec k_config_command;

std::expected<ListArgs, UsageError> list_args_from_matches(const ArgMatches& matches);
std::expected<DetectArgs, UsageError> detect_args_from_matches(const ArgMatches& matches);
std::expected<ConfigArgs, UsageError> config_args_from_matches(const ArgMatches& matches);

}  // namespace tallyforge::app
