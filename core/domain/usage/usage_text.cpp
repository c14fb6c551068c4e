/*
 * Turns a usage report into plain text by growing one string from top to bottom.
 * render_usage_report writes the heading and passes each identity to append_entry, which picks its
 * wording by the availability state and then closes the block with the reset-credit line. The
 * small helpers either return a fragment or append to the caller's string, and none keeps state
 * between calls. partition_credit_grants, the one place that consults the harness registry,
 * decides which listed grants count towards the expiry wording.
 */
#include "core/domain/usage/usage_text.hpp"

#include <cstdio>

#include "core/domain/harness/harness_registry.hpp"

namespace tallyforge::domain {
namespace {

constexpr std::string_view k_codex_reset_type = "codexRateLimits";

// The last enumerator leaves the switch by `break`, so the final return serves it and every path
// yields text. With no `default`, a compiler that checks enum switches can point out a new
// enumerator; the other switches here that end in a return follow the same pattern.
std::string_view auth_text(AuthMode mode) {
  switch (mode) {
    case AuthMode::subscription:
      return "subscription";
    case AuthMode::api_key:
      return "api key";
    case AuthMode::unknown:
      break;
  }
  return "unknown";
}

std::string_view unavailable_sentence(UnavailableReason reason) {
  switch (reason) {
    case UnavailableReason::api_key_auth:
      return "API-key auth — this harness exposes no plan headroom in this mode";
    case UnavailableReason::not_logged_in:
      return "no stored credential for this identity";
    case UnavailableReason::no_windows_reported:
      return "the harness reported no rate-limit window";
    case UnavailableReason::no_plan_quota:
      return "no first-party plan quota exists to report";
    case UnavailableReason::no_headroom_reader:
      break;
  }
  return "a plan quota exists, but this CLI exposes no non-interactive reader for it";
}

// The percentage as a whole number, a tie going to the even neighbour (the
// default rounding of printf).
std::string whole_percent(double value) {
  // Large enough for any finite double: the longest, near 1.8e308, takes 309 digits, a sign and
  // the terminator.
  char buffer[400];
  const int length = std::snprintf(buffer, sizeof buffer, "%.0f", value);
  if (length < 0) return {};
  // snprintf returns the length the full text needs, which may exceed what was stored, so the copy
  // is capped at the buffer less its terminator.
  return std::string(buffer, static_cast<std::size_t>(length) < sizeof buffer
                                 ? static_cast<std::size_t>(length)
                                 : sizeof buffer - 1);
}

// A metered window with counters reads, for example, "42% used (420 of 1000 AI credits used, 580
// left)". The percentage and the counters are printed as reported; neither is derived from the
// other. `remaining` is signed and can print with a minus.
std::string usage_part(const WindowUsage& usage) {
  if (usage.unlimited) return "unlimited";
  std::string out = whole_percent(usage.used_percent) + "% used";
  if (!usage.counters) return out;
  const QuotaCounter& c = *usage.counters;
  out += " (" + std::to_string(c.used) + " of " + std::to_string(c.entitlement);
  if (c.unit == QuotaUnit::ai_credits) out += " AI credits";
  out += " used, " + std::to_string(c.remaining) + " left";
  // Running out of quota blocks only when overage is not permitted either, so both flags must be
  // false.
  if (!c.has_quota && !c.overage_permitted) out += " · exhausted and blocked";
  out += ")";
  return out;
}

void append_window(std::string& out, const UsageWindow& window) {
  out += "  " + window.id;
  // A label equal to the id would only repeat it, so it is dropped.
  if (window.label && *window.label != window.id) out += " (" + *window.label + ")";
  out += ": " + usage_part(window.usage);
  if (window.resets_at) out += " · resets " + *window.resets_at;
  // An absent flag reads the same as false: no marker.
  if (window.is_binding.value_or(false)) out += " ← binding";
  out += "\n";
}

std::string note_text(const ProbeNote& note) {
  switch (note.kind) {
    case ProbeNote::Kind::unprobed:
      return "not probed";
    case ProbeNote::Kind::probe_failed:
      return note.text;
    case ProbeNote::Kind::binary_missing:
      break;
  }
  return "`" + note.text + "` is not installed, so nothing could be probed";
}

std::string unknown_credits_text(const ResetCredits& credits) {
  switch (credits.reason) {
    case UnknownReason::no_reader:
      return "not read for this harness";
    case UnknownReason::no_answer:
      return "the probe got no rate-limit answer to read them from";
    case UnknownReason::not_reported:
      return "the harness's answer carried no summary";
    case UnknownReason::unreadable:
      break;
  }
  return "unreadable: " + credits.message;
}

std::string reported_credits_text(const ResetCredits& credits, std::string_view harness_id) {
  // An absent list is treated as an empty one, so every count below works without a null case.
  const std::span<const CreditGrant> listed = credits.credits
                                                  ? std::span<const CreditGrant>(*credits.credits)
                                                  : std::span<const CreditGrant>();
  const PartitionedGrants parts = partition_credit_grants(listed, harness_id);
  // n is the count the harness reported, r the recognised grants it listed. They are independent,
  // and r may be smaller.
  const std::uint64_t n = credits.available_count;
  const std::uint64_t r = parts.recognised.size();
  std::string others;
  if (!parts.others.empty()) {
    others =
        " · " + std::to_string(parts.others.size()) + " listed with unrecognized status or type";
  }
  if (n == 0) return "none available" + others;

  const std::string* soonest = nullptr;
  for (const CreditGrant& grant : parts.recognised) {
    // Compares timestamps as text, which matches time order only while they share one format and
    // offset. The pointer refers into the report's own grants, so nothing is copied.
    if (grant.expires_at && (soonest == nullptr || *grant.expires_at < *soonest)) {
      soonest = &*grant.expires_at;
    }
  }
  std::string out = std::to_string(n) + " available · ";
  // Only a full listing supports a statement about the whole account. With n = 2 and r = 2 the
  // text is "soonest expires ..." or "none expire"; with n = 3 and r = 1 it falls to "earliest
  // known expiry ... (1 of 3 listed; ...)", or to "expiry unknown" if that grant has no expiry.
  if (credits.credits && r == n) {
    out += soonest != nullptr ? "soonest expires " + *soonest : std::string("none expire");
  } else if (soonest != nullptr) {
    out += "earliest known expiry " + *soonest + " (" + std::to_string(r) + " of " +
           std::to_string(n) + " listed; account-wide soonest unknown)";
  } else {
    out += "expiry unknown (" + std::to_string(r) + " of " + std::to_string(n) + " listed)";
  }
  return out + others;
}

void append_entry(std::string& out, const IdentityEntry& entry) {
  // The leading line break leaves a blank line before each block.
  out += "\n" + entry.harness;
  if (entry.variant) out += ":" + *entry.variant;
  out += " [" + credential_source_text(entry.selector) + "]";
  if (entry.plan) out += " · plan " + *entry.plan;
  out += " · auth ";
  // Appended on its own because a string_view does not join a std::string through `+`.
  out += auth_text(entry.auth_mode);
  out += "\n";

  const Availability& availability = entry.availability;
  switch (availability.state) {
    case Availability::State::unknown:
      out += "  unknown: " + note_text(availability.note) + "\n";
      break;
    case Availability::State::unavailable:
      out += "  no headroom to report: ";
      out += unavailable_sentence(availability.reason);
      out += "\n";
      break;
    case Availability::State::available:
      // An empty window list adds no line here.
      for (const UsageWindow& window : availability.windows) append_window(out, window);
      break;
  }

  out += "  reset credits: ";
  out += entry.reset_credits.state == ResetCredits::State::reported
             ? reported_credits_text(entry.reset_credits, entry.harness)
             : "unknown — " + unknown_credits_text(entry.reset_credits);
  out += "\n";
}

}  // namespace

// The lists hold references to the caller's grants, not copies, so the storage behind `grants`
// must outlive the result.
PartitionedGrants partition_credit_grants(std::span<const CreditGrant> grants,
                                          std::string_view harness_id) {
  const HarnessSpec* spec = find_harness(harness_id);
  const bool knows_codex_type = spec != nullptr && spec->usage_probe == UsageProbeKind::codex;
  PartitionedGrants parts;
  for (const CreditGrant& grant : grants) {
    const bool recognised =
        grant.status == "available" && knows_codex_type && grant.reset_type == k_codex_reset_type;
    (recognised ? parts.recognised : parts.others).push_back(std::cref(grant));
  }
  return parts;
}

std::string render_usage_report(const UsageReport& report) {
  std::string out = "usage as of " + report.observed_at + "\n";
  for (const IdentityEntry& entry : report.identities) append_entry(out, entry);
  return out;
}

}  // namespace tallyforge::domain
