// The scripted misbehaviours of the mock's HTTP control server
// (MOCK_HTTP_CONTROL_FAULT): the one table of their names, and the help
// text that lists them, built from that table at compile time so the two
// can never disagree.
//
// Constants only; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tallyforge::app::mock_harness {

enum class HttpFault : std::uint8_t {
  none,
  never_ready,
  slow_start,
  first_candidate_dies,
  lose_port,
  silent_server,
  refuse_session,
  no_session_id,
  foreign_permission,
  close_stream,
  refuse_prompt,
  hang_prompt,
  slow_turn,
  refuse_events,
  unreadable_events,
  redirect_interrupt,
  redirected_turn,
  refuse_redirect,
  slow_setup,
  idle_without_answer,
  lost_redirect,
  close_after_interrupt,
};

struct HttpFaultName {
  std::string_view name;
  HttpFault fault;
};

inline constexpr HttpFaultName k_http_faults[] = {
    {"never-ready", HttpFault::never_ready},
    {"slow-start", HttpFault::slow_start},
    {"first-candidate-dies", HttpFault::first_candidate_dies},
    {"lose-port", HttpFault::lose_port},
    {"silent-server", HttpFault::silent_server},
    {"refuse-session", HttpFault::refuse_session},
    {"no-session-id", HttpFault::no_session_id},
    {"foreign-permission", HttpFault::foreign_permission},
    {"close-stream", HttpFault::close_stream},
    {"refuse-prompt", HttpFault::refuse_prompt},
    {"hang-prompt", HttpFault::hang_prompt},
    {"slow-turn", HttpFault::slow_turn},
    {"refuse-events", HttpFault::refuse_events},
    {"unreadable-events", HttpFault::unreadable_events},
    {"redirect-interrupt", HttpFault::redirect_interrupt},
    {"redirected-turn", HttpFault::redirected_turn},
    {"refuse-redirect", HttpFault::refuse_redirect},
    {"slow-setup", HttpFault::slow_setup},
    {"idle-without-answer", HttpFault::idle_without_answer},
    {"lost-redirect", HttpFault::lost_redirect},
    {"close-after-interrupt", HttpFault::close_after_interrupt},
};

namespace http_fault_help {

inline constexpr std::string_view k_lead = "A scripted misbehaviour of the HTTP control server: ";

// What goes before the name at `index`: nothing, ", " or " or ".
constexpr std::string_view separator(std::size_t index) {
  if (index == 0) return {};
  return index + 1 == std::size(k_http_faults) ? std::string_view(" or ") : std::string_view(", ");
}

constexpr std::size_t length() {
  std::size_t total = k_lead.size();
  for (std::size_t i = 0; i < std::size(k_http_faults); ++i) {
    total += separator(i).size() + k_http_faults[i].name.size();
  }
  return total;
}

constexpr std::array<char, length()> text() {
  std::array<char, length()> out{};
  std::size_t at = 0;
  const auto put = [&out, &at](std::string_view part) {
    for (const char c : part) out[at++] = c;
  };
  put(k_lead);
  for (std::size_t i = 0; i < std::size(k_http_faults); ++i) {
    put(separator(i));
    put(k_http_faults[i].name);
  }
  return out;
}

inline constexpr std::array<char, length()> k_chars = text();

}  // namespace http_fault_help

// "A scripted misbehaviour of the HTTP control server: never-ready, ...,
// lost-redirect or close-after-interrupt".
inline constexpr std::string_view k_http_fault_help{http_fault_help::k_chars.data(),
                                                    http_fault_help::k_chars.size()};

}  // namespace tallyforge::app::mock_harness
