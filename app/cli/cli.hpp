// The top of the command-line grammar: the root command `tallyforge`, its
// twelve subcommands in their fixed order, and `parse_cli`, which turns the
// process arguments into one `Commands` value for the dispatcher.
//
// parse_cli never prints and never exits: help, version and usage errors come
// back as a `CliExit` (status 0 for help and version, to standard output;
// status 2 for usage errors and for an empty command line, to standard
// error), which the start routine prints. Thread-safe.
#pragma once

#include <expected>
#include <memory>
#include <variant>

#include "app/cli/help.hpp"
#include "app/cli/history_args.hpp"
#include "app/cli/hook_args.hpp"
#include "app/cli/interrupt_args.hpp"
#include "app/cli/parser.hpp"
#include "app/cli/run_args.hpp"
#include "app/cli/setup_args.hpp"
#include "app/cli/usage_args.hpp"
#include "app/cli/view_args.hpp"

namespace tallyforge::app {

// `mock-harness` takes no options; the record carries the process arguments
// the mock harness reads for itself (its argument list starts with
// "mock-harness").
struct MockHarnessArgs {
  int argc = 0;
  char** argv = nullptr;
};

// The chosen subcommand with its record. `run`'s record is far larger than
// every other, so it is held through a pointer to keep this value small.
using Commands =
    std::variant<std::unique_ptr<RunArgs>, ListArgs, DetectArgs, ConfigArgs, SyncArgs, InitArgs,
                 GateArgs, MockArgs, MockHarnessArgs, HistoryArgs, UsageArgs, InterruptArgs>;

struct Cli {
  Commands command;
};

extern const CommandSpec k_root_command;

// Parses argv (argv[0] is the program path and is not parsed). Help asked
// for is laid out `help_width` columns wide.
std::expected<Cli, CliExit> parse_cli(int argc, char** argv,
                                      std::size_t help_width = k_default_help_width);

// The conversion of a parse's matches into the `Commands` value, or a usage
// error of one of the records.
std::expected<Commands, UsageError> commands_from_matches(const ArgMatches& matches, int argc,
                                                          char** argv);

}  // namespace tallyforge::app
