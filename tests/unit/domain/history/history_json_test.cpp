/*
 * Drives the JSON readers for history ids, session names and bounded text through tables of cases,
 * and checks the line reader and the label, number and instant helpers directly. Each table goes
 * to `check_both_paths`, which reads a case once from raw text and once from a value that
 * `parse_json` has already built. The text path knows where a value ends, so its message carries a
 * line and column; the value path returns the bare message. The line tests check that top-level
 * members keep such positions too, so that later checks can report them.
 */
#include "core/domain/history/history_json.hpp"

#include <gtest/gtest.h>

#include "core/support/json/json_read.hpp"

#include <vector>

namespace tallyforge::domain {
namespace {

// Its 36 characters plus two quotes make 38, the base for the expected columns below: braces move
// the closing quote to 40, and a nine-character `urn:uuid:` prefix moves it to 47.
const std::string k_json_id = "0190f5a0-1c2d-7e3f-8a4b-5c6d7e8f9a0b";
const std::string k_id_message =
    "must be a canonical hyphenated UUID with a version between 1 and 8 and the RFC 4122 variant";
const std::string k_name_message =
    "must be a non-empty session name of lowercase ASCII letters and digits joined by single "
    "dashes";
// The limit is on characters, not bytes; 2048 four-byte characters take 8192 bytes and still pass.
const std::string k_text_message = "must be non-empty and at most 2048 characters";

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

// Nothing is escaped here, so a caller that wants a JSON escape has to spell it with its own
// backslash.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Each case is read from JSON text and from the parsed value; both must agree
// on the message, and the text path adds the position.
struct ReadCase {
  std::string name;
  std::string json;
  std::string error;  // empty: accepted
  // Appended to `error` on the text path alone. Accepted cases leave it out.
  std::string position = "";
};

// Both readers come in as plain function pointers with the same result type, so one table can hold
// them to the same verdict and wording.
template <class T>
void check_both_paths(const std::vector<ReadCase>& cases,
                      std::expected<T, support::JsonError> (*from_text)(std::string_view),
                      std::expected<T, support::JsonError> (*from_value)(const nlohmann::json&)) {
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<T, support::JsonError> text = from_text(c.json);
    // The ASSERT checks come before `error()` is used, because asking an `expected` for the side
    // it does not hold is undefined. A failed ASSERT leaves this helper, so the remaining cases of
    // the table are not run.
    if (c.error.empty()) {
      ASSERT_TRUE(text.has_value()) << text.error().text();
    } else {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error().text(), c.error + c.position);
    }
    std::expected<nlohmann::json, support::JsonError> parsed = support::parse_json(c.json);
    if (!parsed) continue;  // a syntax error only exists on the text path
    std::expected<T, support::JsonError> value = from_value(*parsed);
    // A case that parses as JSON but breaks a rule has to fail here as well; comparing messages
    // alone would miss a value that was wrongly accepted.
    EXPECT_EQ(value.has_value(), c.error.empty());
    if (!value) {
      EXPECT_EQ(value.error().text(), c.error);
    }
  }
}

TEST(HistoryJson, HistoryIdFromTextAndValue) {
  const std::vector<ReadCase> cases = {
      {"lowercase v7", quoted(k_json_id), ""},
      {"uppercase v7", quoted("0190F5A0-1C2D-7E3F-8A4B-5C6D7E8F9A0B"), ""},
      {"v4", quoted("2c5ea4c0-4067-4aa5-b1b4-45a6a0e3f1f3"), ""},
      {"braced", quoted("{" + k_json_id + "}"), k_id_message, " at line 1 column 40"},
      {"urn", quoted("urn:uuid:" + k_json_id), k_id_message, " at line 1 column 47"},
      {"simple", quoted("0190f5a01c2d7e3f8a4b5c6d7e8f9a0b"), k_id_message, " at line 1 column 34"},
      {"nil", quoted("00000000-0000-0000-0000-000000000000"), k_id_message, " at line 1 column 38"},
      {"variant 11", quoted("0190f5a0-1c2d-7e3f-ca4b-5c6d7e8f9a0b"), k_id_message,
       " at line 1 column 38"},
      {"variant 0", quoted("0190f5a0-1c2d-7e3f-0a4b-5c6d7e8f9a0b"), k_id_message,
       " at line 1 column 38"},
      {"position on a later line", "\n  " + quoted("x"), k_id_message, " at line 2 column 5"},
      {"integer", "1", "invalid type: integer `1`, expected a string", " at line 1 column 1"},
      {"null", " null ", "invalid type: null, expected a string", " at line 1 column 5"},
      {"object", "{}", "invalid type: map, expected a string", " at line 1 column 2"},
      {"syntax", "\"abc", "EOF while parsing a string", " at line 1 column 4"},
      {"trailing", quoted(k_json_id) + " 1", "trailing characters", " at line 1 column 40"},
  };
  check_both_paths<HistoryId>(cases, parse_history_id_json, history_id_from_json);
  // Upper case is accepted on reading but not kept: formatting the id gives the lower-case
  // spelling, so the two spellings name the same id.
  std::expected<HistoryId, support::JsonError> upper =
      parse_history_id_json(quoted("0190F5A0-1C2D-7E3F-8A4B-5C6D7E8F9A0B"));
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(fmt_history_id(*upper), k_json_id);
}

