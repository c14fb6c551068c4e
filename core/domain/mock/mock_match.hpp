// Matching one pre-tool hook event against a ruleset: the first rule, in file
// order, all of whose present clauses hold.
//
// The event is the text exactly as the harness sent it. The tool name is the
// first non-empty string among `tool_name`, `toolName` and `tool`; the tool
// input is the object under `tool_input`, else under `toolArgs`. Clauses on
// the raw text (`event_contains`, `event_regex`) work on events that are not
// JSON too. Matching never fails: a faulty event or pattern only makes clauses
// fail. Pure; safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/domain/mock/mock_rules.hpp"

namespace tallyforge::domain::mock {

struct MockMatch {
  std::size_t index = 0;  // position in `rules`, from 0
  const MockAction* action = nullptr;
};

std::optional<MockMatch> match_mock_rules(std::string_view event, const MockRules& rules);

// Whether `value` passes every present field of `test`.
bool string_predicate_matches(const StringPredicate& test, std::string_view value);

}  // namespace tallyforge::domain::mock
