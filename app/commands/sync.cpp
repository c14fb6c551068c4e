/*
 * Copies the arguments into the engine's options, runs the sync, prints its report and then picks
 * the exit status from that report. The hook-entry installer is passed to the engine as a
 * callback.
 */
#include "app/commands/sync.hpp"

#include <unistd.h>

#include "core/domain/sync/sync_report.hpp"
#include "core/io/printer.hpp"
#include "core/io/sync/sync_engine.hpp"
#include "core/support/fs.hpp"
#include "core/support/try.hpp"

namespace tallyforge::app {
namespace {

constexpr std::string_view k_out_of_sync_line =
    "tallyforge: harness configs are out of sync (run `tallyforge sync`)\n";

}  // namespace

domain::Result<int> sync_command(const SyncArgs& args) {
  io::SyncOptions options;
  options.harness = args.harness;
  options.config = args.config;
  options.cwd = args.cwd;
  options.check = args.check;
  options.global = args.global;
  options.no_config = args.no_config;
  TRY_ASSIGN(const domain::SyncReport report,
             io::sync_all(options, args.exact, io::install_hook_entry));

  // Pending changes count only in a check run; otherwise the status is 0 even if the report lists
  // some.
  const bool out_of_sync = report.check && domain::has_pending_changes(report);
  TRY(io::print_document(domain::sync_report_forms(report), args.format));
  if (!out_of_sync) return 0;
  (void)support::write_all(STDERR_FILENO, k_out_of_sync_line);
  return 1;
}

}  // namespace tallyforge::app
