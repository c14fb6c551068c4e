/*
 * Decides whether a fallback chain moves on after a result, and whether a whole run counts as
 * failed. record_fall_through is applied to one result at a time: true means the candidate was
 * noted and the next may be tried, false means the chain ends here. chain_failed and
 * fan_out_failed then judge the finished results through result_failed.
 */
#include "core/domain/run/fallback_chain.hpp"

#include "core/domain/report/attempt_report.hpp"
#include "core/support/assert.hpp"

namespace tallyforge::domain {
namespace {

// The kinds that fall through even from an attempt that exited 0: the
// provider refused the request, so another candidate may do better.
bool falls_through_when_ok(FailureKind kind) {
  return kind == FailureKind::auth || kind == FailureKind::rate_limit ||
         kind == FailureKind::quota || kind == FailureKind::server_overloaded;
}

}  // namespace

std::optional<SkipReason> fall_through_reason(const HarnessResult& result, bool model_fallback) {
  // Comes first because a candidate that may have done work must not be followed by another that
  // could do it again.
  if (!has_no_work(result)) return std::nullopt;
  const std::optional<FailureKind> kind = result.failure_kind;
  switch (result.status) {
    case Status::spawn_error:
      return SkipReason::spawn_error;
    case Status::skipped:
      return kind == FailureKind::auth ? SkipReason::auth : SkipReason::not_installed;
    case Status::ok:
      if (kind && falls_through_when_ok(*kind)) return skip_reason_for(*kind);
      return std::nullopt;
    case Status::nonzero:
      // Without a known cause there is no ground to expect better from the next candidate, so the
      // chain stops.
      if (!kind || *kind == FailureKind::tool_deferred) return std::nullopt;
      // A missing model moves the chain on only when the caller allows model fallback.
      if (*kind == FailureKind::model_not_found && !model_fallback) return std::nullopt;
      return skip_reason_for(*kind);
    case Status::timeout:
    case Status::cancelled:
    case Status::planned:
      return std::nullopt;
  }
  return std::nullopt;
}

bool record_fall_through(const HarnessResult& result, bool model_fallback,
                         FallbackSummary& summary) {
  if (const std::optional<SkipReason> reason = fall_through_reason(result, model_fallback)) {
    summary.fell_through.push_back({result.harness, *reason, result.error});
    return true;
  }
  // Reached only when the chain stops. failure_summary_line reads ran to tell a stopped chain from
  // one where every candidate fell through.
  summary.ran = result.harness;
  summary.stopped_without_work = result.work == RunWork::none;
  return false;
}

bool result_failed(const HarnessResult& result) {
  // Stands before the switch because a failure kind fails a result even when its status is ok or
  // skipped.
  if (result.schema_valid == false || result.failure_kind) return true;
  switch (result.status) {
    case Status::nonzero:
    case Status::timeout:
    case Status::cancelled:
    case Status::spawn_error:
      return true;
    case Status::ok:
    case Status::skipped:
    case Status::planned:
      return false;
  }
  return false;
}

bool chain_failed(std::span<const HarnessResult> results, bool ran) {
  // Also keeps an empty result list away from back() below.
  if (!ran) return true;
  TALLYFORGE_ASSERT(!results.empty(), "a harness ran, so there is a result");
  // Only the last result counts: the earlier candidates fell through, and their failures do not
  // fail a chain that went on to succeed.
  return result_failed(results.back());
}

bool fan_out_failed(std::span<const HarnessResult> results, bool strict_availability) {
  for (const HarnessResult& result : results) {
    if (result_failed(result)) return true;
    // A harness that is not installed fails the run only under strict availability; result_failed
    // alone lets a skip pass when it has no failure kind.
    if (strict_availability && result.status == Status::skipped && !result.available) return true;
  }
  return false;
}

}  // namespace tallyforge::domain
