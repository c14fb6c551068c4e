/*
 * Checks how harness selectors are parsed, read from JSON and resolved to registry records. A
 * selector is a harness id with an optional variant after a colon; parsing keeps the full text and
 * points at the shared record of the base id. Resolution takes the `all` flag, the named selectors
 * and the exclusions, and yields either an ordered list of records or one message. Both outcomes
 * are driven by tables, with one row for each rule.
 */
#include "core/domain/harness/selection.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tallyforge::domain {
namespace {

using Texts = std::vector<std::string>;

// Registry order, which the error messages repeat word for word and which `all` follows, so adding
// or moving a harness changes this text and the tables below.
const std::string k_id_list = "claude-code, codex, opencode, goose, qwen, crush, copilot, cursor";

TEST(HarnessSelector, Grammar) {
  // A variant is one letter or digit followed by up to 63 more characters, so 64 is the longest
  // accepted and 65 the shortest refused for length.
  const std::string name64(64, 'a');
  const std::string name65(65, 'a');
  struct Row {
    std::string text;
    bool valid;
  };
  const std::vector<Row> rows = {
      {"codex", true},          {"claude-code", true},      {"codex:w", true},
      {"codex:Work_2-b", true}, {"codex:9", true},          {"cursor:" + name64, true},
      {"codex:", false},        {"codex:" + name65, false}, {"codex:-work", false},
      {"codex:_work", false},   {"codex:wo.rk", false},     {"codex:a:b", false},
      {"Codex", false},         {"claude", false},          {" codex", false},
      {"codex ", false},        {":work", false},           {"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_harness_selector(row.text).has_value(), row.valid);
  }
}

TEST(HarnessSelector, KeepsItsTextAndNamesItsRecord) {
  const auto plain = parse_harness_selector("codex");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->text(), "codex");
  EXPECT_EQ(plain->base_id(), "codex");
  EXPECT_EQ(plain->variant(), std::nullopt);
  // Addresses are compared, not contents: a selector must lead to the registry's own record and
  // not to a copy.
  EXPECT_EQ(&spec_of_selector(*plain), find_harness("codex"));

  const auto variant = parse_harness_selector("claude-code:Work");
  ASSERT_TRUE(variant);
  EXPECT_EQ(variant->text(), "claude-code:Work");
  EXPECT_EQ(variant->base_id(), "claude-code");
  EXPECT_EQ(variant->variant(), "Work");
  EXPECT_EQ(&variant->spec(), find_harness("claude-code"));
  // The variant is part of equality, although both selectors share one base record.
  EXPECT_NE(*plain, *parse_harness_selector("codex:work"));
}

TEST(HarnessSelector, StoredSelectorMessages) {
  EXPECT_EQ(harness_ids(), k_id_list);
  // The same message serves for a bad selector wherever it is stored, so it has to state the whole
  // grammar without quoting the bad value.
  const std::string spec_error = "expected a harness id, optionally qualified by `:<variant>` (`" +
                                 k_id_list + "`; variant [A-Za-z0-9][A-Za-z0-9_-]{0,63})";
  EXPECT_EQ(harness_spec_error_message(), spec_error);

  EXPECT_EQ(deserialize_harness_selector(nlohmann::json("codex:w"))->text(), "codex:w");
  EXPECT_EQ(deserialize_harness_selector(nlohmann::json("codex:")).error(), spec_error);
  // A value that isn't a string fails on its JSON type before the grammar is looked at, hence the
  // different message.
  EXPECT_EQ(deserialize_harness_selector(nlohmann::json(5)).error(),
            "invalid type: number, expected a string");
  EXPECT_EQ(deserialize_harness_selector(nlohmann::json(nullptr)).error(),
            "invalid type: null, expected a string");

  // Null is a valid way to say "no selector" here, where the plain reader above refuses it. The
  // outer result is then a success that holds an empty optional, which is why the next line
  // unwraps twice.
  EXPECT_EQ(deserialize_optional_harness_selector(nlohmann::json(nullptr)).value(), std::nullopt);
  EXPECT_EQ(deserialize_optional_harness_selector(nlohmann::json("qwen")).value()->text(), "qwen");
  EXPECT_EQ(deserialize_optional_harness_selector(nlohmann::json("Qwen")).error(), spec_error);
}

TEST(HarnessSelection, DedupKeepsFirstOccurrences) {
  // Repeats are judged on the full text, so `codex:w` stays beside `codex`, and the survivors keep
  // the order in which they first appeared.
  EXPECT_EQ(dedup_selectors(Texts{"opencode", "codex", "opencode", "codex:w", "codex"}),
            (Texts{"opencode", "codex", "codex:w"}));
  EXPECT_EQ(dedup_selectors(Texts{}), Texts{});
}

TEST(HarnessSelection, Resolves) {
  struct Row {
    std::string_view name;
    bool all;
    Texts selectors;
    Texts exclusions;
    Texts ids;
  };
  // With `all` set the result follows the registry and the named selectors add nothing; without it
  // the given order holds and exclusions have no effect. An exclusion removes a harness only when
  // it is the bare id, so `qwen:work` passes the check yet leaves qwen in.
  const std::vector<Row> rows = {
      {"all in registry order",
       true,
       {},
       {},
       {"claude-code", "codex", "opencode", "goose", "qwen", "crush", "copilot", "cursor"}},
      {"all without qwen",
       true,
       {},
       {"qwen"},
       {"claude-code", "codex", "opencode", "goose", "crush", "copilot", "cursor"}},
      {"an exclusion with a variant removes nothing",
       true,
       {},
       {"qwen:work"},
       {"claude-code", "codex", "opencode", "goose", "qwen", "crush", "copilot", "cursor"}},
      {"all ignores the named selectors",
       true,
       {"cursor"},
       {"codex"},
       {"claude-code", "opencode", "goose", "qwen", "crush", "copilot", "cursor"}},
      {"given order wins, repeats removed",
       false,
       {"opencode", "codex", "opencode"},
       {},
       {"opencode", "codex"}},
      {"two variants of one harness", false, {"codex", "codex:work"}, {}, {"codex", "codex"}},
      {"exclusions need all", false, {"qwen", "codex"}, {"qwen"}, {"qwen", "codex"}},
      {"undeclared variant spelling is not checked here", false, {"goose:-x"}, {}, {"goose"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Result<HarnessSelection> selection =
        resolve_harness_selection(row.all, row.selectors, row.exclusions);
    ASSERT_TRUE(selection) << selection.error().message();
    // Records carry only the base id, so `codex` and `codex:work` remain two entries that both
    // read `codex`.
    Texts ids;
    for (const HarnessSpec* spec : *selection) ids.emplace_back(spec->id);
    EXPECT_EQ(ids, row.ids);
  }
}

TEST(HarnessSelection, Refusals) {
  const std::string none_selected =
      "no harness selected: pass --all or --harness <id>, or set `all`/`harnesses` in "
      "tallyforge.toml (see `tallyforge list`)";
  struct Row {
    std::string_view name;
    bool all;
    Texts selectors;
    Texts exclusions;
    std::string message;
  };
  // Names are checked even when the result wouldn't use them: `Codex` fails with `all` set, and
  // `nope` fails with `all` unset. Selectors come first, so the row with both wrong reports
  // `Codex`. The check for an empty result comes after that, and excluding all eight ids ends in
  // the same message as naming nothing.
  const std::vector<Row> rows = {
      {"unknown selector keeps its variant part",
       false,
       {"codex", "claud:work"},
       {},
       "unknown harness id `claud:work`. valid ids: " + k_id_list},
      {"selectors are checked before exclusions",
       true,
       {"Codex"},
       {"nope"},
       "unknown harness id `Codex`. valid ids: " + k_id_list},
      {"an unknown exclusion fails even when unused",
       false,
       {"codex"},
       {"nope"},
       "unknown harness id `nope`. valid ids: " + k_id_list},
      {"nothing named", false, {}, {}, none_selected},
      {"exclusions alone", false, {}, {"codex"}, none_selected},
      {"everything excluded",
       true,
       {},
       {"claude-code", "codex", "opencode", "goose", "qwen", "crush", "copilot", "cursor"},
       none_selected},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Result<HarnessSelection> selection =
        resolve_harness_selection(row.all, row.selectors, row.exclusions);
    ASSERT_FALSE(selection);
    EXPECT_EQ(selection.error().message(), row.message);
  }
}

}  // namespace
}  // namespace tallyforge::domain
