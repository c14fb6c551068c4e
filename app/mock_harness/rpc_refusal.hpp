// Scripted refusals of the JSON-RPC mocks (the ACP agent, the stdio
// app-server and the app-server daemon): when MOCK_RPC_REFUSE names the
// method of a request, the mock answers that request with an error instead
// of serving it, so a client can be shown a peer that says no (a missing
// login, an overloaded server) at any step of its dialogue.
//
// The caller reads the two variables wherever its mode keeps them (the
// process environment, or a thread's forwarded environment); a malformed
// MOCK_RPC_ERROR ends the mock with status 101. Pure otherwise.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tallyforge::app::mock_harness {

// The error answer frame for request `id` of `method`, or none when
// `refuse` does not name the method. The error is `error` read as JSON,
// else {"code":-32603,"message":"the mock refuses <method>"}.
std::optional<nlohmann::json> scripted_refusal(const nlohmann::json& id, std::string_view method,
                                               const std::string* refuse, const std::string* error);

// The same with both variables read from the process environment.
std::optional<nlohmann::json> scripted_refusal(const nlohmann::json& id, std::string_view method);

}  // namespace tallyforge::app::mock_harness
