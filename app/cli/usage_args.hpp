// The grammar of `usage`: which harness identities to probe for subscription
// headroom, executable overrides, the per-probe timeout, configuration and
// the output format. Harness ids and ID=PATH forms are checked by the
// `usage` command, not here. Static command table and conversion;
// thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/cli/parser.hpp"
#include "core/domain/report/emit_format.hpp"
#include "core/domain/usage/probe_frame.hpp"

namespace tallyforge::app {

// The probe timeout's default and the usage engine's ceiling; the parser
// refuses anything past the ceiling.
inline constexpr std::uint64_t k_usage_default_timeout_secs = domain::k_usage_default_timeout_secs;
inline constexpr std::uint64_t k_usage_max_timeout_secs = domain::k_usage_max_timeout_secs;

struct UsageArgs {
  bool all = false;
  std::vector<std::string> harness;  // comma-split
  std::vector<std::string> exclude;  // comma-split
  std::vector<std::string> bin;      // "ID=PATH" as typed
  std::optional<std::filesystem::path> cwd;
  std::uint64_t timeout = k_usage_default_timeout_secs;  // 1 to 3600
  std::vector<std::filesystem::path> config;
  bool no_config = false;
  domain::EmitFormat format = domain::EmitFormat::text;
};

extern const CommandSpec k_usage_command;

std::expected<UsageArgs, UsageError> usage_args_from_matches(const ArgMatches& matches);

}  // namespace tallyforge::app
