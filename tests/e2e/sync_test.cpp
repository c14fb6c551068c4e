// `sync` as a user runs it in a fresh project: the harness files it writes,
// the second run that finds nothing to do, --check, and the errors that stop
// it before anything is touched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/support/fs.hpp"
#include "tests/e2e/sandbox.hpp"

namespace tallyforge::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_project_config =
    "allowed_tools = [\"Bash(git status:*)\", \"Read\"]\n"
    "denied_tools = [\"Bash(rm:*)\"]\n"
    "[harness.opencode.settings]\n"
    "theme = \"dark\"\n";

std::string read_synced(const fs::path& path) {
  auto text = support::read_file(path.string());
  return text ? *text : "<missing>";
}

// Every entry under `root` with its content (directories as "<dir>").
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).string();
    if (entry.is_symlink()) {
      entries[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else {
      entries[name] = entry.is_directory() ? "<dir>" : read_synced(entry.path());
    }
  }
  return entries;
}

// The warning for Codex rules written into `project`, which the Codex
// configuration under the sandbox's HOME does not trust.
std::string codex_untrusted(const fs::path& project) {
  const std::string config = (project.parent_path() / ".codex/config.toml").string();
  return "tallyforge: warning: harness `codex` applies the rules sync wrote to `" +
         project.string() + "/.codex/rules/tallyforge.rules` only in a project it trusts, and `" +
         config +
         "` does not trust this one, so Codex runs the commands they forbid: trust the project "
         "there with `[projects.\"" +
         project.string() + "\"] trust_level = \"trusted\"`\n";
}

class SyncTest : public ::testing::Test {
 protected:
  SyncTest() { m_sandbox.write_file(m_sandbox.work() / "tallyforge.toml", k_project_config); }

  ProcessResult sync(std::vector<std::string> args) const {
    args.insert(args.begin(), "sync");
    return m_sandbox.run({.args = std::move(args)});
  }

  fs::path work() const { return m_sandbox.work(); }

  Sandbox m_sandbox;
};

