/*
 * Copies the parsed options into a request, probes, prints the report and only then settles the
 * exit status, so a missing harness still leaves a full report on standard output.
 */
#include "app/commands/detect.hpp"

#include <unistd.h>

#include "core/io/harness/command_documents.hpp"
#include "core/io/printer.hpp"
#include "core/support/fs.hpp"
#include "core/support/try.hpp"

namespace tallyforge::app {

domain::Result<int> detect_command(const DetectArgs& args) {
  io::DetectRequest request;
  request.harness = args.harness;
  request.exclude = args.exclude;
  request.bin = args.bin;
  request.all = args.all;
  request.config.config = args.config;
  request.config.no_config = args.no_config;
  TRY_ASSIGN(const domain::DetectReport report, io::build_detect_report(request));
  TRY(io::print_document(domain::detect_report_forms(report), args.format));
  // Status 1 needs both conditions: without --require-available a missing harness is only data in
  // the report.
  if (!args.require_available || !domain::any_unavailable(report)) return 0;
  // The report is out; when stderr is gone too, the status alone says it.
  (void)support::write_all(STDERR_FILENO, k_harness_missing_line);
  return 1;
}

}  // namespace tallyforge::app
