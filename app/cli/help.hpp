// Help, usage lines and the error form of the command-line parser.
//
// A command is named by its chain from the root (`tallyforge`, `history`,
// `list`). The short help (`-h`) lists each argument on one line with its
// short help text; the long help (`--help`, the `help` subcommand) puts each
// text, paragraphs and all, under its argument. Texts are never re-wrapped,
// so every help text reaches the reader byte for byte.
//
// Pure functions over the static command tables; thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/cli/parser.hpp"

namespace tallyforge::app {

using CommandChain = std::span<const CommandSpec* const>;

// "tallyforge history list [OPTIONS]" style usage, without "Usage: ".
std::string render_usage(CommandChain chain);

// The whole help text of the last command of the chain.
std::string render_help(CommandChain chain, bool long_form);

// "error: {message}", the usage line and the hint, each block separated by
// an empty line, ending with a newline.
std::string render_error(CommandChain chain, std::string_view message);

// How an argument is named in messages: "--all", "--harness <ID>", "<ID>",
// "[SESSION]", "[HARNESS_ARG]...".
std::string arg_display(const ArgSpec& arg);

}  // namespace tallyforge::app