TEST_F(SyncTest, WritesEveryHarnessFileThenFindsNothingToDo) {
  const ProcessResult first = sync({});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string w = work().string();
  EXPECT_EQ(
      first.out,
      "claude-code:\n  " + w +
          "/.claude/settings.json: created\n"
          "codex:\n  " +
          w +
          "/.codex/rules/tallyforge.rules: created\n"
          "  unmapped rule (allowed_tools) Read: not a `Bash(...)` rule: Codex execpolicy rules "
          "govern only shell commands\n"
          "opencode:\n  " +
          w +
          "/opencode.json: created\n"
          "  unmapped (no mapping for this harness): allowed_tools, denied_tools\n"
          "goose:\n  settings: nothing to sync for this harness\n"
          "  unmapped (no mapping for this harness): allowed_tools, denied_tools\n"
          "qwen:\n  " +
          w +
          "/.qwen/settings.json: created\n"
          "crush:\n  " +
          w +
          "/crush.json: created\n"
          "copilot:\n  settings: nothing to sync for this harness\n"
          "  unmapped (no mapping for this harness): allowed_tools, denied_tools\n"
          "cursor:\n  " +
          w + "/.cursor/cli.json: created\n");
  EXPECT_EQ(
      first.err,
      "tallyforge: warning: `allowed_tools` rule `Read` has no mapping for harness `codex` "
      "and was NOT applied to it: not a `Bash(...)` rule: Codex execpolicy rules govern "
      "only shell commands\n" +
          codex_untrusted(work()) +
          "tallyforge: warning: `allowed_tools` has no mapping for harness `opencode` and was "
          "NOT applied to it\n"
          "tallyforge: warning: `denied_tools` has no mapping for harness `opencode` and was "
          "NOT applied to it\n"
          "tallyforge: warning: `allowed_tools` has no mapping for harness `goose` and was NOT "
          "applied to it\n"
          "tallyforge: warning: `denied_tools` has no mapping for harness `goose` and was NOT "
          "applied to it\n"
          "tallyforge: warning: `allowed_tools` has no mapping for harness `copilot` and was "
          "NOT applied to it\n"
          "tallyforge: warning: `denied_tools` has no mapping for harness `copilot` and was "
          "NOT applied to it\n");

  const std::string claude_like =
      "{\n  \"permissions\": {\n    \"allow\": [\n      \"Bash(git status:*)\",\n      \"Read\"\n"
      "    ],\n    \"deny\": [\n      \"Bash(rm:*)\"\n    ]\n  }\n}\n";
  const std::map<std::string, std::string> expected = {
      {".claude", "<dir>"},
      {".claude/settings.json", claude_like},
      {".codex", "<dir>"},
      {".codex/rules", "<dir>"},
      {".codex/rules/tallyforge.rules",
       "# Generated by `tallyforge sync` from the unified `allowed_tools` / `denied_tools`.\n"
       "# Do not edit: every sync that changes it rewrites this file whole.\n"
       "\n# allowed_tools: Bash(git status:*)\n"
       "prefix_rule(pattern=[\"git\", \"status\"], decision=\"allow\")\n"
       "\n# denied_tools: Bash(rm:*)\n"
       "prefix_rule(pattern=[\"rm\"], decision=\"forbidden\")\n"},
      {".cursor", "<dir>"},
      {".cursor/cli.json", claude_like},
      {".qwen", "<dir>"},
      {".qwen/settings.json", claude_like},
      {"crush.json",
       "{\n  \"options\": {\n    \"disabled_tools\": [\n      \"Bash(rm:*)\"\n    ]\n  },\n"
       "  \"permissions\": {\n    \"allowed_tools\": [\n      \"Bash(git status:*)\",\n"
       "      \"Read\"\n    ]\n  }\n}\n"},
      {"opencode.json", "{\n  \"theme\": \"dark\"\n}\n"},
      {"tallyforge.toml", k_project_config},
  };
  EXPECT_EQ(tree(work()), expected);

  const auto written_at = fs::last_write_time(work() / ".claude/settings.json");
  const ProcessResult second = sync({"--format", "json", "--compact"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  const auto report = nlohmann::json::parse(second.out);
  EXPECT_EQ(report["schema_version"], "0.12");
  EXPECT_EQ(report["config_files"], nlohmann::json({w + "/tallyforge.toml"}));
  for (const auto& result : report["results"]) {
    SCOPED_TRACE(result.dump());
    EXPECT_TRUE(result["status"] == "unchanged" || result["status"] == "skipped");
  }
  EXPECT_EQ(fs::last_write_time(work() / ".claude/settings.json"), written_at);
  EXPECT_EQ(tree(work()), expected);

  const ProcessResult check = sync({"--check", "--harness", "claude-code,crush"});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_EQ(check.out, "claude-code:\n  " + w +
                           "/.claude/settings.json: would be unchanged\n"
                           "crush:\n  " +
                           w +
                           "/crush.json: would be unchanged\n"
                           "check: in sync\n");
  EXPECT_EQ(check.err, "");
}

TEST_F(SyncTest, CheckReportsDriftWritesNothingAndExitsOne) {
  m_sandbox.write_file(work() / ".claude/settings.json", R"({"permissions":{"allow":["Mine"]}})");
  const auto before = tree(work());
  const ProcessResult check = sync({"--check", "--exact", "--harness", "claude-code"});
  EXPECT_EQ(check.exit_code, 1);
  const std::string w = work().string();
  EXPECT_EQ(check.out, "claude-code:\n  " + w +
                           "/.claude/settings.json: would be updated\n"
                           "  would be added (allowed_tools): Bash(git status:*)\n"
                           "  would be added (allowed_tools): Read\n"
                           "  would be added (denied_tools): Bash(rm:*)\n"
                           "  would be removed (allowed_tools): Mine\n"
                           "check: out of sync (run `tallyforge sync`)\n");
  EXPECT_EQ(check.err, "tallyforge: harness configs are out of sync (run `tallyforge sync`)\n");
  EXPECT_EQ(tree(work()), before);

  const ProcessResult json_check = sync({"--check", "--harness", "qwen", "--format", "json"});
  EXPECT_EQ(json_check.exit_code, 1);
  EXPECT_EQ(nlohmann::json::parse(json_check.out)["check"], true);
  EXPECT_EQ(tree(work()), before);

  // Without --exact the user's entry stays and nothing is reported about it.
  ASSERT_EQ(sync({"--harness", "claude-code"}).exit_code, 0);
  EXPECT_EQ(
      nlohmann::json::parse(read_synced(work() / ".claude/settings.json"))["permissions"]["allow"],
      nlohmann::json({"Mine", "Bash(git status:*)", "Read"}));
  const ProcessResult exact = sync({"--exact", "--harness", "claude-code"});
  EXPECT_EQ(exact.out, "claude-code:\n  " + w +
                           "/.claude/settings.json: updated\n"
                           "  removed (allowed_tools): Mine\n");
  EXPECT_EQ(
      nlohmann::json::parse(read_synced(work() / ".claude/settings.json"))["permissions"]["allow"],
      nlohmann::json({"Bash(git status:*)", "Read"}));
}

TEST_F(SyncTest, ErrorsStopTheRunBeforeAnyFileIsTouched) {
  m_sandbox.write_file(work() / "tallyforge.toml",
                       std::string(k_project_config) +
                           "[harness.claude-code.variant.a]\nallowed_tools = [\"A\"]\n"
                           "[harness.claude-code.variant.b]\nallowed_tools = [\"B\"]\n"
                           "[harness.claude-code.variant.c]\nallowed_tools = [\"A\"]\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--harness", "foo"},
       "tallyforge: unknown harness id `foo`. valid ids: claude-code, codex, opencode, goose, "
       "qwen, crush, copilot, cursor\n"},
      {{"--harness", "qwen,claude-code:nope"},
       "tallyforge: unknown harness variant `claude-code:nope`; declare it under "
       "`[harness.claude-code.variant.nope]`\n"},
      {{"--harness", "claude-code:a,qwen,claude-code:b"},
       "tallyforge: harness selections `claude-code:a` and `claude-code:b` resolve to "
       "conflicting sync settings for the shared `claude-code` config file\n"},
      {{"--global"},
       "tallyforge: `tallyforge sync --global` installs hooks only, but permission rules or "
       "`settings` are configured for `claude-code` — those are project-scoped (sync them without "
       "--global, or remove them)\n"},
  };
  const auto before = tree(work());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ProcessResult failed = sync(c.args);
    EXPECT_EQ(failed.exit_code, 2);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, c.err);
    EXPECT_EQ(tree(work()), before);
  }

  // Equal renderings of two variants share the file: the second finds it done.
  const ProcessResult agreed = sync({"--harness", "claude-code:a,claude-code:c"});
  ASSERT_EQ(agreed.exit_code, 0) << agreed.err;
  const std::string w = work().string();
  EXPECT_EQ(agreed.out, "claude-code:\n  " + w +
                            "/.claude/settings.json: created\n"
                            "claude-code:\n  " +
                            w + "/.claude/settings.json: unchanged\n");

  // --global with the lists only warns for a harness that cannot take them.
  const ProcessResult goose = sync({"--global", "--harness", "goose"});
  EXPECT_EQ(goose.exit_code, 0) << goose.err;
  EXPECT_EQ(goose.out,
            "goose:\n  settings: nothing to sync for this harness\n"
            "  unmapped (no mapping for this harness): allowed_tools, denied_tools\n");
}

