// Failure classification: which FailureKind a harness's own words name (an
// error event in its JSON output, a line on standard error, a message about
// a usage limit or a missing login), and which stream said it.
//
// The rules are fixed phrase and key tests, tried in a fixed order; text is
// lower-cased with the full Unicode mapping before substring tests. Status
// codes in the message table ("401", "403", "429") count only where they
// stand as a number of their own, so that a session id, a hash or a
// timestamp that happens to contain those digits names no failure.
//
// An error event that names the provider overloaded (status 529 or error
// type "overloaded_error") is "server_overloaded" for every harness, as
// Codex's own overload codes are, so a fallback chain moves on from it.
//
// Leaves out "model_mismatch" and "app_server_lost", which the JSON-RPC turn
// outcome sets. Nothing fails: unexpected input only means "no kind". Pure;
// the scanners are single-threaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/report/result_values.hpp"

namespace tallyforge::domain {

class OutputReading;

// Which harness-specific rules apply: claude for "claude-code", codex for
// "codex", other for every other harness.
enum class FailureDialect : std::uint8_t { claude, codex, other };

FailureDialect failure_dialect_for(std::string_view harness_id) noexcept;

struct ClassifiedFailure {
  std::string source;                 // "stdout" or "stderr"
  std::optional<std::string> detail;  // the input error object of an input_too_large
  FailureKind kind = FailureKind::auth;

  bool operator==(const ClassifiedFailure&) const = default;
};

// A deferred tool call, with the tool's name when the harness gave one.
struct DeferredToolUse {
  std::optional<std::string> name;

  bool operator==(const DeferredToolUse&) const = default;
};

std::optional<DeferredToolUse> detect_deferred_tool_use(std::string_view stdout_text);
std::optional<ClassifiedFailure> classify_json_error(FailureDialect dialect,
                                                     std::string_view stdout_text);
std::optional<ClassifiedFailure> classify_failure(FailureDialect dialect,
                                                  std::string_view stdout_text,
                                                  std::string_view stderr_text);
// As above with the billed-usage answer already known (true: the output
// shows no billed usage).
std::optional<ClassifiedFailure> classify_failure(FailureDialect dialect,
                                                  std::string_view stdout_text,
                                                  std::string_view stderr_text, bool no_billed);

// The kind named by the error a JSON-RPC peer answered one of our requests
// with: for Codex the error object's own codes first, as in its failure
// events, then the message rules on error.message (on the whole error as
// compact JSON when it has no message text). None when no rule knows it.
std::optional<FailureKind> classify_answer_error(FailureDialect dialect,
                                                 const nlohmann::json& error);

// The steps of the rules above, each on text as the harness wrote it.
std::optional<FailureKind> usage_limit_hit(FailureDialect dialect, std::string_view text,
                                           bool no_billed);
std::optional<FailureKind> classify_message(std::string_view text);
std::optional<std::string> input_error_detail(std::string_view text);

// Incremental forms over the values of json_lines, in order.
class JsonErrorScanner {
 public:
  explicit JsonErrorScanner(FailureDialect dialect) : m_dialect(dialect) {}
  void on_value(const nlohmann::json& value);
  const std::optional<ClassifiedFailure>& result() const { return m_last; }

 private:
  FailureDialect m_dialect;
  std::optional<ClassifiedFailure> m_last;
};

class DeferredToolScanner {
 public:
  void on_value(const nlohmann::json& value);
  const std::optional<DeferredToolUse>& result() const { return m_last; }

 private:
  std::optional<DeferredToolUse> m_last;
};

class BilledUsageScanner {
 public:
  void on_value(const nlohmann::json& value);
  bool billed() const { return m_billed; }

 private:
  bool m_billed = false;
};

}  // namespace tallyforge::domain
