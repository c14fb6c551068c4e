/*
 * Builds one interrupt request from the arguments, waits for its outcome, prints that in the
 * chosen format and derives the exit status from the outcome's `served` flag.
 */
#include "app/commands/interrupt.hpp"

#include "core/domain/control/control_wire.hpp"
#include "core/io/control/interrupt_session.hpp"
#include "core/io/printer.hpp"
#include "core/support/try.hpp"

namespace tallyforge::app {
namespace {

void write_interrupt_json(support::JsonWriter& out, const domain::ControlOutcome& outcome) {
  domain::serialize_interrupt_result(out, outcome);
}

}  // namespace

domain::Result<int> interrupt_command(const InterruptArgs& args) {
  TRY_ASSIGN(const domain::ControlOutcome outcome,
             io::control::interrupt_session({.session = args.session,
                                             .input = args.input,
                                             .session_dir = args.session_dir,
                                             .cwd = args.cwd}));
  // Printing comes before the status is chosen, so a failed print returns its own error in place
  // of 0 or 1.
  TRY(io::print_document(
      domain::report_forms(outcome, &write_interrupt_json, &domain::render_interrupt_text),
      args.format));
  return outcome.served ? 0 : 1;
}

}  // namespace tallyforge::app
