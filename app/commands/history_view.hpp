// `history show`: the records of one run (by its history id) or of one
// session (by id, by name, or the newest with --last; every session of the
// name with --all), printed as a JSON list or through the history record
// text view. A session is printed while it is read, a record at a time, so
// the memory stays that of one record whatever the session file's size.
//
// A history id that its day's index segment lacks, --last with no session
// in the window, and a session matching nothing each print their line on
// standard error and give status 1; every other failure is returned as the
// CoreError the dispatcher prints (status 2). A session file that cannot be
// opened fails before anything is printed; a read that fails part way (a
// line that is not UTF-8, a failed read) fails after the records before it
// may have gone out, leaving a JSON list unclosed. Single-threaded.
#pragma once

#include "app/cli/history_view_args.hpp"
#include "core/domain/errors.hpp"

namespace tallyforge::app {

domain::Result<int> history_show(const HistoryShowArgs& args);

}  // namespace tallyforge::app