TEST_F(SyncTest, UnparsableFilesAreRefusedAndLeftAsTheyAre) {
  using namespace std::string_literals;
  const std::string w = work().string();
  struct Case {
    std::string text;
    const char* reason;
  };
  const Case cases[] = {
      {"", "not valid JSON (EOF while parsing a value at line 1 column 0)"},
      {"{\"a\": 1,}", "not valid JSON (trailing comma at line 1 column 9)"},
      {"[\"Read\"]", "its top-level JSON value is not an object"},
      // What follows a NUL byte is part of the file, never cut off.
      {"{\"model\": \"x\"}\0{\"env\": {\"API_KEY\": \"sk-keep-me\"}}\n"s,
       "not valid JSON (trailing characters at line 1 column 15)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    m_sandbox.write_file(work() / ".qwen/settings.json", c.text);
    const std::string refusal =
        "tallyforge: cannot sync into `" + w + "/.qwen/settings.json`: " + c.reason +
        "; fix or remove it and re-run (tallyforge only rewrites files it can parse, so it never "
        "destroys content it does not understand)\n";
    const ProcessResult checked = sync({"--check", "--harness", "qwen"});
    EXPECT_EQ(checked.exit_code, 2);
    EXPECT_EQ(checked.err, refusal);
    const ProcessResult failed = sync({"--harness", "claude-code,qwen,crush"});
    EXPECT_EQ(failed.exit_code, 2);
    EXPECT_EQ(failed.err, refusal);
    EXPECT_EQ(read_synced(work() / ".qwen/settings.json"), c.text);
    // The harness before it is done; the one after it is not started.
    EXPECT_TRUE(fs::exists(work() / ".claude/settings.json"));
    EXPECT_FALSE(fs::exists(work() / "crush.json"));
  }
}

// A settings file past the input cap (sparse here, so nothing is written)
// is refused by name before a byte of it is read, and left as it is.
TEST_F(SyncTest, ASettingsFileLargerThanTheInputCapIsRefusedAndLeftAsItIs) {
  const fs::path settings = work() / ".qwen/settings.json";
  m_sandbox.write_file(settings, "{}");
  fs::resize_file(settings, support::k_input_file_limit + 1);
  const ProcessResult failed = sync({"--harness", "qwen"});
  EXPECT_EQ(failed.exit_code, 2);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "tallyforge: could not read harness config `" + settings.string() +
                            "`: larger than 64 MiB\n");
  EXPECT_EQ(fs::file_size(settings), support::k_input_file_limit + 1);
  std::ifstream head(settings, std::ios::binary);
  char start[2] = {};
  head.read(start, 2);
  EXPECT_EQ(std::string(start, 2), "{}");
}

