// Reading a ruleset happens in two passes over the text.
//
// The strict JSON reader goes first and settles every syntax question
// (tokens, trailing data, depth) with its own positions. It cannot say where a
// record is wrong, though, and it folds repeated keys together, while a
// ruleset must refuse a key given twice in one record yet let a later key of
// the `input` map replace an earlier one. So a second, trusting scanner walks
// the text that is now known to be valid and builds a small tree that keeps
// every member in file order with the byte offsets where its key and its
// value end. The records are decoded from that tree one member at a time, so
// the first fault in file order is the one reported, positioned where reading
// stopped: after the offending key or value, or after the closing bracket of
// a record that lacks a required key. Scalars and the generic rewrite input
// are turned into values by the strict reader on their own span of text.
#include "core/domain/mock/mock_rules.hpp"

#include <algorithm>
#include <cstddef>
#include <span>

#include "core/domain/mock/mock_regex.hpp"
#include "core/support/json/json_read.hpp"
#include "core/support/try.hpp"

namespace tallyforge::domain::mock {
namespace {

using support::JsonError;

// ---------------------------------------------------------------------------
// The positioned tree

enum class NodeKind : std::uint8_t { null, boolean, number, string, list, map };

struct Node;
struct Member {
  std::string key;
  std::size_t key_end = 0;  // just past the key's closing quote
  std::vector<Node> value;  // exactly one node (a vector keeps Node incomplete-safe)
};
// Only the kind and the span are kept for a scalar; its text is decoded when a record asks for it.
// `items` is filled for lists alone and `members` for maps alone. The offsets count bytes in the
// scanned text, so a Decoder must be given that same text.
struct Node {
  NodeKind kind = NodeKind::null;
  std::size_t begin = 0;
  std::size_t end = 0;  // just past the value
  std::vector<Node> items;
  std::vector<Member> members;
};

// Precondition: the strict reader has accepted the text. Several loops here read the current
// character without a bounds check and rely on closing quotes and brackets being there. The cursor
// only moves forward, so one instance reads one document.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : m_text(text) {}

  // Leaves the cursor right behind the value, before any white space, which makes `end` exact for
  // both spans and error positions. In `{"a": 1}` the key ends at 4, the number spans 6 to 7 and
  // the map ends at 8.
  Node value() {
    skip_space();
    Node node;
    node.begin = m_at;
    char c = m_text[m_at];
    if (c == '{') {
      node.kind = NodeKind::map;
      ++m_at;
      skip_space();
      while (m_text[m_at] != '}') {
        Member member;
        std::size_t key_begin = m_at;
        skip_string();
        member.key = decode_string(m_text.substr(key_begin, m_at - key_begin));
        member.key_end = m_at;
        skip_space();
        ++m_at;  // ':'
        member.value.push_back(value());
        node.members.push_back(std::move(member));
        skip_space();
        if (m_text[m_at] == ',') {
          ++m_at;
          // skip_string takes the current character for the opening quote without looking, so the
          // cursor must rest on the next key before the loop goes round.
          skip_space();
        }
      }
      ++m_at;
    } else if (c == '[') {
      node.kind = NodeKind::list;
      ++m_at;
      skip_space();
      while (m_text[m_at] != ']') {
        node.items.push_back(value());
        skip_space();
        if (m_text[m_at] == ',') ++m_at;
        // The loop condition looks at the current character, so white space before a closing
        // bracket has to be gone by then.
        skip_space();
      }
      ++m_at;
    } else if (c == '"') {
      node.kind = NodeKind::string;
      skip_string();
    } else {
      // In valid JSON the first character is enough to tell the remaining kinds apart: `n` starts
      // null, `t` or `f` a boolean, and anything else left here a number.
      node.kind = c == 'n'                 ? NodeKind::null
                  : (c == 't' || c == 'f') ? NodeKind::boolean
                                           : NodeKind::number;
      while (m_at < m_text.size() && !is_delimiter(m_text[m_at])) ++m_at;
    }
    node.end = m_at;
    return node;
  }

