/*
 * Maps a classified failure to the skip reason a fallback chain records for it, and keeps running
 * token and cost sums in which an absent figure stays distinct from zero.
 */
#include "core/domain/report/result_values.hpp"

#include "core/support/saturating.hpp"

namespace tallyforge::domain {

// The two enums list their values in different orders, so the mapping goes by name and a cast
// between them would pick the wrong reason.
std::optional<SkipReason> skip_reason_for(FailureKind kind) {
  switch (kind) {
    case FailureKind::auth:
      return SkipReason::auth;
    case FailureKind::rate_limit:
      return SkipReason::rate_limit;
    case FailureKind::model_not_found:
      return SkipReason::model_not_found;
    case FailureKind::quota:
      return SkipReason::quota;
    case FailureKind::session_not_found:
      return SkipReason::session_not_found;
    case FailureKind::tool_deferred:
      return std::nullopt;
    case FailureKind::untrusted_directory:
      return SkipReason::untrusted_directory;
    case FailureKind::input_too_large:
      return SkipReason::input_too_large;
    case FailureKind::model_mismatch:
      return SkipReason::model_mismatch;
    case FailureKind::server_overloaded:
      return SkipReason::server_overloaded;
    case FailureKind::app_server_lost:
      return SkipReason::app_server_lost;
  }
  return std::nullopt;
}

// A reported zero counts as present, so usage holding only a 0 is not empty.
bool Usage::empty() const noexcept {
  return !input_tokens && !output_tokens && !cache_read_tokens && !cache_write_tokens && !cost_usd;
}

void add_to_sum(std::optional<std::uint64_t>& sum, std::uint64_t value) {
  sum = sum ? support::saturating_add(*sum, value) : value;
}

// A plain floating-point sum: a NaN figure makes the total NaN from then on.
void add_to_sum(std::optional<double>& sum, double value) { sum = sum ? *sum + value : value; }

}  // namespace tallyforge::domain
