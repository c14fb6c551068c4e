// The grammar of `history` and its seven subcommands: the record
// `HistoryArgs` holding the chosen subcommand's record, and the options of
// the maintenance subcommands `clear`, `migrate`, `reindex` and `pointers`
// (those of `list`, `show` and `watch` are in history_view_args.hpp).
// Static command tables and conversions; thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/cli/history_view_args.hpp"
#include "app/cli/parser.hpp"
#include "core/domain/report/emit_format.hpp"

namespace tallyforge::app {

struct HistoryClearArgs {
  std::optional<std::filesystem::path> project;
  bool all_projects = false;
  bool yes = false;
  std::optional<std::filesystem::path> history_dir;
  std::vector<std::filesystem::path> config;
  bool no_config = false;
  domain::EmitFormat format = domain::EmitFormat::text;
};

// `migrate` and `reindex` take the same options.
struct HistoryStoreArgs {
  std::optional<std::filesystem::path> history_dir;
  std::vector<std::filesystem::path> config;
  bool no_config = false;
  domain::EmitFormat format = domain::EmitFormat::text;
};
struct HistoryMigrateArgs : HistoryStoreArgs {};
struct HistoryReindexArgs : HistoryStoreArgs {};

struct HistoryPointersArgs {
  std::string file;  // never empty
  domain::EmitFormat format = domain::EmitFormat::text;
};

using HistoryCommand =
    std::variant<HistoryListArgs, HistoryShowArgs, HistoryWatchArgs, HistoryClearArgs,
                 HistoryMigrateArgs, HistoryReindexArgs, HistoryPointersArgs>;

struct HistoryArgs {
  HistoryCommand command;
};

// The refusal reason of an empty `history pointers` FILE.
inline constexpr std::string_view k_empty_string_error = "must be a non-empty string";

extern const CommandSpec k_history_command;

// From the matches of `history` itself (its subcommand's matches inside).
std::expected<HistoryArgs, UsageError> history_args_from_matches(const ArgMatches& matches);

}  // namespace tallyforge::app
