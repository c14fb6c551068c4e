// The small values every harness result carries and JSON consumers switch
// on: Status, FailureKind, SkipReason, RunWork, SessionPhase, BatchStrategy,
// and the token and cost Usage.
//
// Two naming families live side by side and are not interchangeable: statuses
// and skip reasons are kebab-case ("spawn-error", "not-installed"), failure
// kinds are snake_case ("rate_limit"). Names and exact lookups come from
// support::enum_name / enum_from_name / read_enum_name (the latter with the
// "unknown variant" message a record reader reports). Which value a result
// gets is decided elsewhere; JSON writing and reading of these values belong
// to the JSON layer. Pure values and functions, thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/support/text/enum_names.hpp"

namespace tallyforge::domain {

// The outcome of one harness result. ok to spawn_error come from a process;
// skipped and planned are made by the run engine without one.
enum class Status : std::uint8_t { ok, nonzero, timeout, cancelled, spawn_error, skipped, planned };

// The classified failure of a result.
enum class FailureKind : std::uint8_t {
  auth,
  rate_limit,
  model_not_found,
  quota,
  session_not_found,
  tool_deferred,
  untrusted_directory,
  input_too_large,
  model_mismatch,
  server_overloaded,
  app_server_lost,
};

// Why a fallback chain moved past a candidate. Written only, never read back.
enum class SkipReason : std::uint8_t {
  not_installed,
  spawn_error,
  auth,
  quota,
  session_not_found,
  untrusted_directory,
  input_too_large,
  model_mismatch,
  model_not_found,
  rate_limit,
  server_overloaded,
  app_server_lost,
};

// Whether an attempt did work.
enum class RunWork : std::uint8_t { done, none };

// Whether a named-session run opened a new conversation or continued one.
// `continue` is a keyword, hence the trailing underscore.
enum class SessionPhase : std::uint8_t { create, continue_ };

// How a batch run spends its prompts.
enum class BatchStrategy : std::uint8_t { speed, min_tokens };

inline constexpr std::array<std::string_view, 7> k_status_names = {
    "ok", "nonzero", "timeout", "cancelled", "spawn-error", "skipped", "planned"};
inline constexpr std::array<std::string_view, 11> k_failure_kind_names = {"auth",
                                                                          "rate_limit",
                                                                          "model_not_found",
                                                                          "quota",
                                                                          "session_not_found",
                                                                          "tool_deferred",
                                                                          "untrusted_directory",
                                                                          "input_too_large",
                                                                          "model_mismatch",
                                                                          "server_overloaded",
                                                                          "app_server_lost"};
inline constexpr std::array<std::string_view, 12> k_skip_reason_names = {
    "not-installed",   "spawn-error",       "auth",
    "quota",           "session-not-found", "untrusted-directory",
    "input-too-large", "model-mismatch",    "model-not-found",
    "rate-limit",      "server-overloaded", "app-server-lost"};
inline constexpr std::array<std::string_view, 2> k_run_work_names = {"done", "none"};
inline constexpr std::array<std::string_view, 2> k_session_phase_names = {"create", "continue"};
inline constexpr std::array<std::string_view, 2> k_batch_strategy_names = {"speed", "min-tokens"};

constexpr std::span<const std::string_view> enum_names(Status) { return k_status_names; }
constexpr std::span<const std::string_view> enum_names(FailureKind) { return k_failure_kind_names; }
constexpr std::span<const std::string_view> enum_names(SkipReason) { return k_skip_reason_names; }
constexpr std::span<const std::string_view> enum_names(RunWork) { return k_run_work_names; }
constexpr std::span<const std::string_view> enum_names(SessionPhase) {
  return k_session_phase_names;
}
constexpr std::span<const std::string_view> enum_names(BatchStrategy) {
  return k_batch_strategy_names;
}

// The kebab-case name alone, for texts.
constexpr std::string_view skip_reason_name(SkipReason reason) {
  return support::enum_name(reason);
}

// The skip reason that stems from a failure kind: the same word in the
// kebab-case family. tool_deferred has none. Whether a chain falls through at
// all is the run engine's decision, not this mapping's.
std::optional<SkipReason> skip_reason_for(FailureKind kind);

// The token and cost figures of one result; every member absent when the
// harness reported nothing.
struct Usage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cache_read_tokens;
  std::optional<std::uint64_t> cache_write_tokens;
  std::optional<double> cost_usd;

  bool operator==(const Usage&) const = default;
  bool empty() const noexcept;
};

// Adds one reported figure to a running sum: an absent sum becomes the value,
// a present one grows by it. Token sums saturate at the largest 64-bit count
// instead of wrapping around.
void add_to_sum(std::optional<std::uint64_t>& sum, std::uint64_t value);
void add_to_sum(std::optional<double>& sum, double value);

}  // namespace tallyforge::domain