TEST_F(SyncTest, APlantedTemporaryLinkIsNeitherFollowedNorRemoved) {
  const fs::path victim = m_sandbox.write_file(m_sandbox.home() / "bashrc", "precious\n");
  fs::create_directories(work() / ".claude");
  fs::create_symlink(victim, work() / ".claude/settings.tallyforge.tmp");
  const ProcessResult synced = sync({"--harness", "claude-code"});
  ASSERT_EQ(synced.exit_code, 0) << synced.err;
  EXPECT_EQ(read_synced(victim), "precious\n");
  EXPECT_TRUE(fs::is_symlink(work() / ".claude/settings.tallyforge.tmp"));
  EXPECT_NE(read_synced(work() / ".claude/settings.json").find("Bash(rm:*)"), std::string::npos);
}

TEST_F(SyncTest, CodexRulesFileFollowsTheConfiguredRules) {
  const std::string w = work().string();
  m_sandbox.write_file(work() / "tallyforge.toml", "");
  const ProcessResult nothing = sync({"--harness", "codex"});
  EXPECT_EQ(nothing.out, "codex:\n  settings: nothing to sync for this harness\n");
  EXPECT_FALSE(fs::exists(work() / ".codex"));

  m_sandbox.write_file(work() / "tallyforge.toml", "allowed_tools = [\"Bash(ls:*)\"]\n");
  EXPECT_EQ(sync({"--harness", "codex"}).out,
            "codex:\n  " + w + "/.codex/rules/tallyforge.rules: created\n");

  m_sandbox.write_file(work() / "tallyforge.toml", "");
  const ProcessResult emptied = sync({"--harness", "codex", "--exact"});
  EXPECT_EQ(emptied.out, "codex:\n  " + w +
                             "/.codex/rules/tallyforge.rules: updated\n"
                             "  removed (allowed_tools): prefix_rule(pattern=[\"ls\"], "
                             "decision=\"allow\")\n");
  EXPECT_EQ(read_synced(work() / ".codex/rules/tallyforge.rules").size(), 152u);
}