TEST(HistoryJson, SessionNameFromTextAndValue) {
  // The upper-case `F` of `"Fix"` stands in column 2, yet column 5 is expected, the closing quote:
  // the name is checked once the whole string has been read.
  const std::vector<ReadCase> cases = {
      {"name", quoted("fix-the-login"), ""},
      {"short", quoted("a1"), ""},
      {"empty", quoted(""), k_name_message, " at line 1 column 2"},
      {"upper", quoted("Fix"), k_name_message, " at line 1 column 5"},
      {"double dash", quoted("fix--login"), k_name_message, " at line 1 column 12"},
      {"leading dash", quoted("-fix"), k_name_message, " at line 1 column 6"},
      {"underscore", quoted("fix_login"), k_name_message, " at line 1 column 11"},
      {"space", quoted("fix login"), k_name_message, " at line 1 column 11"},
      {"array", "[\"fix\"]", "invalid type: sequence, expected a string", " at line 1 column 7"},
  };
  check_both_paths<SessionName>(cases, parse_session_name_json, session_name_from_json);
}

TEST(HistoryJson, BoundedTextCountsCharactersNotBytes) {
  const std::string four_byte = "\xF0\x9F\x98\x80";  // U+1F600
  // 2049 one-byte characters exceed the limit by one, and the two quotes put the end at column
  // 2051.
  const std::vector<ReadCase> cases = {
      {"2048 four-byte characters", quoted(repeat(four_byte, 2048)), ""},
      {"2048 one-byte characters", quoted(repeat("a", 2048)), ""},
      {"kept as is", quoted("  line\\nnext  "), ""},
      {"2049 one-byte characters", quoted(repeat("a", 2049)), k_text_message,
       " at line 1 column 2051"},
      {"empty", quoted(""), k_text_message, " at line 1 column 2"},
      {"boolean", "true", "invalid type: boolean `true`, expected a string", " at line 1 column 4"},
  };
  check_both_paths<BoundedText>(cases, parse_bounded_text_json, bounded_text_from_json);
  // The JSON escape turns into a real line break, while the outer spaces stay: the text is neither
  // trimmed nor normalized.
  std::expected<BoundedText, support::JsonError> kept =
      parse_bounded_text_json(quoted("  line\\nnext  "));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->text(), "  line\nnext  ");
}

TEST(HistoryJson, LineListsEveryMemberWithWhereItsValueEnds) {
  // The text mixes what could mislead a scan for value ends: spaces around a colon, a bracket
  // inside a string, an escaped quote followed by a brace, a line break between members and a
  // repeated key.
  const std::string text = "{\"a\":1, \"b\" : {\"x\":[1,\"]\"]},\n\"a\":\"t\\\"}\"}  ";
  std::expected<JsonLine, support::JsonError> line = JsonLine::read(text);
  ASSERT_TRUE(line.has_value()) << line.error().text();
  ASSERT_TRUE(line->is_object());
  const std::vector<JsonLine::Member>& members = line->members();
  // The repeated top-level `a` stays as two members in the order written, so the caller decides
  // what a repeat means.
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "a");
  EXPECT_EQ(members[0].value, 1);
  EXPECT_EQ(members[1].key, "b");
  EXPECT_EQ(members[1].value, nlohmann::json::parse(R"({"x":[1,"]"]})"));
  EXPECT_EQ(members[2].key, "a");
  EXPECT_EQ(members[2].value, "t\"}");
  // Column 27 is the brace that closes the value of `b`; the `]` inside the string at column 24
  // does not end the array early.
  EXPECT_EQ(line->error_at(members[1], "bad").text(), "bad at line 1 column 27");
  EXPECT_EQ(line->error_at(members[2], "bad").text(), "bad at line 2 column 10");
  // The end is the closing brace of the object in column 11; the two spaces after it do not count.
  EXPECT_EQ(line->error_at_end("end").text(), "end at line 2 column 11");
}

TEST(HistoryJson, LineKeepsTheLastValueOfANestedRepeat) {
  // Repeats are kept apart at the top level only. Inside a member the value is an ordinary JSON
  // object, where the later `k` replaces the earlier one.
  std::expected<JsonLine, support::JsonError> line = JsonLine::read(R"(["x", {"k":"1","k":"2"}])");
  ASSERT_TRUE(line.has_value()) << line.error().text();
  ASSERT_TRUE(line->is_array());
  ASSERT_EQ(line->members().size(), 2u);
  EXPECT_EQ(line->members()[1].value, nlohmann::json::parse(R"({"k":"2"})"));
}

TEST(HistoryJson, LabelsAndNumbers) {
  using nlohmann::json;
  EXPECT_EQ(json_labels(json::parse(R"({"b":"2","a":"1"})")),
            (HistoryLabels{{"a", "1"}, {"b", "2"}}));
  // Null is refused rather than read as an empty set of labels.
  EXPECT_EQ(json_labels(json(nullptr)).error(), "invalid type: null, expected a map");
  EXPECT_EQ(json_labels(json::parse(R"({"a":1})")).error(),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(json_labels(json::parse(R"({"a":""})")).error(),
            "invalid history label `a`: value must not be empty");
  // The largest 64-bit value must come through exactly, which a detour over a double would not
  // allow.
  EXPECT_EQ(json_u64(json::parse("18446744073709551615")), UINT64_MAX);
  // A negative integer has the right type but a wrong value, whereas `2.0` and `"2"` have the
  // wrong type; neither is converted, though both spell a whole number.
  EXPECT_EQ(json_u64(json::parse("-1")).error(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(json_u64(json::parse("2.0")).error(),
            "invalid type: floating point `2.0`, expected u64");
  EXPECT_EQ(json_u64(json::parse("\"2\"")).error(), "invalid type: string \"2\", expected u64");
  EXPECT_EQ(utc_instant_error(UtcInstantError{"x y"}).text(),
            "must be an RFC 3339 UTC instant (`2026-07-29T12:00:00Z`), got `x y`");
}

}  // namespace
}  // namespace tallyforge::domain
