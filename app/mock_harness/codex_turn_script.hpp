// What the mock's two Codex app-servers (stdio and daemon) say alike in a
// turn: the default model and answer, the overload error, the captured
// command-execution frames and the prompt text of a turn/start's input.
//
// Constants and pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tallyforge::app::mock_harness {

inline constexpr std::string_view k_codex_default_model = "mock-codex-default";
inline constexpr std::string_view k_codex_default_answer = "still working";

// {"codexErrorInfo":"serverOverloaded","message":"The server is overloaded"}
nlohmann::json codex_overload_error();

// A command execution captured from a real app-server, started then
// finished; its thread and turn ids are not the mock's own, as they would
// not be on a server shared by several conversations.
std::vector<nlohmann::json> captured_tool_frames();

// The "text" strings of the input items that are objects, joined with "\n";
// anything that is not an array gives "".
std::string joined_input_texts(const nlohmann::json* input);

}  // namespace tallyforge::app::mock_harness
