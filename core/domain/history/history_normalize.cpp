/*
 * Joins a run line with its events into one record, wraps events that have no run line, and writes
 * either form as JSON. normalize_run has to fill harness_id before a record is used, since the
 * harness_id() accessor dereferences the optional unchecked.
 */
#include "core/domain/history/history_normalize.hpp"

#include <algorithm>

#include "core/support/json/json_write.hpp"

namespace tallyforge::domain {

void drop_unmeasured_result_status(const HistoryRunRecord& run,
                                   std::optional<std::vector<ActionEvent>>& events) {
  // Without a measured start or observed tool time nothing vouches for a
  // result's outcome; tool calls keep theirs, which the harness reported.
  if (!events || run.started_at || run.observed_tool_ms) return;
  for (ActionEvent& event : *events) {
    if (event.kind == k_kind_tool_result) event.status.reset();
  }
}

NormalizedRecord normalize_run(HistoryRunRecord run, std::vector<ActionEvent> events) {
  NormalizedRecord record;
  record.run = std::move(run);
  // Copied rather than moved, because harness stays a field of its own beside harness_id.
  if (!record.run.harness_id) record.run.harness_id = record.run.harness;
  if (!events.empty()) record.events = std::move(events);
  // Comes last because it reads the run and the events from their final place in the record.
  drop_unmeasured_result_status(record.run, record.events);
  return record;
}

std::optional<IncompleteRun> attach_run_events(HistoryId run_id, std::string harness,
                                               std::vector<ActionEvent> events) {
  if (events.empty()) return std::nullopt;
  // Events that share an index keep their arrival order: indexes 2, 0, 2 become 0, 2, 2 with the
  // earlier 2 still first. normalize_run does no such sorting.
  std::stable_sort(events.begin(), events.end(),
                   [](const ActionEvent& a, const ActionEvent& b) { return a.index < b.index; });
  return IncompleteRun{std::move(harness), std::move(events), run_id};
}

HistoryRunRecord run_line_from_record(NormalizedRecord record) { return std::move(record.run); }

void serialize_normalized_record(const NormalizedRecord& record, support::JsonWriter& out) {
  out.begin_object();
  write_run_record_members(record.run, out, &record.events);
  out.end_object();
}

void serialize_incomplete_run(const IncompleteRun& run, support::JsonWriter& out) {
  out.begin_object();
  out.member("type", "incomplete");
  out.member("run_id", fmt_history_id(run.run_id));
  out.member("harness", run.harness);
  out.key("events").begin_array();
  for (const ActionEvent& event : run.events) serialize_action_event(event, out);
  out.end_array();
  out.end_object();
}

}  // namespace tallyforge::domain
