/*
 * Picks the rule that answers a hook event. The event is parsed once into a view of its tool name
 * and input, and the rules are then tried against that view and the raw text. A clause whose part
 * of the event is missing fails instead of being skipped. The result points into the given
 * ruleset, which must therefore outlive it.
 */
#include "core/domain/mock/mock_match.hpp"

#include <string>

#include "core/domain/mock/mock_regex.hpp"
#include "core/support/json/json_read.hpp"
#include "core/support/json/json_write.hpp"

namespace tallyforge::domain::mock {
namespace {

struct EventView {
  std::optional<std::string> tool_name;
  std::optional<nlohmann::json> tool_input;
};

EventView read_event(std::string_view event) {
  EventView view;
  auto parsed = support::parse_json(event, {.allow_duplicate_keys = true});
  if (!parsed || !parsed->is_object()) return view;
  for (const char* key : {"tool_name", "toolName", "tool"}) {
    auto it = parsed->find(key);
    // An empty or non-string value does not end the search: an empty `tool_name` beside `tool`
    // "Bash" gives Bash.
    if (it != parsed->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      view.tool_name = it->get<std::string>();
      break;
    }
  }
  for (const char* key : {"tool_input", "toolArgs"}) {
    auto it = parsed->find(key);
    if (it != parsed->end() && it->is_object()) {
      view.tool_input = std::move(*it);
      break;
    }
  }
  return view;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only ASCII letters are compared without regard to case, so `bash` fits `Bash`; other bytes must
// be equal.
bool same_tool(std::string_view wanted, std::string_view name) {
  if (wanted.empty() || wanted.size() != name.size()) return false;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (ascii_lower(wanted[i]) != ascii_lower(name[i])) return false;
  }
  return true;
}

bool rule_matches(const MatchSpec& match, std::string_view event, const EventView& view) {
  if (match.tool && (!view.tool_name || !same_tool(*match.tool, *view.tool_name))) return false;
  if (match.tool_regex && (!view.tool_name || !regex_found(*match.tool_regex, *view.tool_name))) {
    return false;
  }
  // A search for empty text succeeds at position 0, so emptiness is tested first to make the
  // clause fail.
  if (match.event_contains && (match.event_contains->empty() ||
                               event.find(*match.event_contains) == std::string_view::npos)) {
    return false;
  }
  if (match.event_regex && !regex_found(*match.event_regex, event)) return false;
  if (!match.input.empty()) {
    if (!view.tool_input) return false;
    for (const auto& [key, test] : match.input) {
      auto it = view.tool_input->find(key);
      if (it == view.tool_input->end()) return false;
      // A value that is no string is tested as its JSON text, so the number 5 is equal to "5".
      std::string value = it->is_string() ? it->get<std::string>() : support::to_json_text(*it);
      if (!string_predicate_matches(test, value)) return false;
    }
  }
  // A rule without clauses would get here for any event; validate_rule refuses such rules.
  return true;
}

}  // namespace

std::optional<MockMatch> match_mock_rules(std::string_view event, const MockRules& rules) {
  if (rules.rules.empty()) return std::nullopt;
  EventView view = read_event(event);
  for (std::size_t i = 0; i < rules.rules.size(); ++i) {
    if (rule_matches(rules.rules[i].match, event, view)) {
      return MockMatch{i, &rules.rules[i].action};
    }
  }
  return std::nullopt;
}

bool string_predicate_matches(const StringPredicate& test, std::string_view value) {
  if (test.equals && value != *test.equals) return false;
  if (test.contains && value.find(*test.contains) == std::string_view::npos) return false;
  if (test.regex && !regex_found(*test.regex, value)) return false;
  return true;
}

}  // namespace tallyforge::domain::mock
