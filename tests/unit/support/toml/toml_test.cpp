/*
 * Pins down what the TOML reader promises its callers: key order, source positions, canonical
 * date-times, integer range, error texts and the nesting limit. Most tests send a short document
 * through parse_toml, by way of parse_ok when they want the table or parse_error_text when they
 * want the rendered error. Error texts are compared whole, with the quoted line and the caret, so
 * a change of wording or spacing in the reader shows up here. Errors with a key path or no
 * position, and the value read as the wrong kind, are built directly instead of parsed. The tests
 * share no state and can run in any order.
 */
#include "core/support/toml/toml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallyforge::support {
namespace {

// A refused document is recorded as a failure with its error text, and an empty table is returned
// so that error and value are not mixed up. The error is read only when the check fails, because a
// successful result has none.
TomlTable parse_ok(std::string_view text) {
  auto parsed = parse_toml(text);
  EXPECT_TRUE(parsed.has_value()) << parsed.error().text();
  return parsed ? std::move(*parsed) : TomlTable();
}

// The placeholder stands in when the document is accepted, since there is no error to read then;
// it also makes the following text comparison fail visibly.
std::string parse_error_text(std::string_view text) {
  auto parsed = parse_toml(text);
  EXPECT_FALSE(parsed.has_value());
  return parsed ? std::string("(accepted)") : parsed.error().text();
}

// Collects the keys in the table's own iteration order, without sorting, which is what the order
// test depends on.
std::vector<std::string> keys_of(const TomlTable& table) {
  std::vector<std::string> keys;
  for (const TomlEntry& entry : table) {
    keys.push_back(entry.key);
  }
  return keys;
}

// `alpha` is created by the dotted key on the second line and keeps that place although
// `[alpha.x]` extends it later; `x` then lands after `y`. The inline table lists b before a, so
// sorting by name would show up too.
TEST(Toml, TablesKeepTheOrderInWhichTheDocumentDefinesKeys) {
  const TomlTable root = parse_ok(
      "zeta = 1\n"
      "alpha.y = 2\n"
      "mid = { b = 1, a = 2 }\n"
      "[table]\n"
      "z = 1\n"
      "[alpha.x]\n"
      "[[list]]\n"
      "k = 1\n");
  EXPECT_EQ(keys_of(root), (std::vector<std::string>{"zeta", "alpha", "mid", "table", "list"}));
  EXPECT_EQ(keys_of(root.find("alpha")->as_table()), (std::vector<std::string>{"y", "x"}));
  EXPECT_EQ(keys_of(root.find("mid")->as_table()), (std::vector<std::string>{"b", "a"}));
  ASSERT_EQ(root.find("list")->as_array().size(), 1u);
  EXPECT_EQ(root.find("list")->as_array()[0].as_table().find("k")->as_integer(), 1);
}

TEST(Toml, KeysAndValuesKnowTheirLineAndCharacterColumn) {
  // Columns count characters: "é" is two bytes and one column, a tab one.
  const TomlTable ok = parse_ok(
      "name = \"é\"\n"
      "\n"
      "[harness.codex]\n"
      "\tmodel = 5\n"
      "list = [1, \"é\", 3]\n");
  const TomlEntry* name = ok.find_entry("name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->key_position, (TomlPosition{1, 1}));
  // `name = ` takes seven columns, so the value starts at column 8, at its opening quote.
  EXPECT_EQ(name->value.position(), (TomlPosition{1, 8}));
  const TomlTable& codex = ok.find("harness")->as_table().find("codex")->as_table();
  // A table made by a header is positioned at the header's opening bracket.
  EXPECT_EQ(ok.find("harness")->as_table().find("codex")->position(), (TomlPosition{3, 1}));
  // The tab takes column 1, which puts the key at 2 and its value at 10.
  EXPECT_EQ(codex.find_entry("model")->key_position, (TomlPosition{4, 2}));
  EXPECT_EQ(codex.find("model")->position(), (TomlPosition{4, 10}));
  const TomlArray& list = codex.find("list")->as_array();
  ASSERT_EQ(list.size(), 3u);
  // The 3 follows a string holding "é". Counting bytes instead of characters would give column 18.
  EXPECT_EQ(list[2].position(), (TomlPosition{5, 17}));
}

// The canonical text uses "T" and "Z", always has seconds, and drops trailing zeros from the
// fraction.
TEST(Toml, DateTimesBecomeTheirKindAndOneCanonicalText) {
  struct Row {
    const char* input;
    TomlKind kind;
    const char* text;
  };
  // The rows cover a space or "T" as separator, a lower-case z, a zero offset turned into "Z", a
  // non-zero offset kept, seconds filled in as ":00" when left out, and a fraction of zeros that
  // vanishes with its dot. The kind follows from which of date, time and offset are present.
  const Row rows[] = {
      {"1979-05-27 07:32:00z", TomlKind::offset_date_time, "1979-05-27T07:32:00Z"},
      {"1979-05-27T07:32:00+00:00", TomlKind::offset_date_time, "1979-05-27T07:32:00Z"},
      {"1979-05-27T07:32:00.500-07:00", TomlKind::offset_date_time, "1979-05-27T07:32:00.5-07:00"},
      {"1979-05-27T07:32Z", TomlKind::offset_date_time, "1979-05-27T07:32:00Z"},
      {"1979-05-27T07:32:00.120", TomlKind::local_date_time, "1979-05-27T07:32:00.12"},
      {"1979-05-27", TomlKind::local_date, "1979-05-27"},
      {"07:32", TomlKind::local_time, "07:32:00"},
      {"00:00:00.000", TomlKind::local_time, "00:00:00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    const TomlTable root = parse_ok(std::string("a = ") + row.input);
    const TomlValue* value = root.find("a");
    // An ASSERT, because the lines below dereference the pointer.
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->kind(), row.kind);
    EXPECT_TRUE(value->is_date_time());
    EXPECT_EQ(value->as_date_time(), row.text);
  }
}

TEST(Toml, IntegersCoverTheSigned64BitRangeAndNothingBeyond) {
  EXPECT_EQ(parse_ok("a = 9223372036854775807").find("a")->as_integer(), INT64_MAX);
  // The magnitude 9223372036854775808 does not fit a signed 64-bit integer by itself, so the
  // reader must take the sign into account before judging the range.
  EXPECT_EQ(parse_ok("a = -9223372036854775808").find("a")->as_integer(), INT64_MIN);
  EXPECT_EQ(parse_ok("a = 0x7FFF_FFFF_FFFF_FFFF").find("a")->as_integer(), INT64_MAX);

  struct Row {
    const char* input;
    const char* error;
  };
  // The values are 2^63, -(2^63 + 1), 2^64 and 2^64 - 1. Careless 64-bit arithmetic would wrap the
  // third to 0 and turn the last into -1 instead of refusing them. The message quotes the number
  // as written, with its sign, underscores and base prefix, and the position is that of its first
  // character.
  const Row rows[] = {
      {"a = 9223372036854775808",
       "line 1, column 5: integer out of the signed 64-bit range: `9223372036854775808`\n"
       "  1 | a = 9223372036854775808\n"
       "    |     ^"},
      {"a = -9_223_372_036_854_775_809",
       "line 1, column 5: integer out of the signed 64-bit range: `-9_223_372_036_854_775_809`\n"
       "  1 | a = -9_223_372_036_854_775_809\n"
       "    |     ^"},
      {"x = [1, +18446744073709551616]",
       "line 1, column 9: integer out of the signed 64-bit range: `+18446744073709551616`\n"
       "  1 | x = [1, +18446744073709551616]\n"
       "    |         ^"},
      {"a = 0xFFFFFFFFFFFFFFFF",
       "line 1, column 5: integer out of the signed 64-bit range: `0xFFFFFFFFFFFFFFFF`\n"
       "  1 | a = 0xFFFFFFFFFFFFFFFF\n"
       "    |     ^"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(parse_error_text(row.input), row.error);
  }
}

// Each expected text has three parts: the position with the message, the source line behind a
// gutter with its number, and a caret under the reported column.
TEST(Toml, SyntaxErrorsShowTheOffendingLineWithACaret) {
  struct Row {
    const char* name;
    const char* input;
    const char* error;
  };
  // Columns may lie one past the end of the line: `b =` has three characters and its error is at
  // column 4. A redefined value is reported at the second value, a redefined table at its second
  // header. A tab before the error is repeated in the caret line, so both lines align at any tab
  // width.
  const Row rows[] = {
      {"missing value", "a = 1\nb =\n",
       "line 2, column 4: expected value, found the end of the line\n"
       "  2 | b =\n"
       "    |    ^"},
      {"duplicate key", "a = 1\na = 2\n",
       "line 2, column 5: cannot redefine existing integer 'a'\n"
       "  2 | a = 2\n"
       "    |     ^"},
      {"duplicate table", "[t]\nx = 1\n[t]\ny = 2\n",
       "line 3, column 1: cannot redefine existing table 't'\n"
       "  3 | [t]\n"
       "    | ^"},
      {"dotted key over a value", "a.b = 1\na.b.c = 2\n",
       "line 2, column 3: cannot redefine existing integer as dotted key-value pair\n"
       "  2 | a.b.c = 2\n"
       "    |   ^"},
      {"non-ASCII bare key", "μ = 1\n",
       "line 1, column 1: expected keys, tables, whitespace or comments, found 'μ'\n"
       "  1 | μ = 1\n"
       "    | ^"},
      {"plus in a bare key", "a+b = 1\n",
       "line 1, column 2: expected '=', found '+'\n"
       "  1 | a+b = 1\n"
       "    |  ^"},
      // toml++ 3.3's whitespace class misbehaves on these characters; they
      // must come out as plain syntax errors.
      {"non-ASCII where blanks may stand", "a = [ é ]\n",
       "line 1, column 7: expected a value (a string, number, boolean, date-time, array or inline "
       "table)\n"
       "  1 | a = [ é ]\n"
       "    |       ^"},
      {"tab before the caret", "k = \"ü\"\n\tж = 1\n",
       "line 2, column 2: expected keys, tables, whitespace or comments, found 'ж'\n"
       "  2 | \tж = 1\n"
       "    | \t^"},
      {"end of file", "a = [1,",
       "line 1, column 8: unexpected end of file\n"
       "  1 | a = [1,\n"
       "    |        ^"},
      {"invalid UTF-8 shown as U+FFFD", "x = 1\nb = \"\xff\"\n",
       "line 2, column 5: invalid UTF-8 sequence\n"
       "  2 | b = \"\xEF\xBF\xBD\"\n"
       "    |     ^"},
      {"control character blanked in the shown line", "b = \x1b[31m\n",
       "line 1, column 5: unexpected control character\n"
       "  1 | b =  [31m\n"
       "    |     ^"},
      {"line break quoted by the parser stays escaped", "a = tru\n",
       "line 1, column 8: expected 'true', found 'tru\\n'\n"
       "  1 | a = tru\n"
       "    |        ^"},
      {"carriage return before the line feed", "a = 1\r\nb = @\r\n",
       "line 2, column 5: expected a value (a string, number, boolean, date-time, array or inline "
       "table)\n"
       "  2 | b = @\n"
       "    |     ^"},
  };
  for (const Row& row : rows) {
    // The row's name appears in the failure output, since several inputs contain bytes that print
    // badly.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_error_text(row.input), row.error);
  }
}

TEST(Toml, ErrorsKeepTheirPartsAndTheSourceName) {
  auto parsed = parse_toml("a = 1\nb = [\n", "project/tallyforge.toml");
  ASSERT_FALSE(parsed.has_value());
  const TomlError& error = parsed.error();
  EXPECT_EQ(error.position, (TomlPosition{2, 6}));
  EXPECT_EQ(error.message, "unexpected end of file");
  EXPECT_EQ(error.source_line, "b = [");
  EXPECT_EQ(error.source_name, "project/tallyforge.toml");
  // A syntax error from parse_toml carries no key path.
  EXPECT_EQ(error.key_path, "");
}

TEST(Toml, ErrorTextWithKeyPathOrWithoutPosition) {
  // The quoted line is cut out of the given text by the position's line number, so text and
  // position must belong together. The key path is added after the position, in backquotes.
  TomlError positioned =
      make_toml_error("[harness.codex]\nmodel = 5\n", TomlPosition{2, 9}, "harness.codex.model",
                      "expected a string, found an integer");
  EXPECT_EQ(positioned.text(),
            "line 2, column 9, in `harness.codex.model`: expected a string, found an integer\n"
            "  2 | model = 5\n"
            "    |         ^");
  // A default position means that none is known: the line and column are left out, and so is the
  // excerpt. With the key path empty as well, only the message is left.
  TomlError unpositioned = make_toml_error("", TomlPosition{}, "hooks[0]", "missing key `command`");
  EXPECT_EQ(unpositioned.text(), "in `hooks[0]`: missing key `command`");
  EXPECT_EQ(make_toml_error("", TomlPosition{}, "", "bad").text(), "bad");
  // A wide line number widens the gutter of both lines.
  std::string text(99, '\n');
  text += "x = @";
  EXPECT_EQ(
      parse_error_text(text),
      "line 100, column 5: expected a value (a string, number, boolean, date-time, array or inline "
      "table)\n"
      "  100 | x = @\n"
      "      |     ^");
}

TEST(Toml, ALongLineIsShownAsAWindowAroundTheCaret) {
  std::string items;
  // Adds 1000 characters after the five of `x = [`, so the @ comes 1006th.
  for (int i = 0; i < 500; ++i) items += "1,";
  const std::string line = "x = [" + items + "@]";  // the @ is column 1006
  const std::string text = parse_error_text(line);
  const std::size_t first_break = text.find('\n');
  ASSERT_NE(first_break, std::string::npos) << text;
  EXPECT_EQ(text.substr(0, text.find(':')), "line 1, column 1006");
  // Columns 856 to the end of the line, "…" for the part left out before.
  EXPECT_EQ(text.substr(first_break),
            "\n  1 | \u2026" + line.substr(855) + "\n    | " + std::string(151, ' ') + "^");

  // A caret near the start shows the start, "…" for the rest.
  const std::string tail(1000, 'a');
  const std::string early = parse_error_text("x = @ # " + tail);
  // The caret is at column 5, so nothing is cut in front. The window holds 300 characters and the
  // "…" comes after them.
  EXPECT_EQ(early.substr(early.find('\n')),
            "\n  1 | " + ("x = @ # " + tail).substr(0, 300) + "\u2026\n    |     ^");
}

// Reading a value as another kind is a bug in the caller, not a user error.
TEST(TomlDeathTest, ReadingAValueAsTheWrongKindIsABrokenInvariant) {
  const TomlValue number = TomlValue::make_integer(1, {});
  // EXPECT_DEATH runs the statement in a child process and matches this pattern against its
  // standard error. Parentheses and dots are escaped because it is a regular expression; the
  // directory and the line number are left open, so moving code within toml.cpp does not break the
  // test.
  const std::string expected =
      "tallyforge: internal error: a TOML value read as the wrong kind "
      "\\([^ ]*core/support/toml/toml\\.cpp:[0-9]+\\)\n";
  // The cast discards the result on purpose, as only the abort matters.
  EXPECT_DEATH(static_cast<void>(number.as_string()), expected);
  EXPECT_DEATH(static_cast<void>(number.as_table()), expected);
}

TEST(Toml, NestingIsBoundedAt256Levels) {
  // Builds a key of the given number of parts: dotted(3) is "a.a.a".
  const auto dotted = [](int parts) {
    std::string key = "a";
    for (int i = 1; i < parts; ++i) {
      key += ".a";
    }
    return key;
  };
  // Builds empty arrays nested to the given depth: brackets(2) is "[[]]".
  const auto brackets = [](int depth) {
    const auto count = static_cast<std::size_t>(depth);
    return std::string(count, '[') + std::string(count, ']');
  };
  // All three documents reach exactly 256 levels by different routes: one key of 256 parts, a
  // header of 255 plus its key, and 1 + 254 + 1 through inline tables. The limit thus applies to
  // the sum along the path, not to a single key.
  EXPECT_TRUE(parse_toml(dotted(256) + " = 1").has_value());
  EXPECT_TRUE(parse_toml("[" + dotted(255) + "]\nb = 1").has_value());
  EXPECT_TRUE(parse_toml("x = {" + dotted(254) + " = { b = 1 } }").has_value());

  struct Row {
    const char* name;
    std::string input;
    TomlPosition position;
  };
  // Keys and headers are reported at their start, not at the part that goes too deep. The plain
  // header of 256 parts gets by and the key under it is refused, while `[[...]]` with 256 parts is
  // refused at once, since the array adds a level. In the nested arrays the first bracket is at
  // column 5, so column 261 is the 257th.
  const Row rows[] = {
      {"dotted key", "x = 1\n" + dotted(257) + " = 1", {2, 1}},
      {"table header and key", "[" + dotted(256) + "]\nb = 1", {2, 1}},
      {"array of tables", "[[" + dotted(256) + "]]", {1, 1}},
      {"nested arrays", "a = " + brackets(300), {1, 261}},
      // A document deep enough to overflow a recursive parser's stack.
      {"hundred thousand parts", dotted(100000) + " = 1", {1, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = parse_toml(row.input);
    // An ASSERT, because the error is read next and exists only after a refusal.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message, "tables and arrays nest deeper than 256 levels");
    EXPECT_EQ(parsed.error().position, row.position);
  }
}

// Every run of dots or brackets here is longer than 256, so counting any of them as nesting would
// get the document refused.
TEST(Toml, NestingScanIsNotFooledByStringsCommentsOrValues) {
  // Dots and brackets inside strings, comments and values add no depth.
  const std::string many_dots(600, '.');
  const std::string many_brackets(600, '[');
  const std::string text = "a = \"" + many_dots + many_brackets + "\"\n" + "b = '''\n" +
                           many_brackets + "\n'''\n" + "# " + many_brackets + many_dots + "\n" +
                           "c = [" +
                           [] {
                             std::string floats;
                             // 300 floats in one flat array give 300 dots, which must not be taken
                             // for separators between key parts.
                             for (int i = 0; i < 300; ++i) {
                               floats += "1.5, ";
                             }
                             return floats;
                           }() +
                           "]\n" + "\"quoted.key.with.dots\" = 1\n";
  // The last line of the document is a quoted key, which is a single part despite its dots.
  EXPECT_TRUE(parse_toml(text).has_value());
}

}  // namespace
}  // namespace tallyforge::support
