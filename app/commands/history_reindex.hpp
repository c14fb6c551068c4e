// `history reindex`: appends to the dated index segments what the session
// files hold and the segments lack, then prints the reindex report.
//
// Takes the store directory already resolved by the history command. Returns
// 0 once the report is printed (also when it lists unreadable files); an
// error of the store operation or of the printer is the CoreError the
// dispatcher prints.
#pragma once

#include <filesystem>

#include "app/cli/history_args.hpp"
#include "core/domain/errors.hpp"

namespace tallyforge::app {

domain::Result<int> history_reindex_command(const HistoryReindexArgs& args,
                                            const std::filesystem::path& store_dir);

}  // namespace tallyforge::app
