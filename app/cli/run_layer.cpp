/*
 * Turns parsed `run` options into a fresh RunRequest, assigning one field after another. Most
 * values pass through unchanged, so an option the user left out arrives absent, false or empty.
 * Flags that share one setting are folded into a single value on the way, through flag_pair or the
 * mode chain. A new option reaches the result only once it has its own assignment here.
 */
#include "app/cli/run_layer.hpp"

namespace tallyforge::app {
namespace {

// One flag of a pair that the grammar lets the user give alone: true for
// the first, false for the second, absent for neither.
std::optional<bool> flag_pair(bool on, bool off) {
  // With both flags set, the first wins and the result is true. The empty result keeps "not given"
  // distinct from an explicit false.
  if (on) return true;
  if (off) return false;
  return std::nullopt;
}

}  // namespace

domain::RunRequest run_args_to_cli_layer(const RunArgs& args) {
  domain::RunRequest request;
  request.all = args.all;
  request.harness = args.harness;
  request.mock_harness = args.mock_harness;
  request.exclude = args.exclude;
  request.prompt = args.prompt;
  request.prompt_file = args.prompt_file;
  request.model = args.model;
  request.system = args.system;
  request.reasoning = args.reasoning;
  request.system_file = args.system_file;
  // The fork flag travels only inside the ResumeRequest, so fork without a session is dropped and
  // request.resume is left untouched.
  if (args.resume) request.resume = domain::ResumeRequest{*args.resume, args.fork};
  request.session = args.session;
  request.session_dir = args.session_dir;
  request.control = args.control;
  request.output_format = args.output_format;
  request.events = args.events;
  request.stream = flag_pair(args.stream, args.no_stream);
  request.mock_rules = args.mock_rules;
  request.spy_file = args.spy_file;
  request.schema = args.schema;
  request.schema_max_retries = args.schema_max_retries;
  request.server_overloaded_max_retries = args.server_overloaded_max_retries;
  request.output_dir = args.output_dir;
  request.timeout = args.timeout;
  request.cwd = args.cwd;
  request.env = args.env;
  // --bypass is exactly --mode bypass and --no-bypass exactly --mode default.
  if (args.mode) {
    // An explicit mode outranks both flags, and bypass outranks no_bypass. With none of the three,
    // request.mode is not assigned.
    request.mode = args.mode;
  } else if (args.bypass) {
    request.mode = domain::PermissionMode::bypass;
  } else if (args.no_bypass) {
    request.mode = domain::PermissionMode::default_;
  }
  request.permit_prompts = args.permit_prompts;
  request.config = args.config;
  request.no_config = args.no_config;
  request.max_parallel = args.max_parallel;
  request.batch_strategy = args.batch_strategy;
  request.run_mode = args.run_mode;
  request.print_command = args.print_command;
  request.bin = args.bin;
  request.require_available = args.require_available;
  request.history = flag_pair(args.history, args.no_history);
  request.history_dir = args.history_dir;
  request.history_pointer_file = args.history_pointer_file;
  request.history_name = args.history_name;
  request.history_label = args.history_label;
  request.passthrough = args.passthrough;
  return request;
}

}  // namespace tallyforge::app
