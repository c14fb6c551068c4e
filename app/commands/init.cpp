/*
 * Hands the path and the force flag to the starter-config writer, then prints the path that call
 * returned; an error from either step ends the command.
 */
#include "app/commands/init.hpp"

#include "core/io/config/starter_config_file.hpp"
#include "core/io/printer.hpp"
#include "core/support/try.hpp"

namespace tallyforge::app {

domain::Result<int> init_command(const InitArgs& args) {
  TRY_ASSIGN(const std::string written, io::write_starter_config(args.path, args.force));
  if (auto printed = io::write_stdout("wrote " + written + "\n"); !printed) {
    return std::unexpected(printed.error().to_core_error());
  }
  return 0;
}

}  // namespace tallyforge::app
