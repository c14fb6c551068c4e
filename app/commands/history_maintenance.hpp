// The maintenance subcommands of `history` that change the store: `clear`
// (a dry run unless --yes) and `migrate`. Each takes the store directory
// and, for `clear`, the project filter as `history` resolved them (a slug,
// or none for every project), calls one store operation and prints its
// report in the chosen format.
//
// Returns 0 once the report is printed, or the CoreError of the store
// operation or of the printer, which the dispatcher prints (status 2);
// nothing is printed then.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/cli/history_args.hpp"
#include "core/domain/errors.hpp"

namespace tallyforge::app {

domain::Result<int> history_clear_command(const HistoryClearArgs& args,
                                          const std::filesystem::path& store,
                                          const std::optional<std::string>& project_slug);

domain::Result<int> history_migrate_command(const HistoryMigrateArgs& args,
                                            const std::filesystem::path& store);

}  // namespace tallyforge::app
