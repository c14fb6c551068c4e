/*
 * Checks the pieces that turn a hook into a plugin file: the name check, the JavaScript export
 * name, command splitting, and template filling for both script and manifest. The same name
 * appears in several forms, raw in a comment, as an identifier and as a JSON string, so most cases
 * use names that would break one of them.
 */
#include "core/domain/hooks/hook_plugin.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "core/domain/harness/harness_registry.hpp"

namespace tallyforge::domain {
namespace {

TEST(HookPlugin, RefusedNames) {
  // The view with an explicit length keeps the NUL inside the name; built from the pointer alone
  // it would end there and read as plain "a". The multi-byte rows are U+0085, U+2028 and U+2029,
  // which break lines in some readers.
  const std::string_view refused[] = {
      "../x",  "a/b",       "a\nb",          "",
      ".",     "..",        "a\\b",          std::string_view("a\0b", 3),
      "a\x7f", "a\xc2\x85", "a\xe2\x80\xa8", "a\xe2\x80\xa9",
      "\t"};
  for (std::string_view name : refused) {
    SCOPED_TRACE(name);
    auto checked = validate_hook_plugin_name(name);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(),
              "invalid hook plugin_name `" + std::string(name) +
                  "`: it must name one file (no `/`, `\\`, control characters, `.` or `..`)");
  }
}

TEST(HookPlugin, AcceptedNames) {
  // The last name ends in U+2027, directly before the refused U+2028, so a check on the first two
  // bytes alone would wrongly refuse it. Three dots are an ordinary file name.
  for (std::string_view name : {"a.b c", "tallyforge-mock", "...", "é", "x\xe2\x80\xa7"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(validate_hook_plugin_name(name));
  }
}

// Replacement works per character, not per byte: the two-byte é gives one underscore. Only the
// export name gains a leading underscore, when the sanitized text is empty or starts with a digit.
TEST(HookPlugin, ExportNames) {
  const struct {
    std::string_view name;
    std::string_view sanitized;
    std::string_view exported;
  } rows[] = {
      {"tallyforge", "tallyforge", "tallyforge"},
      {"tallyforge-mock", "tallyforge_mock", "tallyforge_mock"},
      {"2fast", "2fast", "_2fast"},
      {"a.b c", "a_b_c", "a_b_c"},
      {"é-x", "__x", "__x"},
      {"", "", "_"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sanitize_export_name(row.name), row.sanitized);
    EXPECT_EQ(plugin_export_name(row.name), row.exported);
  }
}

TEST(HookPlugin, SplitsTheCommandAtWhiteSpaceOnly) {
  EXPECT_EQ(split_command_words("  tallyforge\tgate  'a b'\n"),
            (std::vector<std::string>{"tallyforge", "gate", "'a", "b'"}));
  EXPECT_TRUE(split_command_words(" \t").empty());
}

TEST(HookPlugin, TemplateIsFilledInOnePass) {
  // Placeholders inside the command stay as they are because inserted text is not scanned again,
  // and the unknown {other} is left alone. The name 2"q becomes _2_q as an identifier and an
  // escaped string as JSON.
  EXPECT_EQ(render_js_plugin("// {name}\nconst {export} = {argv}; f({name_json}); {other}", "2\"q",
                             "run {name} {export}"),
            "// 2\"q\nconst _2_q = [\"run\",\"{name}\",\"{export}\"]; f(\"2\\\"q\"); {other}");
}

TEST(HookPlugin, OpencodePluginNamesTheHookOnlyAsJsonInCode) {
  const std::string text = render_js_plugin(find_harness("opencode")->hook_layout.template_text,
                                            "a.b c", "tallyforge gate opencode");
  // The name stands raw in a // comment, which JavaScript ends at a line feed, U+2028 or U+2029,
  // all refused by validate_hook_plugin_name.
  EXPECT_TRUE(text.starts_with("// a.b c OpenCode plugin — installed by tallyforge.\n"));
  EXPECT_NE(text.find("Bun.spawn([\"tallyforge\",\"gate\",\"opencode\"], {\n"), std::string::npos);
  EXPECT_NE(text.find("\n\nexport const a_b_c = async ({ directory }) => ({\n"), std::string::npos);
  EXPECT_NE(text.find("throw new Error(reason || \"Blocked by \" + \"a.b c\");\n"),
            std::string::npos);
  // The missing closing brace lets one search catch both {name} and {name_json} left unfilled.
  EXPECT_EQ(text.find('{' + std::string("name")), std::string::npos);
  // The head is eight comment lines, then an empty line.
  std::vector<std::string> head;
  std::istringstream lines(text.substr(0, text.find("\n\n")));
  for (std::string line; std::getline(lines, line);) head.push_back(line);
  EXPECT_EQ(head.size(), 8U);
  for (const std::string& line : head) EXPECT_TRUE(line.starts_with("// ")) << line;
}

TEST(HookPlugin, GooseManifest) {
  // The quote in the name must survive as data; comparing JSON values makes key order and spacing
  // irrelevant.
  EXPECT_EQ(render_plugin_manifest(find_harness("goose")->hook_layout.template_text, "a\"b"),
            nlohmann::json({{"name", "a\"b"},
                            {"version", "0.1.0"},
                            {"description", "Pre-tool hook installed by tallyforge."}}));
}

}  // namespace
}  // namespace tallyforge::domain
