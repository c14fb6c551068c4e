// Help, usage lines and the error form of the command-line parser.
//
// A command is named by its chain from the root (`tallyforge`, `history`,
// `list`). The short help (`-h`) lists each argument with its short help
// text beside it, or, where the names take so wide a column that the texts
// would run down a narrow strip, under it; the long help (`--help`, the
// `help` subcommand) puts each text, paragraphs and all, under its argument,
// a blank line between arguments. A command may also list the
// environment variables it reads, in the short layout.
//
// Help is laid out for a given width: a line of text that would pass it is
// wrapped at spaces, continuation lines hanging under the start of the text
// (under the text column in a list). Line breaks written into a text are
// kept; the usage line and error texts are never broken. The tables write
// code and emphasis Markdown-style (`--x`, **batch**, *deny*); a terminal
// would show the markers as they are, so help shows plain text instead.
//
// Pure functions over the static command tables; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/cli/parser.hpp"

namespace tallyforge::app {

using CommandChain = std::span<const CommandSpec* const>;

// The width help is laid out for when standard output is not a terminal,
// and when a terminal does not say its own.
inline constexpr std::size_t k_default_help_width = 80;

// The help width for standard output: the terminal's column count when it
// is a terminal (`window_columns`, from the window size, else a positive
// $COLUMNS), otherwise `k_default_help_width`. Never below a small floor, so
// a one-column window cannot stack the help a word per line.
std::size_t choose_help_width(bool is_terminal, std::optional<std::size_t> window_columns,
                              const char* columns_variable);

// "tallyforge history list [OPTIONS]" style usage, without "Usage: ".
std::string render_usage(CommandChain chain);

// The whole help text of the last command of the chain, `width` columns wide.
std::string render_help(CommandChain chain, bool long_form,
                        std::size_t width = k_default_help_width);

// "error: {message}", the usage line and the hint, each block separated by
// an empty line, ending with a newline.
std::string render_error(CommandChain chain, std::string_view message);

// How an argument is named in messages: "--all", "--harness <ID>", "<ID>",
// "[SESSION]", "[HARNESS_ARG]...".
std::string arg_display(const ArgSpec& arg);

// `text` without its Markdown markers: "**" goes, and so do the stars around
// an *emphasised* word (a star elsewhere, as in MOCK_*, stays). A code span
// is put in single quotes ('tallyforge list'), unless it is an option
// (`--format json`), which needs no marking.
std::string plain_text(std::string_view text);

// `text` wrapped to `width` columns, appended to `out`. The first line
// continues a line the caller began at column `start`; later lines begin
// with `indent` spaces (plus the leading spaces of the text's own line).
// Each "\n" of the text is kept; its empty lines stay empty. Every line ends
// with "\n"; returns the column the last one reached before it.
std::size_t append_wrapped(std::string& out, std::string_view text, std::size_t start,
                           std::size_t indent, std::size_t width);

}  // namespace tallyforge::app
