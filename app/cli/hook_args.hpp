// The grammar of the pre-tool hook responders `gate` and `mock`: a harness
// id and a few options, no output format. Static command tables and
// conversions into plain records; thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/cli/parser.hpp"

namespace tallyforge::app {

inline constexpr std::string_view k_default_gate_reason = "blocked by tallyforge gate";

struct GateArgs {
  std::string harness;
  std::optional<std::string> deny_if_contains;
  std::string reason{k_default_gate_reason};
};

struct MockArgs {
  std::string harness;
  std::optional<std::filesystem::path> rules;
  std::optional<std::filesystem::path> spy_file;
};

extern const CommandSpec k_gate_command;
extern const CommandSpec k_mock_command;

std::expected<GateArgs, UsageError> gate_args_from_matches(const ArgMatches& matches);
std::expected<MockArgs, UsageError> mock_args_from_matches(const ArgMatches& matches);

}  // namespace tallyforge::app
