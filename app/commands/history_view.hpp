// `history show`: the records of one run (by its history id) or of one
// session (by id, by name, or the newest with --last), printed as a JSON
// list or through the history record text view.
//
// A history id that its day's index segment lacks, --last with no session
// in the window, and a session matching nothing each print their line on
// standard error and give status 1; every other failure is returned as the
// CoreError the dispatcher prints (status 2). Single-threaded.
#pragma once

#include <vector>

#include "app/cli/history_view_args.hpp"
#include "core/domain/errors.hpp"
#include "core/domain/history/history_sessions.hpp"
#include "core/domain/report/emit_format.hpp"

namespace tallyforge::app {

domain::Result<int> history_show(const HistoryShowArgs& args);

// Prints records and incomplete runs in the show document or its text view.
domain::Result<int> print_session_records(domain::EmitFormat format,
                                          const std::vector<domain::SessionEntry>& entries);

}  // namespace tallyforge::app
