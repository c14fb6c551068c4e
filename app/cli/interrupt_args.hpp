// The grammar of `interrupt`: which session's in-flight turn to stop, an
// optional message to deliver with the stop, where the session store lives,
// and the output format. The parser checks nothing beyond presence: the
// `interrupt` command refuses a blank or malformed message itself.
// Static command table and conversion; thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/cli/parser.hpp"
#include "core/domain/report/emit_format.hpp"

namespace tallyforge::app {

struct InterruptArgs {
  std::string session;
  std::optional<std::string> input;
  std::optional<std::filesystem::path> session_dir;
  std::optional<std::filesystem::path> cwd;
  domain::EmitFormat format = domain::EmitFormat::text;
};

extern const CommandSpec k_interrupt_command;

std::expected<InterruptArgs, UsageError> interrupt_args_from_matches(const ArgMatches& matches);

}  // namespace tallyforge::app