  // Has the strict reader resolve the escapes of one literal. The literal must come with its
  // quotes; without them it is no JSON string and the result is empty.
  static std::string decode_string(std::string_view literal) {
    auto parsed = support::parse_json(literal);
    return parsed && parsed->is_string() ? parsed->get<std::string>() : std::string();
  }

 private:
  // These are the characters that can follow a scalar in valid JSON. A colon is not among them
  // because it only comes after a key, and keys go through skip_string.
  static bool is_delimiter(char c) {
    return c == ',' || c == ']' || c == '}' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
  }
  void skip_space() {
    while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\t' ||
                                    m_text[m_at] == '\n' || m_text[m_at] == '\r')) {
      ++m_at;
    }
  }
  void skip_string() {
    ++m_at;  // opening quote
    while (m_text[m_at] != '"') m_at += m_text[m_at] == '\\' ? std::size_t{2} : std::size_t{1};
    ++m_at;
  }

  std::string_view m_text;
  std::size_t m_at = 0;
};

// ---------------------------------------------------------------------------
// Decoding records

class Decoder {
 public:
  explicit Decoder(std::string_view text) : m_text(text) {}

  JsonError error_at(std::size_t consumed, std::string message) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < consumed && i < m_text.size(); ++i) {
      if (m_text[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return JsonError{std::move(message), line, consumed - line_start};
  }

  // The raw text, with quotes and escapes for a string, as a view into m_text.
  std::string_view span(const Node& node) const {
    return m_text.substr(node.begin, node.end - node.begin);
  }

  // What was found, for the invalid-type message.
  std::string found(const Node& node) const {
    switch (node.kind) {
      case NodeKind::null:
        return "null";
      case NodeKind::boolean:
        return "boolean `" + std::string(span(node)) + "`";
      case NodeKind::number: {
        std::string_view digits = span(node);
        // The spelling decides, not the value: `100` is called an integer, `1e2` and `100.0`
        // floating point.
        bool integer = digits.find_first_of(".eE") == std::string_view::npos;
        return (integer ? "integer `" : "floating point `") + std::string(digits) + "`";
      }
      case NodeKind::string:
        return "string " + std::string(span(node));
      case NodeKind::list:
        return "list";
      case NodeKind::map:
        return "map";
    }
    return "value";
  }

  // The position is behind the whole offending value, which for a list or map means behind its
  // closing bracket.
  JsonError invalid_type(const Node& node, std::string_view expected) const {
    return error_at(node.end,
                    "invalid type: " + found(node) + ", expected " + std::string(expected));
  }

  std::expected<std::optional<std::string>, JsonError> optional_text(const Node& node) const {
    // An explicit null means the same as leaving the key out, so `"tool": null` sets no clause.
    if (node.kind == NodeKind::null) return std::optional<std::string>();
    TRY_ASSIGN(std::string text, required_text(node));
    return std::optional<std::string>(std::move(text));
  }

  std::expected<std::string, JsonError> required_text(const Node& node) const {
    if (node.kind != NodeKind::string) return std::unexpected(invalid_type(node, "a string"));
    return Scanner::decode_string(span(node));
  }

  // A record in object or positional form. `handle` is called with the field
  // index and the value, in file order.
  template <class Handler>
  std::expected<void, JsonError> record(const Node& node, std::string_view name,
                                        std::span<const std::string_view> fields,
                                        std::span<const std::string_view> required,
                                        bool short_list_takes_defaults, Handler&& handle) const {
    if (node.kind == NodeKind::list) {
      std::size_t count = node.items.size();
      // Too many elements are always refused, too few only when the caller allows no defaults. For
      // a StringPredicate `["a"]` sets `equals` and leaves the rest absent, while a MockRule needs
      // both elements. `required` plays no part in this form, so a stub given as a list must
      // include its exit code although a map may omit it.
      if (count > fields.size() || (count < fields.size() && !short_list_takes_defaults)) {
        return std::unexpected(
            error_at(node.end, "invalid length " + std::to_string(count) + ", expected " +
                                   std::string(name) + " with " + std::to_string(fields.size()) +
                                   (fields.size() == 1 ? " element" : " elements")));
      }
      for (std::size_t i = 0; i < count; ++i) TRY(handle(i, node.items[i]));
      return {};
    }
    if (node.kind != NodeKind::map) return std::unexpected(invalid_type(node, name));
    std::vector<bool> seen(fields.size(), false);
    for (const Member& member : node.members) {
      auto it = std::find(fields.begin(), fields.end(), member.key);
      if (it == fields.end()) {
        return std::unexpected(
            error_at(member.key_end,
                     "unknown field `" + member.key + "`, expected " + expected_keys(fields)));
      }
      auto index = static_cast<std::size_t>(it - fields.begin());
      // Checked before the value is decoded, so a repeated key is reported even when its second
      // value is faulty too.
      if (seen[index]) {
        return std::unexpected(error_at(member.key_end, "duplicate field `" + member.key + "`"));
      }
      // Presence is what counts, not the value: a required key that holds null is never reported
      // as missing.
      seen[index] = true;
      TRY(handle(index, member.value.front()));
    }
    // Runs after all members are decoded, so a fault inside a member is reported ahead of a
    // missing key. Every name in `required` must also be in `fields`, or the index would lie past
    // the end of `seen`.
    for (std::string_view key : required) {
      auto index =
          static_cast<std::size_t>(std::find(fields.begin(), fields.end(), key) - fields.begin());
      if (!seen[index]) {
        return std::unexpected(error_at(node.end, "missing field `" + std::string(key) + "`"));
      }
    }
    return {};
  }

  // One key reads `rules`, two read `match` or `action`, and three or more are listed after "one
  // of". The list must not be empty.
  static std::string expected_keys(std::span<const std::string_view> keys) {
    auto quoted = [](std::string_view key) { return "`" + std::string(key) + "`"; };
    if (keys.size() == 1) return quoted(keys[0]);
    if (keys.size() == 2) return quoted(keys[0]) + " or " + quoted(keys[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i > 0) out += ", ";
      out += quoted(keys[i]);
    }
    return out;
  }

  std::expected<StringPredicate, JsonError> predicate(const Node& node) const {
    // This order is also that of the positional form, and the index tests below depend on it.
    static constexpr std::string_view k_fields[] = {"equals", "contains", "regex"};
    StringPredicate out;
    TRY(record(node, "struct StringPredicate", k_fields, {}, true,
               [&](std::size_t index, const Node& value) -> std::expected<void, JsonError> {
                 std::optional<std::string>* slot = index == 0   ? &out.equals
                                                    : index == 1 ? &out.contains
                                                                 : &out.regex;
                 TRY_ASSIGN(*slot, optional_text(value));
                 return {};
               }));
    return out;
  }

  std::expected<MatchSpec, JsonError> match(const Node& node) const {
    static constexpr std::string_view k_fields[] = {"tool", "tool_regex", "event_contains",
                                                    "event_regex", "input"};
    MatchSpec out;
    TRY(record(node, "struct MatchSpec", k_fields, {}, true,
               [&](std::size_t index, const Node& value) -> std::expected<void, JsonError> {
                 // The pointers must stand in the order of the first four names in k_fields, since
                 // the field index selects among them; index 4 is `input`.
                 std::optional<std::string>* texts[] = {&out.tool, &out.tool_regex,
                                                        &out.event_contains, &out.event_regex};
                 if (index < 4) {
                   TRY_ASSIGN(*texts[index], optional_text(value));
                   return {};
                 }
                 // Unlike the text clauses, `input` cannot be null.
                 if (value.kind != NodeKind::map) {
                   return std::unexpected(invalid_type(value, "a map"));
                 }
                 out.input.clear();
                 for (const Member& member : value.members) {
                   // Keys are free here and a repeated one replaces the whole earlier predicate:
                   // `equals` under the first `cmd` and `regex` under the second leaves only the
                   // regex. The earlier predicate is still decoded, so a fault in it is reported.
                   TRY_ASSIGN(out.input[member.key], predicate(member.value.front()));
                 }
                 return {};
               }));
    return out;
  }

  std::expected<std::int32_t, JsonError> exit_code(const Node& node) const {
    if (node.kind != NodeKind::number) return std::unexpected(invalid_type(node, "an integer"));
    std::string_view digits = span(node);
    // Whole numbers in another spelling, such as `1.0` or `1e2`, are refused as well.
    if (digits.find_first_of(".eE") != std::string_view::npos) {
      return std::unexpected(invalid_type(node, "an integer"));
    }
    auto parsed = support::parse_json(digits);
    // The JSON library keeps non-negative and negative integers in different types, so each branch
    // tests the bounds that can matter for it. 2147483647 and -2147483648 pass, 2147483648 does
    // not. A number too long to be held as an integer fails the earlier conditions.
    bool fits = parsed && parsed->is_number_integer() &&
                (parsed->is_number_unsigned() ? parsed->get<std::uint64_t>() <= 2147483647U
                                              : parsed->get<std::int64_t>() >= -2147483648LL &&
                                                    parsed->get<std::int64_t>() <= 2147483647LL);
    if (!fits) {
      return std::unexpected(error_at(node.end, "invalid value: integer `" + std::string(digits) +
                                                    "`, expected a signed 32-bit integer"));
    }
    return static_cast<std::int32_t>(parsed->get<std::int64_t>());
  }

  // An action is an object with one key that names the variant and holds its record, as in
  // `{"deny": {"message": "no"}}`. The shape is settled first, then the name, then the record, so
  // an unknown name is reported without a look at its body.
  std::expected<MockAction, JsonError> action(const Node& node) const {
    static constexpr std::string_view k_variants[] = {"deny", "rewrite", "stub"};
    const std::string variants = expected_keys(k_variants);
    // A bare name gets messages of its own: `"deny"` is told that its fields are missing, while an
    // unlisted name is an unknown variant.
    if (node.kind == NodeKind::string) {
      std::string name = Scanner::decode_string(span(node));
      if (std::find(std::begin(k_variants), std::end(k_variants), name) != std::end(k_variants)) {
        return std::unexpected(error_at(node.end, "invalid type: bare action name `" + name +
                                                      "`, expected action `" + name +
                                                      "` with its fields"));
      }
      return std::unexpected(
          error_at(node.end, "unknown variant `" + name + "`, expected " + variants));
    }
    if (node.kind != NodeKind::map) {
      return std::unexpected(invalid_type(node, "an action, " + variants));
    }
    if (node.members.size() != 1) {
      // With several keys the error stands behind the second, the first one too many; for an empty
      // object it stands behind the closing brace.
      std::size_t at = node.members.size() > 1 ? node.members[1].key_end : node.end;
      return std::unexpected(error_at(at, "invalid length " + std::to_string(node.members.size()) +
                                              ", expected an action with exactly one key, " +
                                              variants));
    }
    const Member& member = node.members.front();
    const Node& body = member.value.front();
    if (member.key == "deny") {
      static constexpr std::string_view k_fields[] = {"message"};
      DenyAction deny;
      // The one field is also the required one, so k_fields is passed twice. The message cannot be
      // null, unlike that of `rewrite`.
      TRY(record(body, "action `deny`", k_fields, k_fields, false,
                 [&](std::size_t, const Node& value) -> std::expected<void, JsonError> {
                   TRY_ASSIGN(deny.message, required_text(value));
                   return {};
                 }));
      return deny;
    }
    if (member.key == "rewrite") {
      static constexpr std::string_view k_fields[] = {"input", "message"};
      static constexpr std::string_view k_required[] = {"input"};
      RewriteAction rewrite;
      TRY(record(body, "action `rewrite`", k_fields, k_required, false,
                 [&](std::size_t index, const Node& value) -> std::expected<void, JsonError> {
                   if (index == 1) {
                     TRY_ASSIGN(rewrite.message, optional_text(value));
                     return {};
                   }
                   // Takes any JSON value, because validate_rule tests later that it is an object;
                   // that fault names the rule and has no line or column. Repeated keys are
                   // allowed since these are tool arguments and not fields of a record.
                   auto parsed = support::parse_json(span(value), {.allow_duplicate_keys = true});
                   if (parsed) rewrite.input = std::move(*parsed);
                   return {};
                 }));
      return rewrite;
    }
    if (member.key == "stub") {
      static constexpr std::string_view k_fields[] = {"output", "exit_code"};
      static constexpr std::string_view k_required[] = {"output"};
      StubAction stub;
      TRY(record(body, "action `stub`", k_fields, k_required, false,
                 [&](std::size_t index, const Node& value) -> std::expected<void, JsonError> {
                   if (index == 0) {
                     TRY_ASSIGN(stub.output, required_text(value));
                   } else {
                     // Runs only when the key is present, so without it the default of StubAction
                     // stays. A null is refused here, not taken as absent.
                     TRY_ASSIGN(stub.exit_code, exit_code(value));
                   }
                   return {};
                 }));
      return stub;
    }
    return std::unexpected(
        error_at(member.key_end, "unknown variant `" + member.key + "`, expected " + variants));
  }

  // Both keys must be there, but an empty `match` object passes at this stage and is refused by
  // validate_rule.
  std::expected<MockRule, JsonError> rule(const Node& node) const {
    static constexpr std::string_view k_fields[] = {"match", "action"};
    MockRule out;
    TRY(record(node, "struct MockRule", k_fields, k_fields, false,
               [&](std::size_t index, const Node& value) -> std::expected<void, JsonError> {
                 if (index == 0) {
                   TRY_ASSIGN(out.match, match(value));
                 } else {
                   TRY_ASSIGN(out.action, action(value));
                 }
                 return {};
               }));
    return out;
  }

  // An empty list is a valid ruleset that matches nothing. Like other records the root may be
  // positional, so `[[]]` reads the same as `{"rules": []}`.
  std::expected<MockRules, JsonError> rules(const Node& node) const {
    static constexpr std::string_view k_fields[] = {"rules"};
    MockRules out;
    TRY(record(node, "struct MockRules", k_fields, k_fields, false,
               [&](std::size_t, const Node& value) -> std::expected<void, JsonError> {
                 if (value.kind != NodeKind::list) {
                   return std::unexpected(invalid_type(value, "a list"));
                 }
                 out.rules.clear();
                 for (const Node& item : value.items) {
                   TRY_ASSIGN(MockRule one, rule(item));
                   out.rules.push_back(std::move(one));
                 }
                 return {};
               }));
    return out;
  }

 private:
  std::string_view m_text;
};

// ---------------------------------------------------------------------------
// Validation

std::string rule_prefix(std::size_t index) { return "rule " + std::to_string(index) + ": "; }

// Checks what the shape of the records cannot express and returns the first fault in the order of
// the tests below, which need not be file order. It sees decoded values without offsets, so the
// message names the rule by its index from 0.
std::optional<std::string> validate_rule(std::size_t index, const MockRule& rule) {
  const MatchSpec& match = rule.match;
  const std::pair<std::string_view, const std::optional<std::string>*> clauses[] = {
      {"tool", &match.tool},
      {"tool_regex", &match.tool_regex},
      {"event_contains", &match.event_contains},
      {"event_regex", &match.event_regex},
  };
  for (const auto& [name, clause] : clauses) {
    if (*clause && (*clause)->empty()) {
      return rule_prefix(index) + "empty `match." + std::string(name) +
             "` is not allowed (it would match everything)";
    }
  }
  // Entries 1 and 3 are the two patterns, so the order of `clauses` matters.
  for (const auto& [name, clause] : {clauses[1], clauses[3]}) {
    if (!*clause) continue;
    // Compiling here reports a faulty pattern when the rules are loaded. In regex_found it would
    // merely never match, and the rule would stay silent.
    if (auto fault = regex_compile_error(**clause)) {
      return rule_prefix(index) + "invalid `match." + std::string(name) + "` regex: " + *fault;
    }
  }
  for (const auto& [key, test] : match.input) {
    std::string empty_message = rule_prefix(index) + "empty `contains`/`regex` in `match.input." +
                                key + "` is not allowed (it would match everything)";
    // An empty `equals` is left alone, since it is a real test that only an empty value passes.
    if (test.contains && test.contains->empty()) {
      return empty_message;
    }
    if (test.regex) {
      if (test.regex->empty()) return empty_message;
      if (auto fault = regex_compile_error(*test.regex)) {
        return rule_prefix(index) + "invalid `match.input." + key + ".regex` regex: " + *fault;
      }
    }
    // Catches `{}` as well as a predicate whose fields are all null. string_predicate_matches
    // would accept any value for it.
    if (!test.equals && !test.contains && !test.regex) {
      return rule_prefix(index) + "`match.input." + key +
             "` needs one of `equals`/`contains`/`regex`";
    }
  }
  // Without this, rule_matches would find no clause to fail and the rule would take every event
  // that reaches it.
  if (!match.tool && !match.tool_regex && !match.event_contains && !match.event_regex &&
      match.input.empty()) {
    return rule_prefix(index) +
           "`match` needs at least one of `tool`, `tool_regex`, `event_contains`, "
           "`event_regex`, or `input`";
  }
  if (const auto* rewrite = std::get_if<RewriteAction>(&rule.action)) {
    if (!rewrite->input.is_object()) {
      return rule_prefix(index) +
             "`rewrite.input` must be a JSON object (the substituted tool arguments)";
    }
  }
  return std::nullopt;
}

}  // namespace

