/*
 * Builds the view of the layered configuration, then prints it in the chosen format; an error in
 * the first step returns before anything is printed.
 */
#include "app/commands/config.hpp"

#include "core/domain/config/config_view_text.hpp"
#include "core/io/harness/command_documents.hpp"
#include "core/io/printer.hpp"
#include "core/support/try.hpp"

namespace tallyforge::app {

domain::Result<int> config_command(const ConfigArgs& args) {
  const io::ConfigRequest request{args.config, args.no_config, args.cwd};
  TRY_ASSIGN(const domain::ConfigView view, io::build_config_view_document(request));
  TRY(io::print_document(domain::config_view_forms(view), args.format));
  return 0;
}

}  // namespace tallyforge::app
