// `history watch`: prints the backlog the chosen start gives, then every run
// (and with --events every event line) as it lands in the history store,
// one JSON envelope or one text view per line, polling the store every
// 100 milliseconds.
//
// Ends with status 0 when standard output is closed (a write fails with a
// broken pipe, or the pipe's reader is seen gone between two polls); every
// other end is a CoreError the dispatcher prints (status 2): an invalid
// --after or --label, a store error, or a failed write ("could not access
// history under `stdout`: ..."). Single-threaded.
#pragma once

#include "app/cli/history_view_args.hpp"
#include "core/domain/errors.hpp"

namespace tallyforge::app {

domain::Result<int> history_watch(const HistoryWatchArgs& args);

}  // namespace tallyforge::app
