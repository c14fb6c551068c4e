// The grammar of the reading `history` subcommands: `list`, `show` and
// `watch`, and the value rules of the options the history subcommands share
// (--variant, --since, --days, --project, --all-projects, --history-dir).
//
// Dates, variant names and session selectors are checked by the parser with
// the history and configuration modules' own readers, so a refused value is
// a usage error naming the option; --after and --label are taken as any text
// and checked by the `history` command. Static command tables and
// conversions; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/cli/parser.hpp"
#include "core/domain/history/history_names.hpp"
#include "core/domain/history/history_time.hpp"
#include "core/domain/report/emit_format.hpp"

namespace tallyforge::app {

struct HistoryListArgs {
  std::optional<std::string> variant;
  std::optional<std::filesystem::path> project;
  bool all_projects = false;
  std::optional<domain::UtcDate> since;
  bool all_time = false;
  std::optional<std::uint32_t> days;  // never 0
  std::optional<std::filesystem::path> history_dir;
  domain::EmitFormat format = domain::EmitFormat::text;
  std::vector<std::filesystem::path> config;
  bool no_config = false;
};

struct HistoryShowArgs {
  std::optional<std::string> session;  // a session id or name, or a history id
  bool last = false;
  bool all = false;
  std::optional<std::filesystem::path> project;
  bool all_projects = false;
  std::optional<domain::UtcDate> since;
  bool all_time = false;
  std::optional<std::uint32_t> days;  // never 0
  std::optional<std::filesystem::path> history_dir;
  domain::EmitFormat format = domain::EmitFormat::text;
  std::vector<std::filesystem::path> config;
  bool no_config = false;
};

// How `history watch` streams: one typed JSON envelope per line, or one
// readable line per event.
enum class WatchFormat : std::uint8_t { jsonl, text };

struct HistoryWatchArgs {
  bool events = false;
  std::optional<std::string> after;  // a history id, checked by the command
  std::optional<domain::UtcDate> since;
  bool all_time = false;
  std::optional<std::uint32_t> days;  // never 0
  std::vector<std::string> label;     // "KEY=VALUE" as typed, in order
  std::optional<std::string> variant;
  std::optional<domain::HistorySessionSelector> session;
  std::optional<std::filesystem::path> project;
  bool all_projects = false;
  std::optional<std::filesystem::path> history_dir;
  WatchFormat format = WatchFormat::jsonl;
  std::vector<std::filesystem::path> config;
  bool no_config = false;
};

extern const CommandSpec k_history_list_command;
extern const CommandSpec k_history_show_command;
extern const CommandSpec k_history_watch_command;

std::expected<HistoryListArgs, UsageError> history_list_args_from_matches(
    const ArgMatches& matches);
std::expected<HistoryShowArgs, UsageError> history_show_args_from_matches(
    const ArgMatches& matches);
std::expected<HistoryWatchArgs, UsageError> history_watch_args_from_matches(
    const ArgMatches& matches);

}  // namespace tallyforge::app
