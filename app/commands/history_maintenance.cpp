/*
 * Calls the store operation first and prints its report second, so an error of the operation ends
 * the command before any output. By the time of printing, a confirmed clear or a migration has
 * already been carried out, so a failed print does not mean the store is unchanged.
 */
#include "app/commands/history_maintenance.hpp"

#include "core/domain/history/history_clear_report.hpp"
#include "core/domain/history/history_migrate_report.hpp"
#include "core/io/history/history_clear.hpp"
#include "core/io/history/history_migrate.hpp"
#include "core/io/printer.hpp"
#include "core/support/try.hpp"

namespace tallyforge::app {

domain::Result<int> history_clear_command(const HistoryClearArgs& args,
                                          const std::filesystem::path& store,
                                          const std::optional<std::string>& project_slug) {
  domain::ClearReport report;
  // Both branches fill the same `files` list, so this flag is what tells a planned clear from a
  // real one in the report.
  report.dry_run = !args.yes;
  if (args.yes) {
    TRY_ASSIGN(report.files, io::clear_sessions(store, project_slug));
  } else {
    TRY_ASSIGN(report.files, io::plan_clear(store, project_slug));
  }
  TRY(io::print_document(domain::clear_report_forms(report), args.format));
  return 0;
}

domain::Result<int> history_migrate_command(const HistoryMigrateArgs& args,
                                            const std::filesystem::path& store) {
  TRY_ASSIGN(const domain::MigrateReport report, io::migrate_store(store));
  TRY(io::print_document(domain::migrate_report_forms(report), args.format));
  return 0;
}

}  // namespace tallyforge::app
