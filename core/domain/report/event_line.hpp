// One short readable line per event of a live run in text mode (and per
// event of a history record's text view): a model message after "› ", its
// reasoning after "(thinking) ", a tool call after "▸ " with its main
// argument, a shell command after "$ ", changed files after "✎ ", and a
// failed outcome after "✗ ". Outside text goes through terminal_safe. The
// text may span several lines and never ends with a newline (the caller
// adds one). Pure; no failure; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/domain/interpret/action_event.hpp"

namespace tallyforge::domain {

std::optional<std::string> render_event_line(const ActionEvent& event);
std::optional<std::string> render_prefixed_text(std::string_view glyph, std::string_view text);
std::string render_file_line(std::string_view path);

// The first shell word of a text (quotes and escapes resolved) and the text
// after it; none when the text is blank or a quote is left open.
std::optional<std::pair<std::string, std::string_view>> next_shell_word(std::string_view text);
bool is_shell_program(std::string_view word);
bool is_command_flag(std::string_view word);

}  // namespace tallyforge::domain
