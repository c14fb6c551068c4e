// The starter configuration file that `init` writes: a commented fallback
// chain over codex and claude-code that a user can commit at a project's
// root and edit. The text is fixed (38 lines, 1769 bytes, UTF-8) and loads
// as a valid configuration file: `run_mode` fallback, `harnesses` codex and
// claude-code, and a model for each of the two harness tables.
//
// Leaves out: writing the file (core/io/starter_config_file.hpp). A
// constant; thread-safe.
#pragma once

#include <string_view>

namespace tallyforge::domain {

std::string_view starter_config_text();

}  // namespace tallyforge::domain
