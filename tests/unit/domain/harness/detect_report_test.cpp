/*
 * Checks how a detection report is rendered, how selectors become detection targets, and how
 * undeclared variants are refused. Hand-built reports go straight to the renderers, with no
 * detection step before them. Target tests run the real selection first and pass its result on,
 * and the variant test parses a small TOML text and compares the exact error.
 */
#include "core/domain/harness/detect_report.hpp"

#include <gtest/gtest.h>

#include "core/domain/harness/selection.hpp"
#include "tests/unit/config_test_support.hpp"

namespace tallyforge::domain {
namespace {

// Covers three shapes of entry: found with a version, found without one, and not found.
DetectReport sample_report() {
  return DetectReport{{
      {"codex", "codex", true, "/usr/bin/codex", "codex-cli 0.46.0"},
      {"codex:work", "/opt/w/codex", true, "/opt/w/codex", std::nullopt},
      {"goose", "goose", false, std::nullopt, std::nullopt},
  }};
}

TEST(DetectReport, JsonHasEveryKeyInOrderWithNulls) {
  auto rendered = render_report(detect_report_forms(sample_report()), EmitFormat::compact_json);
  ASSERT_TRUE(rendered);
  EXPECT_EQ(
      *rendered,
      R"({"schema_version":"0.12","detected":[)"
      R"({"id":"codex","bin":"codex","available":true,"path":"/usr/bin/codex","version":"codex-cli 0.46.0"},)"
      R"({"id":"codex:work","bin":"/opt/w/codex","available":true,"path":"/opt/w/codex","version":null},)"
      R"({"id":"goose","bin":"goose","available":false,"path":null,"version":null}]})"
      "\n");
}

TEST(DetectReport, TextViewHasOneLinePerEntry) {
  EXPECT_EQ(render_detect_text(sample_report()),
            "codex: available · /usr/bin/codex · version codex-cli 0.46.0\n"
            "codex:work: available · /opt/w/codex · version unknown\n"
            "goose: not installed (looked for `goose`)\n");
  // An empty report gives an empty string, with no header or placeholder line.
  EXPECT_EQ(render_detect_text({}), "");
}

TEST(DetectReport, TextViewBlanksControlCharactersJsonKeepsThem) {
  const DetectReport report{{{"codex", "co\tdex", true, "/p\x1b[31m", "v\r1\x07"},
                             {"goose", "goo\nse", false, std::nullopt, std::nullopt}}};
  // Escape, carriage return and bell in the path and version each become one space, so the version
  // ends as `v 1 ` with a trailing space.
  EXPECT_EQ(render_detect_text(report),
            "codex: available · /p [31m · version v 1 \n"
            "goose: not installed (looked for `goo\nse`)\n");
  auto json = render_report(detect_report_forms(report), EmitFormat::compact_json);
  ASSERT_TRUE(json);
  // JSON escapes the same characters, so parsing the document gives back the original values.
  EXPECT_NE(json->find(R"("path":"/p\u001b[31m","version":"v\r1\u0007")"), std::string::npos);
}

TEST(DetectReport, AnyUnavailable) {
  EXPECT_TRUE(any_unavailable(sample_report()));
  EXPECT_FALSE(any_unavailable({{{"codex", "codex", true, "/c", std::nullopt}}}));
  // With no entries, nothing counts as unavailable.
  EXPECT_FALSE(any_unavailable({}));
}

TEST(DetectTargets, LabelsFollowTheDeduplicatedSelectorsElseTheIds) {
  const std::vector<std::string> named = {"codex:work", "goose", "codex:work"};
  auto selection = resolve_harness_selection(false, named, {});
  ASSERT_TRUE(selection);
  // The repeated `codex:work` collapses to one selector, leaving two targets. The spec is the
  // plain harness, while the label keeps the variant.
  const std::vector<DetectTarget> targets = detect_targets(*selection, dedup_selectors(named));
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].spec->id, "codex");
  EXPECT_EQ(targets[0].selector, "codex:work");
  EXPECT_EQ(targets[1].selector, "goose");

  auto every = resolve_harness_selection(true, {}, std::vector<std::string>{"codex"});
  ASSERT_TRUE(every);
  // Selecting everything except codex leaves seven of the eight registered harnesses. Without
  // selectors the labels are the harness ids, and opencode moves up to index 1.
  const std::vector<DetectTarget> all = detect_targets(*every, {});
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[0].selector, "claude-code");
  EXPECT_EQ(all[1].selector, "opencode");
}

TEST(CheckDeclaredVariants, EveryVariantSelectorMustBeDeclared) {
  const FileConfig config =
      test_support::toml_config("[harness.codex.variant.work]\nmodel = \"m\"\n");
  const std::vector<std::string> declared = {"codex", "codex:work"};
  EXPECT_TRUE(check_declared_variants(config, declared, declared));

  struct Row {
    std::vector<std::string> harness;
    std::vector<std::string> exclude;
    std::string message;
  };
  // The first row has two undeclared variants and reports the earlier one. In the second the
  // chosen list is valid, so the error comes from the exclusions, and `goose:a:b` splits at its
  // first colon into variant `a:b`.
  const std::vector<Row> rows = {
      {{"codex", "codex:home", "goose:x"},
       {},
       "unknown harness variant `codex:home`; declare it under `[harness.codex.variant.home]`"},
      {{"codex:work"},
       {"goose:a:b"},
       "unknown harness variant `goose:a:b`; declare it under `[harness.goose.variant.a:b]`"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    auto checked = check_declared_variants(config, row.harness, row.exclude);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), CoreErrorKind::unknown_variant);
    EXPECT_EQ(checked.error().message(), row.message);
  }
}

}  // namespace
}  // namespace tallyforge::domain
