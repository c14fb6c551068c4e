/*
 * Pins the exact text exchanged with harness hooks: spy records, the hook command line and its
 * settings document, the Codex trust override, and the verdicts that deny or rewrite a tool call.
 * Expected strings are compared byte for byte because other programs parse them. JSON objects come
 * out compact with their keys sorted, whatever order the input had. Paths go through
 * embed_hook_path, which refuses those a shell or a space-splitting harness would misread, while
 * the Codex trust functions work on lists of project names whose order matters.
 */
#include "core/domain/mock/mock_hook_text.hpp"

#include <gtest/gtest.h>

#include "core/domain/hooks/hook_verdicts.hpp"
#include "core/support/toml/toml.hpp"

#include <nlohmann/json.hpp>

namespace tallyforge::domain::mock {
namespace {

TEST(MockHookText, SpyRecordsKeepTheEventAndNameTheAction) {
  DenyAction deny{"m"};
  // MockMatch keeps a pointer to the action, so the action needs a name and must outlive the call.
  MockAction action = deny;
  EXPECT_EQ(spy_record_line("crush", R"( {"b":1, "a":[true]} )", MockMatch{2, &action}),
            R"({"harness":"crush","event":{"a":[true],"b":1},"action":"deny","rule":2})");
  // Text that does not parse as JSON is still recorded, as one JSON string with its quotes
  // escaped. Without a match the action is `allow` and the rule is null rather than an index.
  EXPECT_EQ(spy_record_line("codex", "not \"json\"", std::nullopt),
            R"({"harness":"codex","event":"not \"json\"","action":"allow","rule":null})");
  // The event's numbers are recorded as the harness spelt them.
  EXPECT_EQ(
      spy_record_line("qwen", R"({"n":[123456789012345678901234567890, 1.50, 1E3, 7, -0, 1e-400]})",
                      std::nullopt),
      R"({"harness":"qwen","event":{"n":[123456789012345678901234567890,1.50,1E3,7,-0,1e-400]},)"
      R"("action":"allow","rule":null})");
}

TEST(MockHookText, CommandLineAndSettingsDocument) {
  EXPECT_EQ(mock_hook_command_line("/bin/tf", "codex", std::nullopt, std::nullopt),
            "/bin/tf mock codex");
  // An absent option leaves out its flag as well as its value, so the hook never sees a flag
  // without an argument.
  EXPECT_EQ(mock_hook_command_line("/bin/tf", "codex", std::nullopt, "/s.jsonl"),
            "/bin/tf mock codex --spy-file /s.jsonl");
  EXPECT_EQ(mock_hook_command_line("/bin/tf", "crush", "/r.json", "/s.jsonl"),
            "/bin/tf mock crush --rules /r.json --spy-file /s.jsonl");
  // The command is escaped as a JSON string, so quotes and backslashes in it survive the harness's
  // own parse.
  EXPECT_EQ(mock_settings_json("a \"b\" \\c"),
            R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"a \"b\" \\c","type":"command"}]}]}})");
}

// Read back as TOML, the override names exactly the given directories as
// trusted, whatever characters their names hold.
TEST(MockHookText, CodexTrustOverrideNamesEachProject) {
  // The path has to be a quoted key, since `/` is not allowed in a bare TOML key.
  EXPECT_EQ(codex_trust_override(std::vector<std::string>{"/w/p"}),
            R"(projects={"/w/p"={trust_level="trusted"}})");
  // The order is deliberately unsorted, and the last name mixes quotes, a backslash, a tab, the
  // DEL control character and a non-ASCII letter, so both order and escaping are tested by the
  // round trip.
  const std::vector<std::string> names = {"/w/sub", "/w", "/a \"q\" \\b\tc\x7f/é"};
  const std::optional<std::string> override_text = codex_trust_override(names);
  ASSERT_TRUE(override_text);
  const auto parsed = support::parse_toml(*override_text);
  ASSERT_TRUE(parsed) << parsed.error().text();
  const support::TomlTable& projects = parsed->find("projects")->as_table();
  std::vector<std::string> keys;
  for (const support::TomlEntry& entry : projects) {
    keys.push_back(entry.key);
    EXPECT_EQ(entry.value.as_table().find("trust_level")->as_string(), "trusted");
  }
  // Comparing the whole vector also rules out extra, missing or reordered projects.
  EXPECT_EQ(keys, names);
  // The byte 0xff is not valid UTF-8, which TOML text must be, so no override can be written for
  // this name.
  EXPECT_EQ(codex_trust_override(std::vector<std::string>{"/w/\xff"}), std::nullopt);
}

