// What every `history` subcommand that works on a store settles first: the
// store directory (--history-dir, else the configured `history_dir`, else
// the default under the state directory) and the project filter (the slug
// of --project or of the current directory; none under --all-projects).
//
// Failure: a configuration error (only when no --history-dir was given) or
// NoHistoryDir. Reads the environment and the current directory; thread-safe
// as far as those are.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/domain/errors.hpp"

namespace tallyforge::app {

domain::Result<std::filesystem::path> resolve_history_dir(
    const std::optional<std::filesystem::path>& history_dir,
    std::span<const std::filesystem::path> config_files, bool no_config);

// The directory need not exist: one that cannot be made canonical is used
// as given.
std::optional<std::string> resolve_project_filter(
    bool all_projects, const std::optional<std::filesystem::path>& project);

}  // namespace tallyforge::app
