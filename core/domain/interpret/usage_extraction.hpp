// Token usage, cost and session id out of a harness's standard output.
//
// extract_usage finds the figures of the last value that carries them
// (source "json"), or else adds up OpenCode's per-step records (source
// "json:summed-steps"; sums saturate instead of wrapping). extract_session_id
// takes the first "session_id", "sessionID" or "thread_id". shows_billed_usage
// tells whether one value shows that the provider billed something, which
// failure classification uses to tell a refused request from a run that did
// work. estimate_cost prices a Codex attempt on "gpt-5-codex" that reported
// tokens but no cost.
//
// A token count is read only from a non-negative integer within 64 bits; a
// cost from any number. Nothing fails. Pure; the scanners are
// single-threaded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/report/result_values.hpp"

namespace tallyforge::domain {

class OutputReading;

struct UsageFound {
  Usage usage;
  std::string usage_source;  // "json" or "json:summed-steps"

  bool operator==(const UsageFound&) const = default;
};

// The whole output as one value, else each line that is one value.
std::vector<nlohmann::json> json_lines(std::string_view stdout_text);

std::optional<UsageFound> usage_of_value(const nlohmann::json& value);
std::optional<UsageFound> extract_usage(std::string_view stdout_text);
bool shows_billed_usage(const nlohmann::json& value);
std::optional<std::string> extract_session_id(std::string_view stdout_text);
Usage estimate_cost(std::string_view harness_id, const std::optional<std::string>& model,
                    Usage usage);

// Incremental forms over the values of json_lines, in order.
class UsageScanner {
 public:
  void on_value(const nlohmann::json& value);
  std::optional<UsageFound> finish() const;

 private:
  std::optional<UsageFound> m_last;
  Usage m_step_sums;
};

class SessionIdScanner {
 public:
  void on_value(const nlohmann::json& value);
  const std::optional<std::string>& result() const { return m_session_id; }

 private:
  std::optional<std::string> m_session_id;
};

}  // namespace tallyforge::domain