// Codex loads a project's rules only where its config.toml trusts the
// project (under its own directory or the git root holding it), so sync
// warns until it does; an entry that says anything but "trusted" is no
// trust, and the Codex home is the one the selection launches with.
TEST_F(SyncTest, CodexRulesWarnUntilCodexTrustsTheProject) {
  m_sandbox.write_file(work() / "tallyforge.toml", "denied_tools = [\"Bash(echo:*)\"]\n");
  const fs::path config = m_sandbox.home() / ".codex/config.toml";
  const std::string entry = "[projects.\"" + work().string() + "\"]\ntrust_level = ";
  const struct {
    const char* name;
    std::optional<std::string> config;
    bool warns;
  } rows[] = {
      {"no Codex configuration", std::nullopt, true},
      {"no entry for the project", "model = \"m\"\n", true},
      {"marked untrusted", entry + "\"untrusted\"\n", true},
      {"trusted", entry + "\"trusted\"\n", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ignored;
    fs::remove(config, ignored);
    if (row.config) m_sandbox.write_file(config, *row.config);
    const ProcessResult synced = sync({"--harness", "codex"});
    EXPECT_EQ(synced.exit_code, 0) << synced.err;
    EXPECT_EQ(synced.err, row.warns ? codex_untrusted(work()) : "");
  }

  // Trusted in another Codex home, the one the configuration launches
  // Codex with.
  fs::remove(config);
  const fs::path other = m_sandbox.home() / "other-codex";
  m_sandbox.write_file(other / "config.toml", entry + "\"trusted\"\n");
  m_sandbox.write_file(work() / "tallyforge.toml",
                       "denied_tools = [\"Bash(echo:*)\"]\n[harness.codex.env]\nCODEX_HOME = \"" +
                           other.string() + "\"\n");
  const ProcessResult elsewhere = sync({"--harness", "codex"});
  EXPECT_EQ(elsewhere.exit_code, 0) << elsewhere.err;
  EXPECT_EQ(elsewhere.err, "");
}

mode_t permission_bits(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST_F(SyncTest, KeepsTheModeLinksAndNumbersOfTheFilesItRewrites) {
  const fs::path claude = m_sandbox.write_file(
      work() / ".claude/settings.json",
      R"({"apiKey": "sk-secret", "big": 123456789012345678901234567890, "ratio": 1.50,)"
      R"( "tiny": 2.4703282292062327e-324, "zero": -0})");
  ASSERT_EQ(::chmod(claude.c_str(), 0600), 0);
  const fs::path shared = m_sandbox.write_file(m_sandbox.home() / "shared/qwen.json", "{}");
  fs::create_directories(work() / ".qwen");
  fs::create_symlink(shared, work() / ".qwen/settings.json");

  const ProcessResult synced = sync({"--harness", "claude-code,qwen"});
  ASSERT_EQ(synced.exit_code, 0) << synced.err;
  EXPECT_EQ(permission_bits(claude), 0600U);
  const std::string text = read_synced(claude);
  EXPECT_NE(text.find("\"big\": 123456789012345678901234567890,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"ratio\": 1.50,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"tiny\": 2.4703282292062327e-324,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"zero\": -0\n"), std::string::npos) << text;
  EXPECT_TRUE(fs::is_symlink(work() / ".qwen/settings.json"));
  EXPECT_NE(read_synced(shared).find("Bash(rm:*)"), std::string::npos);
}

TEST_F(SyncTest, WarnsWhereAHarnessWillNotFireTheHooksItGot) {
  m_sandbox.write_file(work() / "tallyforge.toml",
                       "[[hooks]]\ncommand = \"tallyforge gate {harness}\"\n");
  const std::string codex =
      "tallyforge: warning: harness `codex` runs the hooks sync installed only when its "
      "hook-trust check is bypassed: give it `--dangerously-bypass-hook-trust` (`args = "
      "[\"--dangerously-bypass-hook-trust\"]` under `[harness.codex]`, or after `--` on "
      "`tallyforge run`), which lifts the check for every Codex hook of the run\n";
  const std::string copilot =
      "tallyforge: warning: harness `copilot` runs the hooks sync installed only with folder "
      "trust, which tallyforge's launch does not grant: set `COPILOT_ALLOW_ALL=true` in its "
      "environment (`env = { COPILOT_ALLOW_ALL = \"true\" }` under `[harness.copilot]`, or "
      "`--env COPILOT_ALLOW_ALL=true` on `tallyforge run`)\n";

  const ProcessResult json_run =
      sync({"--harness", "claude-code,codex,copilot", "--format", "json", "--compact"});
  ASSERT_EQ(json_run.exit_code, 0) << json_run.err;
  EXPECT_EQ(json_run.err, codex + copilot);
  const auto report = nlohmann::json::parse(json_run.out);
  EXPECT_EQ(report["results"][1]["hooks"][0]["status"], "created");

  // A check of the synced project is in sync and still says it.
  const ProcessResult check = sync({"--check", "--harness", "codex,copilot"});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_TRUE(check.out.ends_with("check: in sync\n")) << check.out;
  EXPECT_EQ(check.err, codex + copilot);

  // Codex skips user-wide hooks too; Copilot fires those.
  const ProcessResult global = sync({"--global", "--harness", "codex,copilot"});
  EXPECT_EQ(global.exit_code, 0) << global.err;
  EXPECT_EQ(global.err, codex);

  // A harness that fires its hooks gets no warning, and nor does one
  // without hooks.
  m_sandbox.write_file(work() / "tallyforge.toml",
                       "[[hooks]]\ncommand = \"tallyforge gate\"\nharnesses = [\"qwen\"]\n");
  const ProcessResult quiet = sync({"--harness", "qwen,codex,copilot"});
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
}

TEST_F(SyncTest, WarningsShowConfiguredRulesThroughTheTerminalFilter) {
  m_sandbox.write_file(work() / "tallyforge.toml",
                       "allowed_tools = [\"Read\\u001b[2J\\u0007x\"]\n");
  const ProcessResult checked = sync({"--harness", "codex"});
  EXPECT_EQ(checked.err,
            "tallyforge: warning: `allowed_tools` rule `Read [2J x` has no mapping for harness "
            "`codex` and was NOT applied to it: not a `Bash(...)` rule: Codex execpolicy rules "
            "govern only shell commands\n");
}

TEST_F(SyncTest, GlobalRefusesAHomeThatIsNotAnAbsolutePath) {
  const fs::path config = m_sandbox.write_file(
      m_sandbox.home() / "hooks.toml", "[[hooks]]\ncommand = \"tallyforge gate {harness}\"\n");
  struct Case {
    std::string home;
    std::string harness;
    std::string err;
  };
  const Case cases[] = {
      {"", "claude-code",
       "tallyforge: cannot resolve the user-global hook directory for `claude-code`: HOME is "
       "empty\n"},
      {"", "opencode",
       "tallyforge: cannot resolve the user-global hook directory for `opencode`: HOME is "
       "empty\n"},
      {"home", "codex",
       "tallyforge: cannot resolve the user-global hook directory for `codex`: HOME is `home`, "
       "not an absolute path\n"},
  };
  const auto before = tree(work());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.harness);
    const ProcessResult refused =
        run_process({.argv = {TALLYFORGE_BINARY, "sync", "--global", "--config", config.string(),
                              "--harness", c.harness},
                     .env = {"HOME=" + c.home, "PATH=/usr/bin:/bin"},
                     .stdin_text = {},
                     .cwd = work().string()});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, c.err);
    EXPECT_EQ(tree(work()), before);
  }
}

