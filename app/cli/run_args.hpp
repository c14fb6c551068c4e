// The grammar of `run`: its options, the trailing harness arguments after
// "--", and the output format pair, parsed into `RunArgs`: the engine's run
// request itself, plus the report format that stays with the command.
//
// One table drives both the grammar and the reading: each row is a parser
// row and the request field it fills (or the flag pair, shorthand or group
// it belongs to), so the id an option is read by is always its own row's,
// and adding an option is one row plus its field of `RunRequest`. The field's
// type picks the reading (flag, text, path, number, choice), and a unit test
// walks every row to check that the parser row agrees with it.
//
// The grammar decides only the shape of each value and which options exclude
// or need each other; harness ids, KEY=VALUE forms, capabilities and
// combinations of running modes are the run engine's checks. No option has a
// default here: an option not given stays absent, false or empty, so the run
// engine can let configuration and its own defaults fill it. Flag pairs that
// conflict in the grammar fill one setting: --stream/--no-stream and
// --history/--no-history give true or false, --bypass/--no-bypass are
// exactly --mode bypass/--mode default, and --fork marks the --resume
// session.
// Static command table and conversion; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app/cli/parser.hpp"
#include "core/domain/config/setting_enums.hpp"
#include "core/domain/report/emit_format.hpp"
#include "core/domain/report/result_values.hpp"
#include "core/domain/run/run_request.hpp"

namespace tallyforge::app {

struct RunArgs : domain::RunRequest {
  domain::EmitFormat format = domain::EmitFormat::text;
};

// A flag that stands for one value of an optional setting.
template <class T>
struct Preset {
  std::optional<T> domain::RunRequest::*member;
  T value;
};
struct ResumeSession {};     // --resume SESSION, not forked
struct ForkResumed {};       // --fork: the --resume session is forked
struct ReportFormatPair {};  // --format/--compact: RunArgs::format, read together

// What one `run` option fills in.
using RunTarget =
    std::variant<bool domain::RunRequest::*, std::vector<std::string> domain::RunRequest::*,
                 std::optional<std::string> domain::RunRequest::*,
                 std::optional<std::filesystem::path> domain::RunRequest::*,
                 std::vector<std::filesystem::path> domain::RunRequest::*,
                 std::optional<std::uint64_t> domain::RunRequest::*,
                 std::optional<std::uint32_t> domain::RunRequest::*,
                 std::optional<domain::OutputFormat> domain::RunRequest::*,
                 std::optional<domain::PermissionMode> domain::RunRequest::*,
                 std::optional<domain::BatchStrategy> domain::RunRequest::*,
                 std::optional<domain::RunMode> domain::RunRequest::*, Preset<bool>,
                 Preset<domain::PermissionMode>, ResumeSession, ForkResumed, ReportFormatPair>;

struct RunOption {
  ArgSpec arg;
  RunTarget target;
};

extern const CommandSpec k_run_command;

// The rows of `run`, in the order of its parser rows.
std::span<const RunOption> run_options();

std::expected<RunArgs, UsageError> run_args_from_matches(const ArgMatches& matches);

}  // namespace tallyforge::app
