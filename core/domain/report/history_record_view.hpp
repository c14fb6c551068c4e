// The text view of history records, as `history show` and `history watch
// --format text` print them: per record a header line (when, which harness,
// with what status; "running" for a run whose run line is missing), the
// first line of the prompt and of the answer, and the run's event lines
// indented by two spaces, then an empty line.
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

#include <nlohmann/json_fwd.hpp>

namespace tallyforge::domain {

// The whole view; "no records\n" for an empty list.
std::string render_history_record(std::span<const nlohmann::json> records);

}  // namespace tallyforge::domain
