// The grammar of the commands that write configuration: `sync` (merges the
// unified settings into each harness's own files) and `init` (writes a
// starter file). Static command tables and conversions into plain records;
// thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/cli/parser.hpp"
#include "core/domain/report/emit_format.hpp"

namespace tallyforge::app {

struct SyncArgs {
  std::optional<std::filesystem::path> cwd;
  std::vector<std::string> harness;  // comma-split, command-line order
  bool check = false;
  bool exact = false;
  bool global = false;
  std::vector<std::filesystem::path> config;
  bool no_config = false;
  domain::EmitFormat format = domain::EmitFormat::text;
};

struct InitArgs {
  std::filesystem::path path = "tallyforge.toml";
  bool force = false;
};

extern const CommandSpec k_sync_command;
extern const CommandSpec k_init_command;

std::expected<SyncArgs, UsageError> sync_args_from_matches(const ArgMatches& matches);
std::expected<InitArgs, UsageError> init_args_from_matches(const ArgMatches& matches);

}  // namespace tallyforge::app
