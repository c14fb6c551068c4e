/*
 * Checks the typed reading of TOML documents and the exact text of the errors it reports. Document
 * parses a text and hands out the top-level table or one of its fields; the tests then call
 * readers on these and compare either the value or the error. Errors carry a position, a key path
 * and a message, and their full text adds the source line with a caret under the column. The
 * optional readers tell three outcomes apart: an error, an absent key and a value.
 */
#include "core/support/toml/toml_decode.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <string_view>

namespace tallyforge::support {
namespace {

// The order matters: choice readers return the index of the matching spelling in these lists.
constexpr std::array<std::string_view, 2> k_run_modes = {"parallel", "fallback"};
constexpr std::array<std::string_view, 3> k_formats = {"text", "json", "stream-json"};

// A parsed document that lives as long as the fields read from it.
class Document {
 public:
  // The text is stored before parsing and kept next to the parsed root, because top() needs both.
  // The error after << is only evaluated when the expectation fails, so a successful parse never
  // has its error read.
  explicit Document(std::string text) : m_text(std::move(text)) {
    auto parsed = parse_toml(m_text);
    EXPECT_TRUE(parsed.has_value()) << parsed.error().text();
    if (parsed) {
      m_root = std::move(*parsed);
    }
  }
  TomlFieldTable top() const { return TomlFieldTable::top_level(m_root, m_text); }
  TomlField field(std::string_view key) const {
    std::optional<TomlField> found = top().find(key);
    EXPECT_TRUE(found.has_value()) << key;
    return *found;
  }