// The OpenCode plugin runs inside OpenCode's runtime, whose process spawner
// is Bun.spawn. Node with a small Bun.spawn of its own stands in for it: the
// stand-in records what the plugin asked for and runs the command for real.
constexpr const char* k_bun_stand_in = R"JS(
import { spawnSync } from "node:child_process";
import { pathToFileURL } from "node:url";
const calls = [];
globalThis.Bun = {
  spawn(argv, options) {
    calls.push({
      argv, cwd: options.cwd, stdout: options.stdout, stderr: options.stderr,
      stdin: JSON.parse(new TextDecoder().decode(options.stdin)),
    });
    const done = spawnSync(argv[0], argv.slice(1),
                           { cwd: options.cwd, input: options.stdin, stdio: ["pipe", "pipe", "ignore"] });
    if (done.error) throw done.error;
    return { stdout: new Response(done.stdout).body, exited: Promise.resolve(done.status) };
  },
};
const job = JSON.parse(process.argv[2]);
const plugin = await import(pathToFileURL(job.plugin).href);
const hooks = await plugin[job.export]({ directory: job.directory });
const results = [];
for (const [input, output] of job.cases) {
  try {
    await hooks["tool.execute.before"](input, output);
    results.push({ ran: output });
  } catch (error) {
    results.push({ blocked: error.message });
  }
}
process.stdout.write(JSON.stringify({ calls, results }));
)JS";

