// The control section of a run report: where a controlled run's socket
// listened, which mechanism controlled the turn, every interrupt the live
// turn handled, and the shared app-server that served it.
//
// Only the records and their JSON writer live here; filling them is the
// turn-control code's job. Keys in fixed order; "app_server" of the report
// and "redirected"/"reason" of an interrupt are left out when they do not
// apply, not written as null; so is "redirection_lost", which only a
// redirection that was taken and then never became a turn carries. Plain
// values; thread-safe as values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/harness/harness_registry.hpp"
#include "core/support/text/enum_names.hpp"

namespace tallyforge::support {
class JsonWriter;
}

namespace tallyforge::domain {

enum class RefusalReason : std::uint8_t { unsupported, no_active_turn, not_running };

inline constexpr std::array<std::string_view, 3> k_refusal_reason_names = {
    "unsupported", "no_active_turn", "not_running"};
constexpr std::span<const std::string_view> enum_names(RefusalReason) {
  return k_refusal_reason_names;
}

struct InterruptRecord {
  bool served = false;
  bool redirected = false;              // served records only
  std::optional<RefusalReason> reason;  // refused records only
  std::string at;                       // UTC text with whole seconds
  bool redirection_lost = false;        // redirected records only: that turn never ran

  bool operator==(const InterruptRecord&) const = default;
};

struct AppServerRef {
  std::uint32_t pid = 0;
  std::string pool_key;

  bool operator==(const AppServerRef&) const = default;
};

struct ControlReport {
  std::string socket;
  ControlMechanism mechanism = ControlMechanism::claude_control_request;
  std::vector<InterruptRecord> interrupts;
  std::optional<AppServerRef> app_server;

  bool operator==(const ControlReport&) const = default;
};

void serialize_interrupt_record(const InterruptRecord& record, support::JsonWriter& out);
void serialize_app_server_ref(const AppServerRef& ref, support::JsonWriter& out);
void serialize_control_report(const ControlReport& report, support::JsonWriter& out);

}  // namespace tallyforge::domain
