// The hold file, the interrupt gate and the probe modes. The hold keeps a
// starting mock waiting until a test names its process id in a file; the
// gate keeps an interrupted turn from ending until a test creates a file.
// The probes report what the harness process received (its PWD variable,
// one variable, a file, its standard input, a file named on its command
// line), imitate a harness that rejects a model, or leave a grandchild
// shell that ignores SIGTERM.
//
// The hold and the gate return when released and otherwise end the process
// (status 2); every probe ends the process. The gate reads only the
// environment and the file system, so any thread may wait on it; the rest
// runs on one thread.
#pragma once

#include <string>

#include "app/mock_harness/mock_common.hpp"

namespace tallyforge::app::mock_harness {

// Waits up to 30 s for a line of `path` naming this process id.
void mock_hold_until_released(const std::string& path);

// With the variable `variable` given, waits up to 30 s for the file it
// names to exist; at once without it.
void mock_wait_for_gate(const char* variable);
// MOCK_INTERRUPT_GATE: an interrupted turn (and the HTTP control server's
// slow set-up) waits here before it ends, so a redirection stays unsent for
// as long as a test needs.
void mock_wait_for_interrupt_gate();

// Runs the SIGTERM-ignoring shell grandchild for `ms_text` milliseconds
// (MOCK_NATIVE_GRANDCHILD_MS) and exits with its status.
[[noreturn]] void mock_native_grandchild(const std::string& ms_text);

[[noreturn]] void mock_echo_pwd();
[[noreturn]] void mock_echo_env(const std::string& name);
[[noreturn]] void mock_cat_file(const std::string& path);
[[noreturn]] void mock_echo_stdin();
[[noreturn]] void mock_cat_arg_after(const Args& args, const std::string& flag);

// Whether the first "--model" of `args` is followed by exactly `model`.
bool mock_model_requested(const Args& args, const std::string& model);
// The harness's "model not found" failure, status 1.
[[noreturn]] void mock_fail_model(const std::string& model);

}  // namespace tallyforge::app::mock_harness
