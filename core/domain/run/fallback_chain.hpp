// The decisions of a fallback chain and the exit rules of a run.
//
// A chain runs its candidates one at a time. A candidate falls through to
// the next only when its attempt did no work and failed in a way another
// candidate may not share (not installed, cannot start, no credentials,
// rate limited, out of quota, overloaded, and the like); any other attempt
// settles the chain. fall_through_reason makes that decision and records it
// in the FallbackSummary that the report carries. chain_failed judges a
// chain by its settling result alone; fan_out_failed judges every other run
// by all of its results.
//
// Pure and thread-safe.
#pragma once

#include <optional>
#include <span>

#include "core/domain/report/run_report.hpp"

namespace tallyforge::domain {

// The reason a result falls through, or none when it settles the chain.
// `model_fallback` allows a model_not_found to fall through (a run over two
// or more models).
std::optional<SkipReason> fall_through_reason(const HarnessResult& result, bool model_fallback);

// Applies the decision to `summary`: a fall-through is appended, a
// settlement names the result's harness as `ran`. True when the chain goes on.
bool record_fall_through(const HarnessResult& result, bool model_fallback,
                         FallbackSummary& summary);

// A result that fails a run: a schema answer that does not conform, a
// failure kind, or the status nonzero, timeout, cancelled or spawn-error.
bool result_failed(const HarnessResult& result);

// A chain fails when nothing settled it or its last (settling) result failed.
bool chain_failed(std::span<const HarnessResult> results, bool ran);

// Any other run fails when any result failed; under strict availability a
// harness skipped as not installed fails it too.
bool fan_out_failed(std::span<const HarnessResult> results, bool strict_availability);

}  // namespace tallyforge::domain
