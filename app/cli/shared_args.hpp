// Argument rows that several subcommands share, and their conversions.
//
// The output format pair (`--format json|text`, `--compact`) resolves into
// an `EmitFormat`; `--config PATH` (repeatable) and `--no-config` conflict
// with each other wherever both exist. The rows are constexpr so each
// command's static table copies them in at the place the pair stands.
//
// Thread-safe: constants and pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "app/cli/parser.hpp"
#include "core/domain/report/emit_format.hpp"

namespace tallyforge::app {

inline constexpr std::string_view k_config_help =
    "Load configuration from these files only, skipping user/project discovery. Repeatable: files "
    "layer in the order given, each later file (and its own `extends` chain beneath it) "
    "overriding the earlier ones";
inline constexpr std::string_view k_no_config_help =
    "Ignore all configuration files (also via TALLYFORGE_NO_CONFIG=1)";

inline constexpr ArgSpec k_format_arg{
    .id = "format",
    .long_name = "format",
    .value_name = "FORMAT",
    .kind = ArgKind::single,
    .value_kind = ValueKind::choice,
    .help =
        "Output format: `text` (the default, a human-readable view) or `json` (the "
        "programmatic contract; `--compact` alone selects it too)",
    .choices = "json text",
};

inline constexpr ArgSpec k_compact_arg{
    .id = "compact",
    .long_name = "compact",
    .help =
        "Emit compact single-line JSON instead of pretty-printed. A JSON rendering choice: "
        "alone it selects `--format json`; beside an explicit `--format text` it is a usage "
        "error",
};

// `detect` and `usage` select the harnesses to probe alike.
inline constexpr ArgSpec k_probe_all_arg{
    .id = "all",
    .long_name = "all",
    .help = "Probe every supported harness (the default when none are named)",
    .conflicts = "harness",
};

inline constexpr ArgSpec k_probe_bin_arg{
    .id = "bin",
    .long_name = "bin",
    .value_name = "ID=PATH",
    .kind = ArgKind::repeated,
    .help = "Override a harness binary: --bin ID=PATH (repeatable)",
};

inline constexpr ArgSpec k_config_arg{
    .id = "config",
    .long_name = "config",
    .value_name = "PATH",
    .kind = ArgKind::repeated,
    .value_kind = ValueKind::path,
    .help = k_config_help,
    .conflicts = "no_config",
};

inline constexpr ArgSpec k_no_config_arg{
    .id = "no_config",
    .long_name = "no-config",
    .help = k_no_config_help,
    .conflicts = "config",
};

// How a `--format` value reads once the parser has checked it against the
// option's tokens: "text" is text, the other token ("json", or "jsonl" for
// `history watch`) is JSON.
enum class ReportFormat : std::uint8_t { json = 0, text = 1 };
ReportFormat parse_report_format(std::string_view token);

// The `EmitFormat` of a command's `--format`/`--compact` matches; `--compact`
// beside `--format text` is a usage error.
std::expected<domain::EmitFormat, UsageError> output_format_from_matches(const ArgMatches& matches);

}  // namespace tallyforge::app
