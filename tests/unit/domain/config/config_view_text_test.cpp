/*
 * Checks the plain-text rendering of a configuration view, in which each setting takes a `name:
 * value (source)` line. The tests build a view from named TOML layers, render it and compare
 * either the full text or selected lines. The last test ties the text and both JSON layouts to the
 * report printer, so that every output format comes from the same view.
 */
#include "core/domain/config/config_view_text.hpp"

#include <gtest/gtest.h>

#include "tests/unit/config_test_support.hpp"

namespace tallyforge::domain {
namespace {

// The name is what the rendered text shows in parentheses as the source.
ConfigLayer layer(std::string name, std::string_view toml_text) {
  return ConfigLayer{std::move(name), test_support::toml_config(toml_text)};
}

TEST(ConfigText, WithoutLayers) {
  // The lines after `config files` are sorted by name, unlike the JSON document. Three kinds of
  // absence differ: `unset` for a setting without a value, `none` for an empty table, and
  // `(default)` after a built-in value.
  EXPECT_EQ(render_config_text(build_config_view({})),
            "config files: none\n"
            "all: unset\n"
            "allowed_tools: unset\n"
            "bypass: false (default)\n"
            "denied_tools: unset\n"
            "env: none\n"
            "exclude: unset\n"
            "harness: none\n"
            "harnesses: unset\n"
            "history: false (default)\n"
            "history_dir: unset\n"
            "history_labels: none\n"
            "history_pointer_file: unset\n"
            "hooks: unset\n"
            "max_parallel: unset\n"
            "mode: unset\n"
            "model: unset\n"
            "models: unset\n"
            "output_format: unset\n"
            "reasoning: unset\n"
            "require_available: false (default)\n"
            "run_mode: fallback (default)\n"
            "schema_file: unset\n"
            "schema_max_retries: unset\n"
            "server_overloaded_max_retries: 2 (default)\n"
            "stream: false (default)\n"
            "system: unset\n"
            "timeout: unset\n");
}

TEST(ConfigText, SettingsMapsAndHarnessBlocks) {
  const ConfigView view = build_config_view(std::vector<ConfigLayer>{
      layer("/u.toml",
            "harnesses = [\"claude-code\", \"codex\"]\nexclude = []\n"
            "system = \"tab\\there\\u001b[0m cr\\r nl\\nnext\"\n"
            "env = { value = \"v\", source = \"s\" }\n"
            "[[hooks]]\ncommand = \"gate\"\nmatcher = \"Bash\"\n"
            "[harness.goose]\n"
            "[harness.codex]\n"),
      layer("environment", "model = \"m\"\n"),
  });
  const std::string text = render_config_text(view);
  // In the `system` line the tab, the escape character and the carriage return each become one
  // space, while the newline is kept. So `cr\r nl` ends up with two spaces: one from the carriage
  // return and one that was already there.
  for (const char* line : {
           "config files: /u.toml, environment\n",
           "harnesses: [\"claude-code\",\"codex\"] (/u.toml)\n",
           "exclude: [] (/u.toml)\n",
           "model: m (environment)\n",
           "system: tab here [0m cr  nl\nnext (/u.toml)\n",
           // An env table with exactly the variables "value" and "source" reads as one
           // setting: its value is the "value" entry, its source not a text.
           "env: {\"source\":\"/u.toml\",\"value\":\"v\"}\n",
           "hooks: [{\"command\":\"gate\",\"harnesses\":null,\"matcher\":\"Bash\","
           "\"plugin_name\":null,\"timeout\":null}] (/u.toml)\n",
           "harness.codex.analytics: false (default)\n"
           "harness.codex.app_server: shared (default)\n"
           "harness.codex.apps: false (default)\n"
           "harness.codex.args: unset\n",
           "harness.codex.model_catalog_refresh_seconds: 3600 (default)\n",
           "harness.goose.args: unset\n"
           "harness.goose.bin: unset\n"
           "harness.goose.denied_tools: unset\n"
           "harness.goose.env: none\n",
           "harness.goose.settings: unset\n"
           "harness.goose.variant: none\n",
       }) {
    // Lines are searched anywhere in the text, so their overall order is not checked here; entries
    // that span several lines do check that those lines are neighbours.
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
  }
  // Codex-only settings must not show up under another harness.
  EXPECT_EQ(text.find("harness.goose.plugins"), std::string::npos);
  // The schema version belongs to the JSON document and is left out of the text.
  EXPECT_EQ(text.find("schema_version"), std::string::npos);
}

TEST(ConfigText, PrinterFormsGiveTheDocumentOrTheTextView) {
  const ConfigView view =
      build_config_view(std::vector<ConfigLayer>{layer("/u.toml", "model = \"m\"\n")});
  const ReportForms forms = config_view_forms(view);
  // The serializer returns JSON without a final newline, so the printed form has one added.
  EXPECT_EQ(render_report(forms, EmitFormat::pretty_json),
            serialize_config_view(view, support::JsonLayout::pretty) + "\n");
  EXPECT_EQ(render_report(forms, EmitFormat::compact_json),
            serialize_config_view(view, support::JsonLayout::compact) + "\n");
  // The rendered text already ends in a newline, so here the two are equal with nothing added.
  EXPECT_EQ(render_report(forms, EmitFormat::text_explicit), render_config_text(view));
}

}  // namespace
}  // namespace tallyforge::domain