 private:
  std::string m_text;
  TomlTable m_root;
};

// Gives an unexpected success a text of its own, so a comparison with an error message fails
// readably instead of reading an error that is not there.
template <class T>
std::string error_text(const std::expected<T, TomlError>& result) {
  return result ? std::string("(decoded)") : result.error().text();
}

TEST(TomlDecode, ReadersTakeValuesAsTomlTypedThem) {
  const Document doc(
      "name = \"codex\"\n"
      "stream = false\n"
      "timeout = 0\n"
      "offset = -3\n"
      "args = [\"--a\", \"b\"]\n"
      "empty = []\n"
      "mode = \"fallback\"\n"
      "[env]\n"
      "Z = \"1\"\n"
      "A = \"2\"\n");
  const TomlFieldTable top = doc.top();
  // The outer star unwraps the reader's result, and the optional inside it says whether the key
  // was there.
  EXPECT_EQ(*top.optional_string("name"), std::optional<std::string>("codex"));
  EXPECT_EQ(*top.optional_boolean("stream"), std::optional<bool>(false));
  EXPECT_EQ(*top.optional_unsigned("timeout"), std::optional<std::uint64_t>(0));
  EXPECT_EQ(*doc.field("offset").integer(), -3);
  EXPECT_EQ(*top.optional_string_array("args"),
            (std::optional<std::vector<std::string>>({"--a", "b"})));
  // An empty array is a value, not an absent key.
  EXPECT_EQ(*top.optional_string_array("empty"),
            std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  // "fallback" is the second entry of k_run_modes, hence index 1.
  EXPECT_EQ(*top.optional_choice("mode", k_run_modes), std::optional<std::size_t>(1));
  const auto env = *top.optional_string_map("env");
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->begin()->first, "A");  // ordered by key bytes, not by the document
  EXPECT_EQ(env->size(), 2u);
  // Absent keys are absent, not defaults.
  EXPECT_EQ(*top.optional_string("model"), std::nullopt);
  EXPECT_EQ(*top.optional_boolean("all"), std::nullopt);
  EXPECT_EQ(*top.optional_unsigned("max_parallel"), std::nullopt);
  EXPECT_EQ(*top.optional_string_array("harnesses"), std::nullopt);
  EXPECT_EQ(*top.optional_string_map("labels"), std::nullopt);
  EXPECT_EQ(*top.optional_choice("run_mode", k_run_modes), std::nullopt);
}

TEST(TomlDecode, WrongTypesAreRefusedAtTheValueWithTheirKeyPath) {
  const Document doc(
      "all = \"true\"\n"
      "harnesses = \"codex\"\n"
      "timeout = 1.5\n"
      "model = 5\n"
      "when = 1979-05-27\n"
      "list = [\"codex\", 7]\n"
      "[harness.codex]\n"
      "model = { name = \"x\" }\n"
      "env = { HOME = \"/h\", PATH = false }\n");
  const TomlFieldTable top = doc.top();
  struct Row {
    const char* name;
    // Decoding is put off until the loop calls it, so that it runs under the trace with the row's
    // name.
    std::function<std::string()> decode;
    const char* error;
  };
  const Row rows[] = {
      {"string for a boolean", [&] { return error_text(top.optional_boolean("all")); },
       "line 1, column 7, in `all`: expected a boolean, found a string\n"
       "  1 | all = \"true\"\n"
       "    |       ^"},
      {"lone string for a list", [&] { return error_text(top.optional_string_array("harnesses")); },
       "line 2, column 13, in `harnesses`: expected an array of strings, found a string\n"
       "  2 | harnesses = \"codex\"\n"
       "    |             ^"},
      {"float for an integer", [&] { return error_text(top.optional_unsigned("timeout")); },
       "line 3, column 11, in `timeout`: expected an integer, found a float\n"
       "  3 | timeout = 1.5\n"
       "    |           ^"},
      {"integer for a string", [&] { return error_text(top.optional_string("model")); },
       "line 4, column 9, in `model`: expected a string, found an integer\n"
       "  4 | model = 5\n"
       "    |         ^"},
      {"date for a string", [&] { return error_text(top.optional_string("when")); },
       "line 5, column 8, in `when`: expected a string, found a local date\n"
       "  5 | when = 1979-05-27\n"
       "    |        ^"},
      {"list element", [&] { return error_text(top.optional_string_array("list")); },
       "line 6, column 18, in `list[1]`: expected a string, found an integer\n"
       "  6 | list = [\"codex\", 7]\n"
       "    |                  ^"},
      {"scalar for a named table",
       [&] { return error_text(doc.field("model").table("a harness table")); },
       "line 4, column 9, in `model`: expected a harness table, found an integer\n"
       "  4 | model = 5\n"
       "    |         ^"},
      {"inline table for a string, nested",
       [&] {
         // The path grows with each step down, from `harness` through `codex` to `model`, which
         // lets the innermost error name the full way from the top level.
         return error_text(
             doc.field("harness").table()->find("codex")->table()->optional_string("model"));
       },
       "line 8, column 9, in `harness.codex.model`: expected a string, found a table\n"
       "  8 | model = { name = \"x\" }\n"
       "    |         ^"},
      {"map value",
       [&] {
         // HOME is a string and passes; the error goes one level below the key that was asked for
         // and points at PATH.
         return error_text(
             doc.field("harness").table()->find("codex")->table()->optional_string_map("env"));
       },
       "line 9, column 29, in `harness.codex.env.PATH`: expected a string, found a boolean\n"
       "  9 | env = { HOME = \"/h\", PATH = false }\n"
       "    |                             ^"},
      {"array for a string map", [&] { return error_text(top.optional_string_map("list")); },
       "line 6, column 8, in `list`: expected a table of strings, found an array\n"
       "  6 | list = [\"codex\", 7]\n"
       "    |        ^"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.decode(), row.error);
  }
}

TEST(TomlDecode, IntegerRangesNameTheAllowedRangeAndTheValue) {
  const Document doc(
      "negative = -1\n"
      "zero = 0\n"
      "big = 4294967296\n"
      "max = 4294967295\n"
      "huge = 9223372036854775807\n");
  constexpr std::uint64_t k_u32_max = 4294967295;
  EXPECT_EQ(*doc.field("max").unsigned_integer(0, k_u32_max), k_u32_max);
  // This is the largest signed 64-bit integer, and it must pass when no bounds are given.
  EXPECT_EQ(*doc.field("huge").unsigned_integer(), 9223372036854775807u);
  struct Row {
    const char* key;
    std::uint64_t min;
    std::uint64_t max;
    const char* message;
  };
  // The wording follows the bounds. With no upper limit (UINT64_MAX) a minimum of 0 reads as
  // "non-negative" and a larger one as "at least"; with an upper limit both ends are named.
  // 4294967296 is one past the 32-bit maximum.
  const Row rows[] = {
      {"negative", 0, UINT64_MAX, "expected a non-negative integer, found `-1`"},
      {"negative", 0, k_u32_max, "expected an integer from 0 to 4294967295, found `-1`"},
      {"zero", 1, UINT64_MAX, "expected an integer of at least 1, found `0`"},
      {"big", 0, k_u32_max, "expected an integer from 0 to 4294967295, found `4294967296`"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    const auto decoded = doc.field(row.key).unsigned_integer(row.min, row.max);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message, row.message);
    EXPECT_EQ(decoded.error().key_path, row.key);
  }
}

TEST(TomlDecode, UnknownSpellingsListTheAcceptedOnes) {
  const Document doc(
      "run_mode = \"Parallel\"\n"
      "output_format = \"stream_json\"\n"
      "blank = \" json\"\n");
  // Spellings are compared exactly, so a capital letter is enough to be refused. Two accepted
  // spellings are joined by "or", three are listed after "one of", and a single one stands alone.
  EXPECT_EQ(error_text(doc.top().optional_choice("run_mode", k_run_modes)),
            "line 1, column 12, in `run_mode`: unknown variant `Parallel`, expected `parallel` or "
            "`fallback`\n"
            "  1 | run_mode = \"Parallel\"\n"
            "    |            ^");
  EXPECT_EQ(doc.field("output_format").choice(k_formats).error().message,
            "unknown variant `stream_json`, expected one of `text`, `json`, `stream-json`");
  // The leading blank belongs to the value: it is neither trimmed before the comparison nor
  // dropped from the message.
  EXPECT_EQ(doc.field("blank").choice(k_formats).error().message,
            "unknown variant ` json`, expected one of `text`, `json`, `stream-json`");
  constexpr std::array<std::string_view, 1> k_single = {"only"};
  EXPECT_EQ(doc.field("blank").choice(k_single).error().message,
            "unknown variant ` json`, expected `only`");
}

TEST(TomlDecode, UnknownKeysAreRefusedAtTheKeyListingTheAcceptedKeys) {
  constexpr std::array<std::string_view, 3> k_accepted = {"model", "reasoning", "bin"};
  struct Row {
    const char* name;
    const char* text;
    const char* error;
  };
  const Row rows[] = {
      {"top level, wrong case", "model = \"a\"\nModel = \"b\"\n",
       "line 2, column 1: unknown key `Model`, expected one of `model`, `reasoning`, `bin`\n"
       "  2 | Model = \"b\"\n"
       "    | ^"},
      {"first unknown in document order", "zz = 1\naa = 2\n",
       "line 1, column 1: unknown key `zz`, expected one of `model`, `reasoning`, `bin`\n"
       "  1 | zz = 1\n"
       "    | ^"},
      {"quoted key shown quoted", "\"a.b\" = 1\n",
       "line 1, column 1: unknown key `\"a.b\"`, expected one of `model`, `reasoning`, `bin`\n"
       "  1 | \"a.b\" = 1\n"
       "    | ^"},
      {"control character in a key stays on one line", "\"a\\u001b\" = 1\n",
       "line 1, column 1: unknown key `\"a\\u001B\"`, expected one of `model`, `reasoning`, `bin`\n"
       "  1 | \"a\\u001b\" = 1\n"
       "    | ^"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Document doc(row.text);
    EXPECT_EQ(error_text(doc.top().check_keys(k_accepted)), row.error);
  }

  // A huge key is cut in the message and in the line shown.
  const std::string huge(100000, 'k');
  const Document long_key(huge + " = 1\n");
  // The first 300 characters are kept. The message adds the key's full size in bytes, but the
  // source line ends in a bare ellipsis, and its " = 1" is cut off as well.
  const std::string kept(300, 'k');
  EXPECT_EQ(error_text(long_key.top().check_keys(k_accepted)),
            "line 1, column 1: unknown key `" + kept +
                "\u2026 (100000 bytes)`, expected one of `model`, `reasoning`, `bin`\n"
                "  1 | " +
                kept +
                "\u2026\n"
                "    | ^");

  const Document nested("[harness.codex]\nmodel = \"m\"\n\n  modle = \"x\"\n");
  const auto codex = nested.field("harness").table()->find("codex")->table();
  ASSERT_TRUE(codex.has_value());
  EXPECT_EQ(error_text(codex->check_keys(k_accepted)),
            "line 4, column 3, in `harness.codex`: unknown key `modle`, expected one of `model`, "
            "`reasoning`, "
            "`bin`\n"
            "  4 |   modle = \"x\"\n"
            "    |   ^");
  // Only the table's own keys are checked: the unknown key further down does not disturb the check
  // of the top level.
  EXPECT_TRUE(nested.top().check_keys(std::array<std::string_view, 1>{"harness"}).has_value());
}

TEST(TomlDecode, RequiredKeysAndEntriesOfArraysOfTables) {
  const Document doc(
      "[[hooks]]\n"
      "command = \"a\"\n"
      "[[hooks]]\n"
      "matcher = \"Bash\"\n"
      "[variants]\n"
      "work = {}\n"
      "\"-bad\" = {}\n");
  const auto hooks = doc.field("hooks").array("an array of hook tables");
  ASSERT_TRUE(hooks.has_value());
  ASSERT_EQ(hooks->size(), 2u);
  const auto first = (*hooks)[0].table("a hook table");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first->require("command")->string(), "a");
  const auto second = (*hooks)[1].table("a hook table");
  EXPECT_EQ(error_text(second->require("command")),
            "line 3, column 1, in `hooks[1]`: missing key `command`\n"
            "  3 | [[hooks]]\n"
            "    | ^");
  // The top level has no line of its own to show.
  EXPECT_EQ(error_text(doc.top().require("extends")), "missing key `extends`");
  // A table opened by a header has its position at the header's opening bracket.
  EXPECT_EQ(error_text(doc.field("variants").array()),
            "line 5, column 1, in `variants`: expected an array, found a table\n"
            "  5 | [variants]\n"
            "    | ^");

  // Entries come in document order with their keys; a key problem points at
  // the key, a value problem at the value.
  const std::vector<TomlField> variants = doc.field("variants").table()->fields();
  ASSERT_EQ(variants.size(), 2u);
  EXPECT_EQ(variants[0].key(), "work");
  EXPECT_EQ(variants[1].key(), "-bad");
  // The path quotes by need and not by how the document spelled the key: a leading hyphen is
  // allowed in a bare key, so the quotes are gone.
  EXPECT_EQ(variants[1].path(), "variants.-bad");
  EXPECT_EQ(variants[1].key_error("invalid harness variant name `-bad`").text(),
            "line 7, column 1, in `variants.-bad`: invalid harness variant name `-bad`\n"
            "  7 | \"-bad\" = {}\n"
            "    | ^");
  // The value's opening brace follows the six characters of the quoted key and " = ", which puts
  // it at column 10.
  EXPECT_EQ(variants[1].error("not wanted").position, (TomlPosition{7, 10}));
}

TEST(TomlDecode, KeyTextQuotesWhatABareKeyCannotHold) {
  // Bare keys hold only ASCII letters, digits, hyphens and underscores. A dot would read as a step
  // into a table and an empty key would vanish, so both need quotes; inside them, quotes,
  // backslashes and tabs are escaped.
  EXPECT_EQ(toml_key_text("claude-code"), "claude-code");
  EXPECT_EQ(toml_key_text("a.b"), "\"a.b\"");
  EXPECT_EQ(toml_key_text(""), "\"\"");
  EXPECT_EQ(toml_key_text("say \"hi\"\\"), "\"say \\\"hi\\\"\\\\\"");
  EXPECT_EQ(toml_key_text("tab\there"), "\"tab\\there\"");
}

}  // namespace
}  // namespace tallyforge::support
