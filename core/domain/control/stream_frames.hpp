// The stream-JSON frames through which a Claude Code turn is controlled on
// its standard input: the user message that carries a redirection, the
// interrupt control request, and the recognition of the result line that
// ends a turn.
//
// Frames are compact JSON objects with keys in ascending byte order at every
// level, followed by one line feed, so any text (quotes, backslashes, line
// feeds) stays one line. Every helper gives nothing (or false) for the other
// control mechanisms, which do not speak these frames. Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/domain/harness/harness_registry.hpp"

namespace tallyforge::domain {

std::optional<std::string> stdin_user_frame(ControlMechanism mechanism, std::string_view text);

std::optional<std::string> stdin_interrupt_frame(ControlMechanism mechanism,
                                                 std::string_view request_id);

// Whether the line is one JSON object whose "type" is the string "result"
// (white space around it allowed).
bool is_result_line(ControlMechanism mechanism, std::string_view line);

// Whether the line shows the model at work on the turn: one JSON object
// whose "type" is "assistant", "stream_event" or "result". The lines a turn
// opens with ("system" init) come before the harness has asked the model.
bool is_model_output_line(ControlMechanism mechanism, std::string_view line);

}  // namespace tallyforge::domain
