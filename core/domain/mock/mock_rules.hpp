// Mock rulesets: the JSON file that tells `tallyforge mock` (and a run with
// `--mock-rules`) which tool calls to deny, rewrite or replace by a stub.
//
// Offers the records of the file, parse_mock_rules (read the text strictly,
// then validate every rule), check_mock_capabilities (the first action a
// harness cannot express) and the action names used in messages and spy
// records. Matching a hook event against the rules lives in mock_match.hpp.
//
// Reading is strict: one JSON value, unknown keys and repeated keys of a
// record refused, records also accepted in positional (array) form. A reader
// failure says where reading stopped (" at line L column C"); a validation
// failure names the rule by its position. No compiled regular expression is
// kept: validation compiles each pattern only to test it.
//
// Failure is a one-line message text; the caller wraps it in its CoreError.
// Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/domain/harness/harness_registry.hpp"

namespace tallyforge::domain::mock {

// A test on one text value; every present field must hold.
struct StringPredicate {
  std::optional<std::string> equals;
  std::optional<std::string> contains;
  std::optional<std::string> regex;

  friend bool operator==(const StringPredicate&, const StringPredicate&) = default;
};

struct MatchSpec {
  std::optional<std::string> tool;
  std::optional<std::string> tool_regex;
  std::optional<std::string> event_contains;
  std::optional<std::string> event_regex;
  // Ordered by key in byte order; walked in that order.
  std::map<std::string, StringPredicate, std::less<>> input;

  friend bool operator==(const MatchSpec&, const MatchSpec&) = default;
};

struct DenyAction {
  std::string message;
  friend bool operator==(const DenyAction&, const DenyAction&) = default;
};
struct RewriteAction {
  nlohmann::json input;  // an object once validated
  std::optional<std::string> message;
  friend bool operator==(const RewriteAction&, const RewriteAction&) = default;
};
struct StubAction {
  std::string output;
  std::int32_t exit_code = 0;
  friend bool operator==(const StubAction&, const StubAction&) = default;
};
using MockAction = std::variant<DenyAction, RewriteAction, StubAction>;

struct MockRule {
  MatchSpec match;
  MockAction action;
  friend bool operator==(const MockRule&, const MockRule&) = default;
};

struct MockRules {
  std::vector<MockRule> rules;  // file order; the first match wins
  friend bool operator==(const MockRules&, const MockRules&) = default;
};

// "deny", "rewrite" or "stub".
std::string_view action_name(const MockAction& action) noexcept;

// Reads and validates a ruleset; the error is the one-line message that goes
// into "invalid mock rules file `{path}`: {message}".
std::expected<MockRules, std::string> parse_mock_rules(std::string_view text);

// The name of the first action of `rules` that `harness` cannot express, or
// none. Callers skip it for an empty ruleset.
std::optional<std::string_view> check_mock_capabilities(const HarnessSpec& harness,
                                                        const MockRules& rules);

}  // namespace tallyforge::domain::mock
