/*
 * Carries one interrupt request to the turn in flight and turns the result into a served or
 * refused outcome plus one log record. deliver_interrupt calls decide, which asks the live turn
 * for a plan and then refuses, sends an HTTP request, leaves a deferred one to the turn, or hands
 * protocol frames to deliver_frames. Planning may leave a pending redirection in the live turn, so
 * a path that fails to send clears it and a path that confirms delivery marks it; the deferred
 * path does neither, since nothing has been sent yet.
 */
#include "core/io/control/interrupt_delivery.hpp"

#include <ctime>

#include "core/domain/servers/control_routes.hpp"
#include "core/support/json/json_access.hpp"
#include "core/support/json/json_read.hpp"
#include "core/support/text/trim.hpp"
#include "core/support/time/utc_time.hpp"

namespace tallyforge::io::control {
namespace {

using domain::ControlOutcome;
using domain::InterruptAnswer;
using domain::RefusalReason;

constexpr std::string_view k_no_turn = "the run is alive but no turn is in flight";
constexpr std::string_view k_redirection_waiting =
    "an earlier redirection has not started yet; interrupt again once it runs";

std::string now_utc_seconds() {
  const std::time_t now = std::time(nullptr);
  // std::time reports failure as -1; the clamp turns that, like a clock set before 1970, into
  // second 0.
  return support::format_utc_seconds(now < 0 ? 0 : static_cast<std::int64_t>(now));
}

// The JSON-RPC id the first frame waits an answer for: a request's
// non-negative integer "id". A notification (ACP's cancel) awaits nothing.
std::optional<std::uint64_t> awaited_id(const std::string& frame) {
  // A frame that does not parse or is not an object yields no id, and deliver_frames then counts
  // the interrupt as served once it is written.
  const auto value = support::parse_json_line(support::trim_white_space(frame));
  if (!value || !value->is_object()) return std::nullopt;
  return support::json_access::as_uint64(support::json_access::member(*value, "id"));
}

ControlOutcome deliver_frames(LiveTurn& live, const InterruptPlan& plan, bool redirected,
                              const DeliveryOptions& options) {
  std::shared_ptr<InterruptAnswers> answers = live.open_answers();
  std::optional<std::uint64_t> id;
  // Without an open attachment there is no answers object, so id stays empty and a successful
  // write is the only confirmation.
  if (answers && !plan.frames.empty()) {
    id = awaited_id(plan.frames.front());
    // Entered before the frame goes out, so the answer cannot arrive first.
    if (id) answers->expect(*id);
  }
  for (const std::string& frame : plan.frames) {
    auto written = live.write_to_active_turn(frame);
    if (written) continue;
    // The redirection must not outlive a refused interrupt, or a later result line could send a
    // prompt whose sender was told it failed.
    live.clear_pending_redirection();
    if (written.error().kind == TurnWriteError::Kind::not_connected) {
      return ControlOutcome::refuse(std::string(k_no_turn), RefusalReason::no_active_turn);
    }
    return ControlOutcome::refuse(
        "could not deliver the interrupt to the harness: " + written.error().message,
        RefusalReason::not_running);
  }
  if (!id) {
    live.mark_redirection_delivered();
    return ControlOutcome::serve(plan.mechanism, redirected);
  }
  // The deadline starts after the last frame is written, so a slow write does not eat into the
  // answer's time. The wait holds no lock of the live turn, which leaves the turn's reader free to
  // deliver the answer.
  const std::optional<nlohmann::json> answer =
      answers->wait(*id, std::chrono::steady_clock::now() + options.answer_wait);
  if (!answer) {
    live.clear_pending_redirection();
    return ControlOutcome::refuse(
        "the shared codex app-server did not answer the interrupt within " +
            std::to_string(options.answer_wait.count()) + "s",
        RefusalReason::not_running);
  }
  const InterruptAnswer classified = domain::classify_interrupt_answer(*answer);
  if (classified.kind == InterruptAnswer::Kind::served) {
    live.mark_redirection_delivered();
    return ControlOutcome::serve(plan.mechanism, redirected);
  }
  live.clear_pending_redirection();
  return ControlOutcome::refuse(
      "the shared codex app-server refused the interrupt: " + classified.text,
      RefusalReason::not_running);
}

ControlOutcome decide(LiveTurn& live, const domain::RequestWire& request,
                      const DeliveryOptions& options) {
  const InterruptPlan plan = live.plan_interrupt(request.input);
  // An empty string still counts as a redirection here; only a missing input makes a plain stop.
  const bool redirected = request.input.has_value();
  switch (plan.kind) {
    case InterruptPlan::Kind::no_turn:
      return ControlOutcome::refuse(std::string(k_no_turn), RefusalReason::no_active_turn);
    case InterruptPlan::Kind::redirection_waiting:
      // The interrupted turn is stopping and the redirected one has not
      // begun: there is no turn this interrupt could stop.
      return ControlOutcome::refuse(std::string(k_redirection_waiting),
                                    RefusalReason::no_active_turn);
    case InterruptPlan::Kind::http:
      if (auto sent = http_interrupt(*plan.http); !sent) {
        live.clear_pending_redirection();
        return ControlOutcome::refuse(
            "could not deliver the interrupt to the control server: " + sent.error(),
            RefusalReason::not_running);
      }
      // A 2xx status is the whole confirmation for HTTP, so the redirection becomes due at once.
      live.mark_redirection_delivered();
      return ControlOutcome::serve(plan.mechanism, redirected);
    case InterruptPlan::Kind::http_deferred:
      // The turn sends it as soon as the server can take it.
      return ControlOutcome::serve(plan.mechanism, redirected);
    case InterruptPlan::Kind::frames:
      break;
  }
  return deliver_frames(live, plan, redirected, options);
}

}  // namespace

domain::ControlOutcome deliver_interrupt(LiveTurn& live, const domain::RequestWire& request,
                                         const DeliveryOptions& options) {
  ControlOutcome outcome = decide(live, request, options);
  domain::InterruptRecord record;
  record.served = outcome.served;
  record.at = now_utc_seconds();
  if (outcome.served) {
    record.redirected = outcome.redirected;
  } else {
    record.reason = outcome.reason;
  }
  // Every plan_interrupt raises the live turn's count of deliveries in flight and this call lowers
  // it again, so each path through decide, refusals included, has to end here exactly once.
  live.log_interrupt(std::move(record));
  return outcome;
}

std::expected<void, std::string> http_interrupt(const servers::HttpTurn& turn) {
  auto response =
      servers::http_request(turn.server, domain::servers::interrupt_request_http(turn.ids));
  if (!response) return std::unexpected(response.error().message);
  // 204 passes, while 302 and 404 are both refusals.
  if (response->status < 200 || response->status > 299) {
    return std::unexpected("the control server refused the interrupt (" +
                           std::to_string(response->status) +
                           "): " + std::string(support::trim_white_space(response->body)));
  }
  return {};
}

}  // namespace tallyforge::io::control
