// The one-line JSON exchange on a controlled run's control socket: the
// request a client writes (stop the turn in flight, optionally redirecting
// it with a user message), the response the run writes back (served through
// which mechanism, or refused with a message and a reason), the in-memory
// outcome of one request, and the check of a redirection text that both the
// client and the run apply.
//
// Lines are compact JSON objects with keys in a fixed order; absent values
// are left out, never written as null. Readers refuse repeated keys, values
// of the wrong type and anything after the object, read null as absence and
// skip keys they do not know. Also here: the `interrupt` command's views of
// an outcome.
//
// Every failure is a message (a std::string) for the caller to wrap; nothing
// is printed here. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/harness/harness_registry.hpp"
#include "core/domain/report/control_report.hpp"

namespace tallyforge::support {
class JsonWriter;
}

namespace tallyforge::domain {

inline constexpr std::uint32_t k_control_protocol_version = 2;
// A redirection's length limit, in Unicode scalar values.
inline constexpr std::size_t k_redirection_max_chars = 8192;

// A request; its verb has one value ("interrupt"), so only the version and
// the redirection are held.
struct RequestWire {
  std::uint32_t v = k_control_protocol_version;
  std::optional<std::string> input;

  bool operator==(const RequestWire&) const = default;
};

// The result of one control request.
struct ControlOutcome {
  bool served = false;
  // Served only.
  ControlMechanism mechanism = ControlMechanism::claude_control_request;
  bool redirected = false;
  // Refused only.
  std::string error;
  RefusalReason reason = RefusalReason::not_running;

  static ControlOutcome serve(ControlMechanism mechanism, bool redirected) {
    ControlOutcome outcome;
    outcome.served = true;
    outcome.mechanism = mechanism;
    outcome.redirected = redirected;
    return outcome;
  }
  static ControlOutcome refuse(std::string error, RefusalReason reason) {
    ControlOutcome outcome;
    outcome.error = std::move(error);
    outcome.reason = reason;
    return outcome;
  }

  bool operator==(const ControlOutcome&) const = default;
};

// The redirection check: not blank, at most 8192 characters, no control
// character but tab, line feed and carriage return. The text comes back
// unchanged, or the message of the first rule it breaks.
std::expected<std::string, std::string> validate_interrupt_input(std::string_view text);

// The compact request object, without its line feed.
std::string encode_request_wire(const RequestWire& request);

// Reads one request object (the redirection checked as it is read), then
// its version.
std::expected<RequestWire, std::string> parse_request_wire(std::string_view text);

// What the server makes of a received line: "empty control request", the
// version message as it stands, or "malformed control request: " + why.
std::expected<RequestWire, std::string> handle_control_request(std::string_view line);

// The response line, line feed included.
std::string encode_response_wire(const ControlOutcome& outcome);

// Reads one response object (already trimmed) and checks that its keys
// agree with each other.
std::expected<ControlOutcome, std::string> parse_response_wire(std::string_view text);

// The `interrupt` command's views: one text line, and the same object as the
// response line in the writer's layout.
std::string render_interrupt_text(const ControlOutcome& outcome);
void serialize_interrupt_result(support::JsonWriter& out, const ControlOutcome& outcome);

}  // namespace tallyforge::domain
