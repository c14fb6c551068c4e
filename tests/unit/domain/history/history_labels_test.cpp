/*
 * Pins down the rules for history labels, from a single key and value up to whole sets.
 * `label_error` judges one pair; the parsers for command-style and comma-separated text report the
 * same messages, and `validate_labels` does so for a finished set. Merging and matching then work
 * on such sets, where a key has one value.
 */
#include "core/domain/history/history_labels.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallyforge::domain {
namespace {

// The key goes into the message unchanged, so an empty key shows as two adjacent backticks.
std::string key_message(const std::string& key) {
  return "invalid history label key `" + key +
         "`: expected 1-64 ASCII letters, digits, `.`, `_`, or `-`, beginning with a letter or "
         "digit";
}

TEST(LabelError, AcceptsKeysAndValuesOfTheRules) {
  // One letter and 63 dashes make exactly 64 characters, the upper limit; a dash is allowed
  // anywhere but in front.
  const std::string longest_key = "k" + std::string(63, '-');
  // Each round adds one character of two bytes, giving 256 characters in 512 bytes. A limit
  // counted in bytes would refuse it.
  const std::string two_byte_value = [] {
    std::string value;
    for (int i = 0; i < 256; ++i) value += "\xc3\xa9";
    return value;
  }();
  // A value may hold spaces, commas and equals signs. The last one holds U+00A0, which lies just
  // past the control range U+0080 to U+009F. Its literal is split because the `b` of `break` would
  // otherwise be read as part of the hex escape.
  const std::vector<std::pair<std::string, std::string>> pairs = {{"a", "1"},
                                                                  {"9", "x y"},
                                                                  {"team.x_y-z", "a=b"},
                                                                  {longest_key, "a,b"},
                                                                  {"k", std::string(256, 'v')},
                                                                  {"k", two_byte_value},
                                                                  {"k",
                                                                   "no\xc2\xa0"
                                                                   "break"}};
  for (const auto& [key, value] : pairs) {
    SCOPED_TRACE(key + "=" + value);
    EXPECT_EQ(label_error(key, value), std::nullopt);
  }
}

// The key is judged before the value: `a b` with an empty value breaks both rules, and the key
// message is the one returned.
TEST(LabelError, NamesTheFirstRuleBroken) {
  struct Case {
    std::string key;
    std::string value;
    std::string message;
  };
  // The lengths 65 and 257 are each one past the limit. Letters outside ASCII are refused in keys,
  // as `\xc3\xa4` shows. Control characters include DEL (`\x7f`) and U+0085, which takes two
  // bytes, so the check has to look at decoded characters.
  const std::vector<Case> cases = {
      {std::string(65, 'k'), "v", key_message(std::string(65, 'k'))},
      {"", "v", key_message("")},
      {".hidden", "v", key_message(".hidden")},
      {"-x", "v", key_message("-x")},
      {"_x", "v", key_message("_x")},
      {"a b", "", key_message("a b")},
      {"a/b", "v", key_message("a/b")},
      {"\xc3\xa4", "v", key_message("\xc3\xa4")},
      {"a:b", "v", key_message("a:b")},
      {"k", "", "invalid history label `k`: value must not be empty"},
      {"k", std::string(257, 'v'), "invalid history label `k`: value exceeds 256 characters"},
      {"k", "a\tb", "invalid history label `k`: value must not contain control characters"},
      {"k", "a\nb", "invalid history label `k`: value must not contain control characters"},
      {"k", "a\x7f", "invalid history label `k`: value must not contain control characters"},
      {"k", "\xc2\x85", "invalid history label `k`: value must not contain control characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(label_error(c.key, c.value), c.message);
  }
}

TEST(ParseLabel, SplitsAtTheFirstEquals) {
  // A key cannot contain an equals sign but a value can, so splitting at the first one is
  // unambiguous.
  EXPECT_EQ(parse_label("k=v=w"), (std::pair<std::string, std::string>{"k", "v=w"}));
  EXPECT_EQ(parse_label("k=").error(), "invalid history label `k`: value must not be empty");
  EXPECT_EQ(parse_label("=v").error(), key_message(""));
  // Without an equals sign there is no key to name, so the message quotes the whole text.
  EXPECT_EQ(parse_label("kv").error(), "invalid history label `kv`: expected KEY=VALUE");
}

TEST(ParseLabels, LaterPairWins) {
  // A repeated key is not an error; the last one given replaces the value before it.
  const std::vector<std::string> values = {"a=1", "a=2"};
  EXPECT_EQ(parse_labels(values), (HistoryLabels{{"a", "2"}}));
}

TEST(ParseConfigLabels, TrimsPiecesNotAroundTheEquals) {
  EXPECT_EQ(parse_config_labels(" team=core , tier=1"),
            (HistoryLabels{{"team", "core"}, {"tier", "1"}}));
  // Trimming works on the piece between commas, so the space before the equals sign stays in the
  // key as `team ` and the key rule refuses it.
  EXPECT_EQ(parse_config_labels(" team = core , tier=1").error(), key_message("team "));
  // A trailing or doubled comma leaves an empty piece, which is refused rather than skipped.
  EXPECT_EQ(parse_config_labels("team=core,").error(),
            "invalid history label ``: expected KEY=VALUE");
  EXPECT_EQ(parse_config_labels("a=1,,b=2").error(),
            "invalid history label ``: expected KEY=VALUE");
}

TEST(ValidateLabels, ReportsTheFirstFailingKeyInOrder) {
  // `b` is written first and has an empty value, but `a b` sorts before it, so the error follows
  // key order and not the order of writing.
  const HistoryLabels labels = {{"b", ""}, {"a b", "x"}, {"c", "ok"}};
  EXPECT_EQ(validate_labels(labels).error(), key_message("a b"));
  const HistoryLabels good = {{"team", "core"}};
  EXPECT_EQ(validate_labels(good), good);
}

TEST(MergeLabels, LaterKeysWinAndEarlierOnesStay) {
  // The second argument takes precedence: `b` changes from 2 to 3, while `a` and `c`, each found
  // on one side, are both kept.
  EXPECT_EQ(merge_labels({{"a", "1"}, {"b", "2"}}, {{"b", "3"}, {"c", "4"}}),
            (HistoryLabels{{"a", "1"}, {"b", "3"}, {"c", "4"}}));
}

TEST(LabelsMatch, EveryWantedPairMustBePresentExactly) {
  const HistoryLabels record = {{"a", "1"}, {"b", "2"}};
  // An empty filter matches every record, since no wanted pair can be missing. Extra labels on the
  // record do no harm, but values are compared without trimming, so `2 ` does not match `2`.
  EXPECT_TRUE(labels_match(record, {}));
  EXPECT_FALSE(labels_match({}, {{"a", "1"}}));
  EXPECT_TRUE(labels_match(record, {{"b", "2"}}));
  EXPECT_FALSE(labels_match(record, {{"b", "2 "}}));
}

}  // namespace
}  // namespace tallyforge::domain