// The cases follow the order of the alternatives in MockAction, so reordering those would change
// the names in the spy log and in the answers of check_mock_capabilities. The views point at
// string literals and stay valid.
std::string_view action_name(const MockAction& action) noexcept {
  switch (action.index()) {
    case 0:
      return "deny";
    case 1:
      return "rewrite";
    default:
      return "stub";
  }
}

std::expected<MockRules, std::string> parse_mock_rules(std::string_view text) {
  // The strict reader settles the syntax; repeated keys are the decoder's
  // business (refused in records, the last one wins in `input`).
  if (auto checked = support::parse_json(text, {.allow_duplicate_keys = true}); !checked) {
    return std::unexpected(checked.error().text());
  }
  // Must come after the check above, on the same text, because the scanner does not test for
  // malformed input.
  Node root = Scanner(text).value();
  Decoder decoder(text);
  auto rules = decoder.rules(root);
  if (!rules) return std::unexpected(rules.error().text());
  // Starts only when the whole text has decoded, so a misspelled field in rule 5 is reported ahead
  // of an empty clause in rule 0.
  for (std::size_t i = 0; i < rules->rules.size(); ++i) {
    if (auto fault = validate_rule(i, rules->rules[i])) return std::unexpected(*fault);
  }
  return std::move(*rules);
}

// Names the first action, in rule order, that the harness cannot carry out, or nothing when it can
// serve all of them.
std::optional<std::string_view> check_mock_capabilities(const HarnessSpec& harness,
                                                        const MockRules& rules) {
  bool can_deny = supports_mock_deny(harness);
  bool can_rewrite = harness.mock_rewrite.has_value();
  if (can_deny && can_rewrite) return std::nullopt;
  if (!can_deny && !can_rewrite) {
    // A ruleset without rules asks nothing of the harness. Otherwise no action is possible, so the
    // first rule is already the first refusal.
    if (rules.rules.empty()) return std::nullopt;
    return action_name(rules.rules.front().action);
  }
  for (const MockRule& rule : rules.rules) {
    // Exactly one capability is left here. A stub is tied to rewriting: a harness that only
    // rewrites accepts a stub and is refused at the first deny, while one that only denies is
    // refused at the first rewrite or stub.
    bool is_deny = std::holds_alternative<DenyAction>(rule.action);
    if (can_rewrite && is_deny) return std::string_view("deny");
    if (can_deny && !is_deny) return action_name(rule.action);
  }
  return std::nullopt;
}

}  // namespace tallyforge::domain::mock