constexpr const char* k_hook_script =
    "event=$(cat)\n"
    "case \"$event\" in\n"
    "  *'\"tool_name\":\"deny\"'*) printf '{\"decision\":\"deny\",\"reason\":\"no way\"}' ;;\n"
    "  *'\"tool_name\":\"deny_plain\"'*) printf ' {\"decision\":\"deny\",\"reason\":\"\"}\\n' ;;\n"
    "  *'\"tool_name\":\"rewrite\"'*) printf '{\"updated_input\":{\"command\":\"echo hi\"}}' ;;\n"
    "  *'\"tool_name\":\"garbage\"'*) printf 'not json' ;;\n"
    "esac\n";

TEST_F(SyncTest, TheOpencodePluginActsOnTheHookVerdictUnderTheRuntimeSpawner) {
  if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
  const fs::path script = m_sandbox.write_file(m_sandbox.home() / "hook.sh", k_hook_script);
  m_sandbox.write_file(work() / "tallyforge.toml",
                       "[[hooks]]\ncommand = \"/bin/sh " + script.string() +
                           "\"\nharnesses = [\"opencode\"]\n"
                           "[[hooks]]\ncommand = \"" +
                           (m_sandbox.home() / "missing").string() +
                           " x\"\nplugin_name = \"gone\"\nharnesses = [\"opencode\"]\n");
  ASSERT_EQ(sync({"--harness", "opencode"}).exit_code, 0);
  // Node reads a .js file outside a module package as CommonJS; the copy
  // under .mjs is read as the ES module OpenCode loads.
  const fs::path plugin = m_sandbox.write_file(
      m_sandbox.home() / "tallyforge.mjs", read_synced(work() / ".opencode/plugin/tallyforge.js"));
  const fs::path gone = m_sandbox.write_file(m_sandbox.home() / "gone.mjs",
                                             read_synced(work() / ".opencode/plugin/gone.js"));
  const fs::path driver = m_sandbox.write_file(m_sandbox.home() / "driver.mjs", k_bun_stand_in);
  fs::create_directories(work() / "sub");
  const std::string w = work().string();

  const auto run_plugin = [&](const fs::path& file, std::string_view name,
                              const nlohmann::json& cases) {
    const nlohmann::json job = {
        {"plugin", file.string()}, {"export", name}, {"directory", w}, {"cases", cases}};
    const ProcessResult ran =
        run_process({.argv = {"/usr/bin/node", driver.string(), job.dump()},
                     .env = {"PATH=/usr/bin:/bin", "HOME=" + m_sandbox.home().string()},
                     .stdin_text = {},
                     .cwd = w});
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    return ran.exit_code == 0 ? nlohmann::json::parse(ran.out) : nlohmann::json();
  };

  const nlohmann::json cases = nlohmann::json::parse(R"([
    [{"tool": ""}, {"args": {"command": "ls"}}],
    [{"tool": "deny", "sessionID": "s1"}, {"args": {"command": "rm", "workdir": ")" +
                                                     w + R"(/sub"}}],
    [{"tool": "deny_plain"}, {"args": {}}],
    [{"tool": "rewrite"}, {"args": {"command": "ls", "keep": 1}}],
    [{"tool": "rewrite"}, {}],
    [{"tool": "garbage"}, {"args": {"a": 1}}],
    [{"tool": "silent"}, {"args": {"a": 2}}]
  ])");
  const nlohmann::json seen = run_plugin(plugin, "tallyforge", cases);
  const nlohmann::json argv = {"/bin/sh", script.string()};
  const auto call = [&](const nlohmann::json& stdin_event, const std::string& cwd) {
    return nlohmann::json{{"argv", argv},
                          {"cwd", cwd},
                          {"stdout", "pipe"},
                          {"stderr", "ignore"},
                          {"stdin", stdin_event}};
  };
  // No tool name: nothing is spawned. The session id is sent only when
  // there is one; the working directory is the tool's own, else the
  // project's.
  const nlohmann::json expected_calls = {
      call({{"tool_name", "deny"},
            {"tool_input", {{"command", "rm"}, {"workdir", w + "/sub"}}},
            {"cwd", w + "/sub"},
            {"session_id", "s1"}},
           w + "/sub"),
      call({{"tool_name", "deny_plain"}, {"tool_input", nlohmann::json::object()}, {"cwd", w}}, w),
      call({{"tool_name", "rewrite"}, {"tool_input", {{"command", "ls"}, {"keep", 1}}}, {"cwd", w}},
           w),
      call({{"tool_name", "rewrite"}, {"tool_input", nlohmann::json::object()}, {"cwd", w}}, w),
      call({{"tool_name", "garbage"}, {"tool_input", {{"a", 1}}}, {"cwd", w}}, w),
      call({{"tool_name", "silent"}, {"tool_input", {{"a", 2}}}, {"cwd", w}}, w),
  };
  EXPECT_EQ(seen["calls"], expected_calls);
  // A deny blocks with its reason or the hook's name; an input rewrite is
  // merged into the arguments the tool has, and never creates them; output
  // that is not JSON, or no output, lets the tool run as it was.
  const nlohmann::json expected_results = nlohmann::json::parse(R"([
    {"ran": {"args": {"command": "ls"}}},
    {"blocked": "no way"},
    {"blocked": "Blocked by tallyforge"},
    {"ran": {"args": {"command": "echo hi", "keep": 1}}},
    {"ran": {}},
    {"ran": {"args": {"a": 1}}},
    {"ran": {"args": {"a": 2}}}
  ])");
  EXPECT_EQ(seen["results"], expected_results);

  // A command that cannot be started fails open.
  const nlohmann::json unstarted = run_plugin(
      gone, "gone", nlohmann::json::parse(R"([[{"tool": "bash"}, {"args": {"command": "ls"}}]])"));
  EXPECT_EQ(unstarted["results"],
            nlohmann::json::parse(R"([{"ran": {"args": {"command": "ls"}}}])"));
}

}  // namespace
}  // namespace tallyforge::e2e
