/*
 * Turns the arguments into one probe request, runs it and prints the resulting report; nothing is
 * printed until probing has returned.
 */
#include "app/commands/usage.hpp"

#include "core/domain/usage/usage_report.hpp"
#include "core/io/printer.hpp"
#include "core/io/usage/usage_driver.hpp"
#include "core/support/try.hpp"

namespace tallyforge::app {

domain::Result<int> usage_command(const UsageArgs& args) {
  io::UsageRequest request;
  request.harnesses = args.harness;
  request.excludes = args.exclude;
  request.bins = args.bin;
  request.config_files = args.config;
  request.cwd = args.cwd;
  // The argument is a plain number of seconds, so 90 becomes a minute and a half.
  request.timeout = std::chrono::seconds(args.timeout);
  request.all = args.all;
  request.no_config = args.no_config;
  TRY_ASSIGN(const domain::UsageReport report, io::probe_all(request));
  TRY(io::print_document(domain::usage_report_forms(report), args.format));
  return 0;
}

}  // namespace tallyforge::app
