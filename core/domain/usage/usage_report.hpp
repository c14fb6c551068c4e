// The usage report: one snapshot of how much subscription headroom each
// probed harness identity has left, and its JSON form.
//
// Failure is a value here: an identity whose headroom could not be read
// carries an `unknown` or `unavailable` availability with its reason, never a
// zero percentage. Also here are the small services every usage reader
// shares: the one-line filter and excerpt of payload text, the entry built
// from a probe's outcome, and the text of a credential selector.
//
// The JSON document has its own schema version ("0.1"); absent members are
// left out (never written as null), a non-finite percentage is written as
// null. Nothing fails; pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/report/report_format.hpp"
#include "core/support/json/json_write.hpp"

namespace tallyforge::domain {

inline constexpr std::string_view k_usage_schema_version = "0.1";

// Which credential a probe reads. Only the variable's name of a secret is
// kept, never its value.
struct IdentitySelector {
  enum class Kind : std::uint8_t { env_secret, env_path, ambient };
  Kind kind = Kind::ambient;
  std::string env{};
  std::string path{};  // env_path only

  static IdentitySelector ambient() { return {}; }
  static IdentitySelector env_secret(std::string name) {
    return {Kind::env_secret, std::move(name), {}};
  }
  static IdentitySelector env_path(std::string name, std::string value) {
    return {Kind::env_path, std::move(name), std::move(value)};
  }
  friend bool operator==(const IdentitySelector&, const IdentitySelector&) = default;
};

enum class AuthMode : std::uint8_t { subscription, api_key, unknown };

enum class UnavailableReason : std::uint8_t {
  api_key_auth,
  not_logged_in,
  no_windows_reported,
  no_plan_quota,
  no_headroom_reader,
};

// Why availability is unknown; `text` is the message of probe_failed and
// the executable of binary_missing.
struct ProbeNote {
  enum class Kind : std::uint8_t { unprobed, probe_failed, binary_missing };
  Kind kind = Kind::unprobed;
  std::string text{};
  friend bool operator==(const ProbeNote&, const ProbeNote&) = default;
};

enum class QuotaUnit : std::uint8_t { ai_credits, unspecified };

struct QuotaCounter {
  std::uint64_t entitlement = 0;
  std::uint64_t used = 0;
  std::int64_t remaining = 0;
  bool has_quota = false;
  bool overage_permitted = false;
  QuotaUnit unit = QuotaUnit::unspecified;
  friend bool operator==(const QuotaCounter&, const QuotaCounter&) = default;
};

struct WindowUsage {
  bool unlimited = false;
  double used_percent = 0;  // metered only
  std::optional<QuotaCounter> counters{};
};

enum class WindowSecondsSource : std::uint8_t { reported, inferred_from_id, unknown };

struct UsageWindow {
  std::string id{};
  std::optional<std::string> label{};
  WindowUsage usage{};
  WindowSecondsSource seconds_source = WindowSecondsSource::unknown;
  std::uint64_t window_seconds = 0;  // reported and inferred_from_id only
  std::optional<std::string> resets_at{};
  std::optional<std::string> scope{};
  std::optional<bool> is_binding{};
};

struct Availability {
  enum class State : std::uint8_t { available, unavailable, unknown };
  State state = State::unknown;
  std::vector<UsageWindow> windows{};                           // available
  UnavailableReason reason = UnavailableReason::no_plan_quota;  // unavailable
  ProbeNote note{};                                             // unknown

  static Availability available(std::vector<UsageWindow> windows) {
    Availability a;
    a.state = State::available;
    a.windows = std::move(windows);
    return a;
  }
  static Availability unavailable(UnavailableReason reason) {
    Availability a;
    a.state = State::unavailable;
    a.reason = reason;
    return a;
  }
  static Availability unknown(ProbeNote note) {
    Availability a;
    a.note = std::move(note);
    return a;
  }
};

// A grant that resets a rate limit early. A status of exactly "available"
// is the recognised one; any other text is kept as reported.
struct CreditGrant {
  std::string id{};
  std::string status{};
  std::string reset_type{};
  std::string granted_at{};
  std::optional<std::string> expires_at{};
  std::optional<std::string> title{};
  std::optional<std::string> description{};
  friend bool operator==(const CreditGrant&, const CreditGrant&) = default;
};

enum class UnknownReason : std::uint8_t { no_reader, no_answer, not_reported, unreadable };

struct ResetCredits {
  enum class State : std::uint8_t { unknown, reported };
  State state = State::unknown;
  UnknownReason reason = UnknownReason::no_reader;  // unknown
  std::string message{};                            // unknown/unreadable
  std::uint64_t available_count = 0;                // reported
  std::optional<std::vector<CreditGrant>> credits{};

  static ResetCredits unknown(UnknownReason reason, std::string message = {}) {
    ResetCredits r;
    r.reason = reason;
    r.message = std::move(message);
    return r;
  }
  static ResetCredits reported(std::uint64_t count,
                               std::optional<std::vector<CreditGrant>> credits) {
    ResetCredits r;
    r.state = State::reported;
    r.available_count = count;
    r.credits = std::move(credits);
    return r;
  }
};

// What a probe yields for one identity before it becomes an entry.
struct ProbeOutcome {
  Availability availability{};
  std::optional<std::string> plan{};
  ResetCredits reset_credits{};
  AuthMode auth_mode = AuthMode::unknown;
};

struct IdentityEntry {
  std::string harness{};
  std::optional<std::string> variant{};
  IdentitySelector selector{};
  AuthMode auth_mode = AuthMode::unknown;
  std::optional<std::string> plan{};
  Availability availability{};
  ResetCredits reset_credits{};
};

struct UsageReport {
  std::string observed_at{};
  std::vector<IdentityEntry> identities{};
};

// The probe failure: unknown with probe_failed {message}, no plan, reset
// credits unknown/no_answer, auth mode unknown.
ProbeOutcome probe_failure(std::string message);

// An outcome that reports no headroom for a known reason, reset credits
// unknown/`credits_reason`.
ProbeOutcome unavailable_outcome(UnavailableReason reason, AuthMode auth_mode,
                                 std::optional<std::string> plan,
                                 UnknownReason credits_reason = UnknownReason::no_reader);

// Every control character (U+0000 to U+001F, U+007F to U+009F) as one blank.
std::string usage_single_line(std::string_view text);

// The one-line text trimmed of white space; past 200 characters, its first
// 200 and "…".
std::string payload_excerpt(std::string_view text);

// The entry of one probed identity: reset credits kept only for a harness of
// the codex probe kind, unknown/no_reader for every other; no variant.
IdentityEntry probe_entry(std::string_view harness_id, IdentitySelector selector,
                          ProbeOutcome outcome);

// "{env}=<secret>", "{env}={path}" (one line) or "ambient".
std::string credential_source_text(const IdentitySelector& selector);

void write_usage_report(support::JsonWriter& writer, const UsageReport& report);

// The printer's view of the report (text view from usage_text.hpp); `report`
// must outlive the result.
ReportForms usage_report_forms(const UsageReport& report);

}  // namespace tallyforge::domain
