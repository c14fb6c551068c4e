// The text view of the usage report: a heading with the observation instant,
// then one block per identity (credential, plan, auth mode, each rate-limit
// window, reset credits). Every value is written as it stands in the report.
// Pure; thread-safe.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/usage/usage_report.hpp"

namespace tallyforge::domain {

using GrantRefs = std::vector<std::reference_wrapper<const CreditGrant>>;

struct PartitionedGrants {
  GrantRefs recognised{};
  GrantRefs others{};
};

// A grant is recognised when its status is "available" and its reset type is
// one the harness's probe kind knows (only codex: "codexRateLimits"). Both
// lists keep the grants' order; an unknown harness id recognises nothing.
PartitionedGrants partition_credit_grants(std::span<const CreditGrant> grants,
                                          std::string_view harness_id);

std::string render_usage_report(const UsageReport& report);

}  // namespace tallyforge::domain
