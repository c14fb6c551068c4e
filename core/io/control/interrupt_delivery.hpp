// Delivering one control request to the turn in flight, through the
// mechanism of the turn's kind: the interrupt control request on a stream-
// JSON harness's standard input, the JSON-RPC interrupt of a Codex or ACP
// dialogue (waiting up to five seconds for the shared Codex app-server's
// answer when the turn runs there), or the interrupt request of an OpenCode
// or Crush control server. A redirection rides along and is sent as the next
// prompt once the interrupted turn ends and the interrupt was served; a
// dialogue whose turn ends before the app-server's answer holds it until the
// answer, and the delivery then sends it or drops it. While a redirection an
// interrupt took is still waiting to be sent, or was sent and the harness
// has not yet shown the model at work on that turn, a further interrupt
// (with or without a redirection) is refused with no_active_turn rather
// than replacing, cancelling or stopping it unseen (an OpenCode turn holds
// it back until then instead); once the model is at work on the redirected
// turn, interrupts stop it as any other.
//
// Never fails: every problem is a refused ControlOutcome, and every call
// appends one record to the live turn's interrupt log. A refused interrupt
// never redirects the turn. Called from the control socket's accept thread,
// one request at a time; meets the turn's threads only through the live
// turn's locks.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "core/domain/control/control_wire.hpp"
#include "core/io/control/live_turn.hpp"
#include "core/io/servers/http_turn.hpp"

namespace tallyforge::io::control {

inline constexpr std::chrono::seconds k_app_server_answer_wait{5};

struct DeliveryOptions {
  // How long a delivery waits for the shared app-server's answer.
  std::chrono::seconds answer_wait = k_app_server_answer_wait;
};

domain::ControlOutcome deliver_interrupt(LiveTurn& live, const domain::RequestWire& request,
                                         const DeliveryOptions& options = {});

// Sends an HTTP turn's interrupt to its control server; a status outside
// 200 to 299 is "the control server refused the interrupt ({status}):
// {body}", any other error the exchange's own text.
std::expected<void, std::string> http_interrupt(const servers::HttpTurn& turn);

}  // namespace tallyforge::io::control
