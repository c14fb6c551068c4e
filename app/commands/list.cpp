#include "app/commands/list.hpp"

#include "core/io/harness/command_documents.hpp"
#include "core/io/printer.hpp"
#include "core/support/try.hpp"

namespace tallyforge::app {

domain::Result<int> list_command(const ListArgs& args) {
  // `list` takes no configuration options: discovery runs as for any command
  // started here.
  TRY_ASSIGN(const domain::HarnessListing listing, io::build_list_document({}));
  TRY(io::print_document(domain::harness_listing_forms(listing), args.format));
  return 0;
}

}  // namespace tallyforge::app
