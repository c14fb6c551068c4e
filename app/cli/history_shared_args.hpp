// The options that several `history` subcommands share, with their value
// rules: --variant (a harness variant name), --since (a UTC calendar date),
// --days (1 to 4294967295), --project, --all-projects and --history-dir.
// Each subcommand copies a row in with its own help text (`with_help`);
// the conflicts --project/--all-projects and --since/--all-time/--days are
// part of the rows. Thread-safe: constants and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/cli/parser.hpp"
#include "core/domain/history/history_time.hpp"

namespace tallyforge::app {

// The refusal reasons of --variant and --since, or nothing.
std::optional<std::string> check_variant_arg(std::string_view text);
std::optional<std::string> check_since_arg(std::string_view text);

constexpr ArgSpec with_help(ArgSpec arg, std::string_view help) {
  arg.help = help;
  return arg;
}

inline constexpr ArgSpec k_variant_arg{
    .id = "variant",
    .long_name = "variant",
    .value_name = "NAME",
    .kind = ArgKind::single,
    .value_kind = ValueKind::checked,
    .check = check_variant_arg,
};

inline constexpr ArgSpec k_project_arg{
    .id = "project",
    .long_name = "project",
    .value_name = "DIR",
    .kind = ArgKind::single,
    .value_kind = ValueKind::path,
    .conflicts = "all_projects",
};

inline constexpr ArgSpec k_all_projects_arg{.id = "all_projects", .long_name = "all-projects"};

inline constexpr ArgSpec k_since_arg{
    .id = "since",
    .long_name = "since",
    .value_name = "YYYY-MM-DD",
    .kind = ArgKind::single,
    .value_kind = ValueKind::checked,
    .conflicts = "all_time days",
    .check = check_since_arg,
};

inline constexpr ArgSpec k_all_time_arg{
    .id = "all_time",
    .long_name = "all-time",
    .conflicts = "days",
};

inline constexpr ArgSpec k_days_arg{
    .id = "days",
    .long_name = "days",
    .value_name = "N",
    .kind = ArgKind::single,
    .value_kind = ValueKind::unsigned_int,
    .int_max = UINT32_MAX,
    .nonzero = true,
};

inline constexpr ArgSpec k_history_dir_arg{
    .id = "history_dir",
    .long_name = "history-dir",
    .value_name = "DIR",
    .kind = ArgKind::single,
    .value_kind = ValueKind::path,
};

// The typed values of --since and --days, when given.
std::optional<domain::UtcDate> since_of(const ArgMatches& matches);
std::optional<std::uint32_t> days_of(const ArgMatches& matches);

}  // namespace tallyforge::app
