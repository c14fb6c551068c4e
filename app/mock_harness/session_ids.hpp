// Session-id scrubbing of the one-shot reply's scripted output. Harnesses
// report their session id under "session_id", "sessionID" or "thread_id";
// the scripted text may carry all three, and the keys that the imitated
// harness would not print are removed. The harness is recognised from the
// command line the run engine built for it.
//
// Pure functions on texts and JSON values; no failure (a text that is not
// JSON is passed through); thread-safe.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "app/mock_harness/mock_common.hpp"

namespace tallyforge::app::mock_harness {

// The text to print for the scripted output `text` under `args`.
std::string mock_scrub_session_ids(const Args& args, std::string_view text);

// Removes `keys` from an object, or from each element of an array (arrays
// nested in arrays too); values inside objects are not visited.
void remove_session_keys(nlohmann::json& value, std::span<const std::string_view> keys);

// One line: the compact JSON of the scrubbed value when the trimmed line is
// JSON, else the line unchanged.
std::string scrub_line(std::string_view line, std::span<const std::string_view> keys);

}  // namespace tallyforge::app::mock_harness
