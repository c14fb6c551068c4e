/*
 * Routes a parsed `history` command to the function for the alternative its variant holds. `list`
 * and `pointers` are carried out here, and the others are handed to functions declared in sibling
 * headers. `list`, `clear`, `migrate` and `reindex` settle the store directory first and pass it
 * on, while `pointers` reads the file it was given and needs no store. Whatever the chosen
 * function returns, status or error, goes back unchanged.
 */
#include "app/commands/history.hpp"

#include <unistd.h>

#include "app/commands/history_maintenance.hpp"
#include "app/commands/history_reindex.hpp"
#include "app/commands/history_store_dir.hpp"
#include "app/commands/history_view.hpp"
#include "app/commands/history_watch.hpp"
#include "core/io/config/config_discovery.hpp"
#include "core/io/history/history_listing.hpp"
#include "core/io/history/history_pointer_file.hpp"
#include "core/io/printer.hpp"
#include "core/support/fs.hpp"
#include "core/support/try.hpp"

namespace tallyforge::app {

namespace {

// Joins several lambdas into one callable by inheriting from each. The using declaration brings
// their call operators into one scope; without it, a call would be ambiguous between the bases.
template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

// Finding no session is not a failure: an empty list is still printed and the status stays 0.
domain::Result<int> history_list(const HistoryListArgs& args) {
  TRY_ASSIGN(const std::filesystem::path store,
             resolve_history_dir(args.history_dir, args.config, args.no_config));
  const std::optional<std::string> filter = resolve_project_filter(args.all_projects, args.project);
  TRY_ASSIGN(std::vector<domain::SessionRow> rows,
             io::query_sessions(store, filter,
                                domain::window_from_options(args.all_time, args.since, args.days)));
  // The variant is not part of the query, so the rows are narrowed here, after the project filter
  // and the time window have been applied.
  if (args.variant) {
    std::erase_if(rows, [&](const domain::SessionRow& row) {
      return !domain::row_has_variant(row, *args.variant);
    });
  }
  TRY(io::print_document(domain::session_rows_forms(rows), args.format));
  return 0;
}

domain::Result<int> history_pointers(const HistoryPointersArgs& args) {
  TRY_ASSIGN(const domain::PointersReport report, io::read_pointer_file(args.file));
  TRY(io::print_document(domain::pointers_report_forms(report), args.format));
  return 0;
}

// The store is settled before anything is deleted, so a configuration error ends the command with
// the sessions untouched.
domain::Result<int> history_clear(const HistoryClearArgs& args) {
  TRY_ASSIGN(const std::filesystem::path store,
             resolve_history_dir(args.history_dir, args.config, args.no_config));
  return history_clear_command(args, store,
                               resolve_project_filter(args.all_projects, args.project));
}

domain::Result<int> history_migrate(const HistoryMigrateArgs& args) {
  TRY_ASSIGN(const std::filesystem::path store,
             resolve_history_dir(args.history_dir, args.config, args.no_config));
  return history_migrate_command(args, store);
}

domain::Result<int> history_reindex(const HistoryReindexArgs& args) {
  TRY_ASSIGN(const std::filesystem::path store,
             resolve_history_dir(args.history_dir, args.config, args.no_config));
  return history_reindex_command(args, store);
}

}  // namespace

domain::Result<int> history_command(const HistoryArgs& args) {
  // std::visit needs a handler for every alternative and one common return type, so adding an
  // alternative to the variant without a lambda here breaks the build instead of being ignored at
  // run time.
  return std::visit(
      Overloaded{
          [](const HistoryListArgs& list) { return history_list(list); },
          [](const HistoryShowArgs& show) { return history_show(show); },
          [](const HistoryPointersArgs& pointers) { return history_pointers(pointers); },
          [](const HistoryWatchArgs& watch) { return history_watch(watch); },
          [](const HistoryClearArgs& clear) { return history_clear(clear); },
          [](const HistoryMigrateArgs& migrate) { return history_migrate(migrate); },
          [](const HistoryReindexArgs& reindex) { return history_reindex(reindex); },
      },
      args.command);
}

}  // namespace tallyforge::app