// Only an explicit "untrusted" of one of the names counts, the key taken as
// written; the first such name in the given order is the one reported.
TEST(MockHookText, CodexDistrustIsAnExplicitUntrustedEntryOfAName) {
  const std::vector<std::string> names = {"/w/p", "/w"};
  struct Case {
    const char* config;
    std::optional<std::string> distrusted;
  };
  // In the fourth case the config lists `/w` first, yet `/w/p` is reported because it comes first
  // in `names`. A trailing slash or a capital letter makes a different string, so neither matches.
  // Values of the wrong type count as no distrust instead of an error.
  const Case cases[] = {
      {"", std::nullopt},
      {"[projects.\"/w/p\"]\ntrust_level = \"untrusted\"\n", "/w/p"},
      {"projects = { \"/w\" = { trust_level = \"untrusted\" } }\n", "/w"},
      {"[projects.\"/w\"]\ntrust_level = \"untrusted\"\n[projects.\"/w/p\"]\ntrust_level = "
       "\"untrusted\"\n",
       "/w/p"},
      {"[projects.\"/w/p\"]\ntrust_level = \"trusted\"\n", std::nullopt},
      {"[projects.\"/w/p/\"]\ntrust_level = \"untrusted\"\n", std::nullopt},
      {"[projects.\"/w/p\"]\ntrust_level = \"Untrusted\"\n", std::nullopt},
      {"[projects.\"/w/p\"]\ntrust_level = 0\n", std::nullopt},
      {"projects = 1\n", std::nullopt},
      {"projects = { \"/w/p\" = \"untrusted\" }\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    const auto config = support::parse_toml(c.config);
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_EQ(codex_distrusted_project(*config, names), c.distrusted);
  }
}

TEST(MockHookText, EmbedsOnlyPathsNoShellInterprets) {
  EXPECT_EQ(embed_hook_path("/home/u/p-1/r_2.json").value(), "/home/u/p-1/r_2.json");
  // Letters outside ASCII are accepted too, and an accepted path comes back unchanged.
  EXPECT_EQ(embed_hook_path("/tmp/a+b,c=d:e@f%g/ré.json").value(), "/tmp/a+b,c=d:e@f%g/ré.json");
  struct Case {
    const char* path;
    const char* message;
  };
  // The whitespace test covers the no-break space as well, and that path is reported for its
  // whitespace although it also holds a `;`. For `$(x)` the message names `$`, the first of
  // several refused characters.
  const Case cases[] = {
      {"/tmp/a b/r.json",
       "cannot embed `/tmp/a b/r.json` into a hook command: it contains whitespace (hook commands "
       "are tokenized on spaces by some harnesses; use space-free paths)"},
      {"/tmp/a\u00a0b;c",
       "cannot embed `/tmp/a\u00a0b;c` into a hook command: it contains whitespace (hook commands "
       "are tokenized on spaces by some harnesses; use space-free paths)"},
      {"/tmp/p;touch",
       "cannot embed `/tmp/p;touch` into a hook command: it contains `;`, which a shell would "
       "interpret (use a path of letters, digits and / . _ - + , = : @ %)"},
      {"/tmp/a\\b",
       "cannot embed `/tmp/a\\b` into a hook command: it contains `\\`, which a shell "
       "would interpret (use a path of letters, digits and / . _ - + , = : @ %)"},
      {"/tmp/$(x)",
       "cannot embed `/tmp/$(x)` into a hook command: it contains `$`, which a shell "
       "would interpret (use a path of letters, digits and / . _ - + , = : @ %)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto embedded = embed_hook_path(c.path);
    ASSERT_FALSE(embedded.has_value());
    EXPECT_EQ(embedded.error().message(), c.message);
  }
  // These check only the error kind; the path is streamed so that a failure shows which one was
  // let through.
  for (const char* bad : {"/a`b", "/a&b", "/a|b", "/a'b", "/a\"b", "/a${IFS}b", "/a*b", "/a~b"}) {
    EXPECT_EQ(embed_hook_path(bad).error().kind(), CoreErrorKind::hook_command_unsafe) << bad;
  }
}

TEST(Verdicts, EveryDialect) {
  // The keys are given unsorted at both levels; the rewrite verdicts below show them sorted at
  // both.
  nlohmann::json input = nlohmann::json::parse(R"({"z":1,"a":{"y":2,"b":3}})");
  EXPECT_EQ(
      render_deny_verdict(find_harness("claude-code")->decision, "blocked by tallyforge gate"),
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
      R"("permissionDecisionReason":"blocked by tallyforge gate"}})");
  EXPECT_EQ(render_deny_verdict(find_harness("copilot")->decision, "q\"\\\né"),
            R"({"permissionDecision":"deny","permissionDecisionReason":"q\"\\\né"})");
  // Both spellings of the message key are sent, and an empty reason is still written out.
  EXPECT_EQ(render_deny_verdict(find_harness("cursor")->decision, ""),
            R"({"agentMessage":"","agent_message":"","permission":"deny"})");
  EXPECT_EQ(render_deny_verdict(find_harness("goose")->decision, "r"),
            R"({"decision":"block","reason":"r"})");
  EXPECT_EQ(render_rewrite_verdict(MockRewrite::claude_nested, input, "r"),
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow",)"
            R"("permissionDecisionReason":"r","updatedInput":{"a":{"b":3,"y":2},"z":1}}})");
  EXPECT_EQ(
      render_rewrite_verdict(MockRewrite::crush_flat, input, "r"),
      R"({"decision":"allow","reason":"r","updated_input":{"a":{"b":3,"y":2},"z":1},"version":1})");
  EXPECT_EQ(render_rewrite_verdict(MockRewrite::opencode_shim, input, ""),
            R"({"decision":"allow","reason":"","updated_input":{"a":{"b":3,"y":2},"z":1}})");
  // This dialect has no place for the reason, so the "r" passed in does not appear.
  EXPECT_EQ(render_rewrite_verdict(MockRewrite::cursor_permission, input, "r"),
            R"({"permission":"allow","updated_input":{"a":{"b":3,"y":2},"z":1}})");
  // A single-quoted shell string cannot contain a quote, so each one closes the string, adds an
  // escaped quote and opens it again. The exit part is added only for a code other than 0.
  EXPECT_EQ(stub_command("it's done", 3).dump(),
            R"({"command":"printf '%s\\n' 'it'\\''s done'; exit 3"})");
  // The empty quotes stay, so printf still receives an argument.
  EXPECT_EQ(stub_command("", 0)["command"], "printf '%s\\n' ''");
  EXPECT_EQ(stub_command("x", -1)["command"], "printf '%s\\n' 'x'; exit -1");
  // Only the inner text is escaped; the surrounding quotes are left to the caller, as
  // stub_command's output shows.
  EXPECT_EQ(shell_single_quote("''"), "'\\'''\\''");
  EXPECT_EQ(shell_single_quote("plain"), "plain");
}

}  // namespace
}  // namespace tallyforge::domain::mock
