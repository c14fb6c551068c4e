/*
 * Reindexes the store, then prints the report; the segments are already extended by then, so a
 * printer error does not undo the work.
 */
#include "app/commands/history_reindex.hpp"

#include "core/domain/history/reindex_report.hpp"
#include "core/io/history/history_reindex.hpp"
#include "core/io/printer.hpp"
#include "core/support/try.hpp"

namespace tallyforge::app {

domain::Result<int> history_reindex_command(const HistoryReindexArgs& args,
                                            const std::filesystem::path& store_dir) {
  TRY_ASSIGN(const domain::ReindexReport report, io::reindex_store(store_dir));
  TRY(io::print_document(domain::reindex_report_forms(report), args.format));
  return 0;
}

}  // namespace tallyforge::app
