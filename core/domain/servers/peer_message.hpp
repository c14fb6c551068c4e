// The largest message the program takes from a JSON-RPC peer, over either
// transport: a WebSocket message of the shared app-server, or one line of a
// harness's standard output. A peer that sends more is not answering
// sensibly, and reading on would only cost memory, so the turn is given up
// there. Constants only; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace tallyforge::domain::servers {

inline constexpr std::uint64_t k_peer_message_limit = 67108864;
// The limit as the messages about it name it.
inline constexpr std::string_view k_peer_message_limit_text = "64 MiB";

}  // namespace tallyforge::domain::servers
