// A run as one value again: NormalizedRecord, the fields of a run line with
// `harness_id` always present plus the run's optional event list, and
// IncompleteRun, the events of a run whose run line is not in the file.
//
// normalize_run joins a run line with its events, attach_run_events gathers
// events left without a run line, and run_line_from_record gives back the
// run line that the store writes. A new run is built as a NormalizedRecord
// too (history_record), and so is a converted legacy record.
//
// The record holds its run-line fields in `run`, whose `harness_id` is
// always present (normalize_run and build_run_record fill it); that keeps
// the 30 fields, their writer and their checks in one place.
//
// Writers: the normalized record as `history show` prints it (the run line's
// keys without "type", "harness_id" always written, "events" as an array or
// null between "session_id" and "failure_kind"), and the incomplete run as
// {"type":"incomplete","run_id","harness","events"}. Nothing here fails.
// Pure values and functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/domain/history/history_id.hpp"
#include "core/domain/history/history_run_line.hpp"
#include "core/domain/interpret/action_event.hpp"

namespace tallyforge::support {
class JsonWriter;
}

namespace tallyforge::domain {

struct NormalizedRecord {
  HistoryRunRecord run;  // run.harness_id always present
  std::optional<std::vector<ActionEvent>> events;

  const std::string& harness_id() const { return *run.harness_id; }
  bool operator==(const NormalizedRecord&) const = default;
};

struct IncompleteRun {
  std::string harness;
  std::vector<ActionEvent> events;  // never empty, ascending by index
  HistoryId run_id;

  bool operator==(const IncompleteRun&) const = default;
};

// The run with its events: harness_id filled from `harness` when absent (no
// variant added), no event list for an empty one, and the "tool_result"
// events stripped of their status when the run has neither started_at nor
// observed_tool_ms. The events keep the order given.
NormalizedRecord normalize_run(HistoryRunRecord run, std::vector<ActionEvent> events);

// None for no events; else the events sorted by index, stably.
std::optional<IncompleteRun> attach_run_events(HistoryId run_id, std::string harness,
                                               std::vector<ActionEvent> events);

// The run line of a record: every field but the events (pass a copy to
// keep the record).
HistoryRunRecord run_line_from_record(NormalizedRecord record);

// The events of exactly kind "tool_result" lose their status when the run
// has no measured start and no observed tool time.
void drop_unmeasured_result_status(const HistoryRunRecord& run,
                                   std::optional<std::vector<ActionEvent>>& events);

void serialize_normalized_record(const NormalizedRecord& record, support::JsonWriter& out);
void serialize_incomplete_run(const IncompleteRun& run, support::JsonWriter& out);

}  // namespace tallyforge::domain
