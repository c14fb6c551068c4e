// The run report: the one document `run` prints, and the programmatic
// contract of the program. RunReport holds the run as a whole and one
// HarnessResult per result, with the Telemetry, SessionInfo, BatchInfo,
// FallbackSummary and FallThrough sections.
//
// The writers print what is stored and compute nothing. Keys come in a fixed
// order in the pretty and the compact form alike; every key is written, null
// for an absent value and [] for an empty list, except an event's absent
// "timing_source" and the control section's own omissions. Generic values
// (schema, mock rules, structured answer, tool inputs) come out with their
// object keys sorted. Writing into a JsonWriter records failures there and
// never throws. Plain values; thread-safe as values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/config/setting_enums.hpp"
#include "core/domain/interpret/action_event.hpp"
#include "core/domain/report/control_report.hpp"
#include "core/domain/report/report_format.hpp"
#include "core/domain/report/result_values.hpp"
#include "core/support/json/json_box.hpp"
#include "core/support/time/utc_time.hpp"

namespace tallyforge::support {
class JsonWriter;
}

namespace tallyforge::domain {

// Timing taken from the harness's own turn markers.
struct ProviderMeasured {
  std::string started_at;
  std::optional<std::string> finished_at;
  std::optional<support::UnixMillis> model_ms;
  std::optional<support::UnixMillis> tool_ms;
  std::optional<support::UnixMillis> time_to_first_token_ms;

  bool operator==(const ProviderMeasured&) const = default;
};

// Only the start of an attempt whose turn timing is incomplete.
struct PartialInvocation {
  std::string started_at;

  bool operator==(const PartialInvocation&) const = default;
};

// Only the tool time observed from the arrival of output lines.
struct StdoutObserved {
  support::UnixMillis tool_ms = 0;

  bool operator==(const StdoutObserved&) const = default;
};

using Telemetry = std::variant<ProviderMeasured, PartialInvocation, StdoutObserved>;

struct SessionInfo {
  std::string name;
  SessionPhase phase = SessionPhase::create;
  std::optional<std::string> token;
  std::optional<std::string> store_file;

  bool operator==(const SessionInfo&) const = default;
};

struct BatchInfo {
  BatchStrategy strategy = BatchStrategy::speed;
  std::uint64_t prompt_count = 0;
  bool forked = false;

  bool operator==(const BatchInfo&) const = default;
};

struct FallThrough {
  std::string harness;
  SkipReason reason = SkipReason::not_installed;
  std::optional<std::string> detail;

  bool operator==(const FallThrough&) const = default;
};

struct FallbackSummary {
  std::optional<std::string> ran;
  std::vector<FallThrough> fell_through;
  bool stopped_without_work = false;

  bool operator==(const FallbackSummary&) const = default;
};

struct HarnessResult {
  std::string harness;
  std::optional<std::string> variant;
  std::string harness_id;
  std::string bin;
  bool available = true;
  Status status = Status::ok;
  std::optional<std::string> prompt;
  std::optional<std::string> model;
  std::optional<std::string> observed_model;
  std::optional<std::int32_t> exit_code;
  std::optional<support::UnixMillis> duration_ms;
  std::optional<Telemetry> telemetry;
  std::vector<std::string> command;
  OutputFormat output_format = OutputFormat::text;
  std::optional<std::string> text;
  std::optional<std::string> text_source;
  Usage usage;
  std::optional<std::string> usage_source;
  std::optional<std::string> session_id;
  std::optional<std::vector<ActionEvent>> events;
  std::optional<std::string> events_source;
  support::JsonBox structured;
  std::optional<bool> schema_valid;
  std::optional<std::uint32_t> schema_attempts;
  std::optional<std::string> schema_error;
  std::optional<FailureKind> failure_kind;
  std::optional<RunWork> work;
  std::optional<std::string> failure_kind_source;
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::string> error;
  // A planned command's standard input: the prompt, when the harness reads
  // it there. Shown with the command line; not part of the JSON report.
  std::optional<std::string> command_stdin{};

  bool operator==(const HarnessResult&) const = default;
};

struct RunReport {
  std::string schema_version = std::string(k_report_schema_version);
  std::string tallyforge_version;
  std::string prompt;
  std::optional<std::string> model;
  std::optional<std::vector<std::string>> models;
  std::optional<std::string> resume;
  bool fork = false;
  std::optional<SessionInfo> session;
  PermissionMode permission_mode = PermissionMode::default_;
  bool bypass_permissions = false;
  bool dry_run = false;
  support::JsonBox schema;
  std::optional<std::uint32_t> schema_max_retries;
  std::optional<BatchInfo> batch;
  std::optional<FallbackSummary> fallback;
  support::JsonBox mock_rules;
  std::optional<std::string> spy_file;
  std::optional<std::string> history_file;
  std::vector<std::string> config_files;
  std::optional<ControlReport> control;
  std::vector<HarnessResult> results;

  bool operator==(const RunReport&) const = default;
};

void serialize_run_report(const RunReport& report, support::JsonWriter& out);
void serialize_harness_result(const HarnessResult& result, support::JsonWriter& out);
void serialize_telemetry(const std::optional<Telemetry>& telemetry, support::JsonWriter& out);
void serialize_session_info(const SessionInfo& info, support::JsonWriter& out);
void serialize_batch_info(const BatchInfo& info, support::JsonWriter& out);
void serialize_fallback_summary(const FallbackSummary& summary, support::JsonWriter& out);
void serialize_fall_through(const FallThrough& entry, support::JsonWriter& out);
void serialize_usage(const Usage& usage, support::JsonWriter& out);

// Generic values with the same names and null rules (object keys sorted).
nlohmann::json usage_value(const Usage& usage);

// The run report as the printer takes it: its JSON writer and text view.
ReportForms run_report_forms(const RunReport& report);

}  // namespace tallyforge::domain
