// The text view of history records, as `history show` and `history watch
// --format text` print them: per record a header line (when, which harness,
// with what status; "running" for a run whose run line is missing), the
// first line of the prompt and of the answer, and the run's event lines
// indented by two spaces, then an empty line. The blocks stand on their
// own, so the view can be made (and printed) a record at a time.
//
// The records come as generic JSON values (the value forms of a run record
// or of an incomplete run), since the view has to cope with whatever a
// record holds: a key that is missing or of another JSON type counts as
// absent, an event list that does not read whole prints no events, and a
// value that is not an object still gets its (empty) header. Outside text
// goes through terminal_safe. Pure; no failure; safe on any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tallyforge::domain {

// The whole view: each record's block in turn; k_no_history_records for an
// empty list.
std::string render_history_record(std::span<const nlohmann::json> records);

// The view of no record at all.
inline constexpr std::string_view k_no_history_records = "no records\n";

// One record's block of the view (its header, its body, an empty line),
// appended to `out`, for a view printed a record at a time.
void append_history_record(const nlohmann::json& record, std::string& out);

}  // namespace tallyforge::domain
