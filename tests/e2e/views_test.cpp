// The read-only commands `list`, `detect` and `config`, run as a user would:
// a sandboxed HOME, fake harness executables, configuration files and
// environment overrides.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/sandbox.hpp"

namespace tallyforge::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Starts the program in a fresh sandbox for each test and checks stdout, stderr and exit code
// together. Tests first write scripts and configuration files through the sandbox, then pass
// arguments and environment to its `run`, then parse the JSON or compare the text. Most JSON
// checks index rows by position, so this list's order is part of what is tested. Runs that should
// ignore configuration set TALLYFORGE_NO_CONFIG; the others rely on files the test has just
// written.
const std::vector<std::string> k_registry_ids = {"claude-code", "codex", "opencode", "goose",
                                                 "qwen",        "crush", "copilot",  "cursor"};

// Takes an ordered object because that type keeps keys as they appeared in the output. The plain
// `json` type sorts them, so a comparison with an expected list could not notice a changed order.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The test framework builds a new fixture object for each test, so the sandbox and the files in it
// are not shared between tests.
class ViewsTest : public ::testing::Test {
 protected:
  Sandbox m_sandbox;

  // Writes an executable under the sandbox home and returns its path, which tests hand on through
  // `--bin`, an environment variable or a configured `bin`. The script's exit status is that of
  // the last command in `body`, so `exit 3` makes a failing program.
  fs::path script(const std::string& name, const std::string& body) const {
    return m_sandbox.write_file(m_sandbox.home() / "bin" / name, "#!/bin/sh\n" + body + "\n",
                                fs::perms::owner_all);
  }
};

TEST_F(ViewsTest, ListJsonHasEveryHarnessInRegistryOrderWithEveryKey) {
  const ProcessResult outcome =
      m_sandbox.run({.args = {"list", "--format", "json"}, .env = {"TALLYFORGE_NO_CONFIG=1"}});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  ASSERT_TRUE(outcome.out.ends_with("}\n"));
  const auto document = nlohmann::ordered_json::parse(outcome.out);
  EXPECT_EQ(keys_of(document), (std::vector<std::string>{"schema_version", "harnesses"}));
  EXPECT_EQ(document["schema_version"], "0.12");
  const auto& rows = document["harnesses"];
  ASSERT_EQ(rows.size(), k_registry_ids.size());
  // The sizes were asserted equal above, so indexing both lists with `i` stays in range. The trace
  // names the harness in any failure inside the loop.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(k_registry_ids[i]);
    EXPECT_EQ(rows[i]["id"], k_registry_ids[i]);
    // Compares the complete key list, order included. Adding, removing or moving a field in the
    // output means changing this list as well.
    EXPECT_EQ(keys_of(rows[i]), (std::vector<std::string>{"id",
                                                          "display",
                                                          "default_bin",
                                                          "install_hint",
                                                          "output_format",
                                                          "supports_resume",
                                                          "session_capable",
                                                          "supports_fork",
                                                          "control",
                                                          "fork_reuses_cache",
                                                          "modes",
                                                          "supports_native_schema",
                                                          "supports_reasoning",
                                                          "sync_file",
                                                          "supports_allowed_tools",
                                                          "supports_denied_tools",
                                                          "supports_hooks",
                                                          "supports_mock_deny",
                                                          "mock_rewrite",
                                                          "supports_prompt_stdin",
                                                          "supports_system_file",
                                                          "example_command",
                                                          "variants"}));
    // The example must start with the same executable that the row names as its default. With
    // configuration switched off no variant can be declared, so `variants` is an empty array and
    // not a missing key.
    EXPECT_EQ(rows[i]["example_command"][0], rows[i]["default_bin"]);
    EXPECT_EQ(rows[i]["variants"], nlohmann::ordered_json::array());
  }
}

TEST_F(ViewsTest, ListCompactIsOneLineAndTextHasFourLinesPerHarness) {
  const ProcessResult compact =
      m_sandbox.run({.args = {"list", "--compact"}, .env = {"TALLYFORGE_NO_CONFIG=1"}});
  ASSERT_EQ(compact.exit_code, 0) << compact.err;
  // The first newline has to be the last character, which makes the document a single line with
  // its terminator.
  EXPECT_EQ(compact.out.find('\n'), compact.out.size() - 1);
  const ProcessResult pretty =
      m_sandbox.run({.args = {"list", "--format", "json"}, .env = {"TALLYFORGE_NO_CONFIG=1"}});
  // Both layouts must hold the same data. Parsing removes the whitespace, and the plain `json`
  // type ignores key order.
  EXPECT_EQ(nlohmann::json::parse(compact.out), nlohmann::json::parse(pretty.out));

  const ProcessResult text = m_sandbox.run({.args = {"list"}, .env = {"TALLYFORGE_NO_CONFIG=1"}});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // Eight harnesses with four lines each give 32, so a new harness or an additional line per entry
  // changes this number.
  EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 32);
  EXPECT_EQ(text.out.rfind("claude-code (Claude Code) bin claude · output ", 0), 0u);
}

TEST_F(ViewsTest, ListShowsVariantsOfTheProjectFileAndFailsOnABrokenOne) {
  m_sandbox.write_file(m_sandbox.work() / "tallyforge.toml",
                       "[harness.codex.variant.work]\nmodel = \"gpt-work\"\n"
                       "env = { TOKEN = \"secret-value\" }\n");
  const ProcessResult outcome = m_sandbox.run({.args = {"list", "--compact"}});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  const auto document = nlohmann::json::parse(outcome.out);
  EXPECT_EQ(document["harnesses"][1]["variants"][0]["harness_id"], "codex:work");
  // Only the names of a variant's environment variables are listed. The next check searches the
  // whole output, so the value must not turn up in any other field either.
  EXPECT_EQ(document["harnesses"][1]["variants"][0]["env_keys"], nlohmann::json({"TOKEN"}));
  EXPECT_EQ(outcome.out.find("secret-value"), std::string::npos);

  // Replaces the valid file with one that is proper TOML but gives `model` a number. The command
  // must then stop with exit code 2 and print no partial list.
  m_sandbox.write_file(m_sandbox.work() / "tallyforge.toml", "model = 3\n");
  const ProcessResult broken = m_sandbox.run({.args = {"list"}});
  EXPECT_EQ(broken.exit_code, 2);
  EXPECT_EQ(broken.out, "");
  EXPECT_EQ(broken.err.rfind("tallyforge: invalid config file `", 0), 0u) << broken.err;
}

TEST_F(ViewsTest, DetectReportsVersionsSilenceAndMissingExecutables) {
  // Three kinds of executable: one prints a version, one fails without output and one prints
  // nothing while it sleeps. The last two are still reported as available, with a null version,
  // because availability does not depend on an answer.
  const fs::path good = script("good", "echo 'good-harness 1.4.2'");
  const fs::path silent = script("silent", "exit 3");
  const fs::path slow = script("slow", "sleep 10");
  // Mixes both ways of naming an executable: codex gets its path from the environment, the others
  // from `--bin`. `codex` is also selected twice but must appear once, at the place where it was
  // first named.
  const Launch launch{
      .args = {"detect", "--harness", "claude-code,codex", "--harness", "goose,qwen", "--harness",
               "codex", "--bin", "claude-code=" + good.string(), "--bin",
               "goose=" + (m_sandbox.home() / "missing").string(), "--bin",
               "qwen=" + silent.string(), "--format", "json"},
      .env = {"TALLYFORGE_NO_CONFIG=1", "TALLYFORGE_BIN_CODEX=" + slow.string()}};
  const ProcessResult outcome = m_sandbox.run(launch);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  const auto document = nlohmann::ordered_json::parse(outcome.out);
  EXPECT_EQ(keys_of(document), (std::vector<std::string>{"schema_version", "detected"}));
  // Rows follow the order of selection. For the missing goose, `bin` still shows the path that was
  // asked for while `path` is null, so the two fields differ only when nothing was found.
  const nlohmann::ordered_json expected = {
      {{"id", "claude-code"},
       {"bin", good.string()},
       {"available", true},
       {"path", good.string()},
       {"version", "good-harness 1.4.2"}},
      {{"id", "codex"},
       {"bin", slow.string()},
       {"available", true},
       {"path", slow.string()},
       {"version", nullptr}},
      {{"id", "goose"},
       {"bin", (m_sandbox.home() / "missing").string()},
       {"available", false},
       {"path", nullptr},
       {"version", nullptr}},
      {{"id", "qwen"},
       {"bin", silent.string()},
       {"available", true},
       {"path", silent.string()},
       {"version", nullptr}},
  };
  EXPECT_EQ(document["detected"], expected);

  // Here goose has no override, so it is looked up by its default name, and the message quotes
  // that name instead of a path. A missing harness alone does not change the exit code.
  const ProcessResult text = m_sandbox.run({.args = {"detect", "--harness", "claude-code,goose",
                                                     "--bin", "claude-code=" + good.string()},
                                            .env = {"TALLYFORGE_NO_CONFIG=1"}});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_EQ(text.out, "claude-code: available · " + good.string() +
                          " · version good-harness 1.4.2\n"
                          "goose: not installed (looked for `goose`)\n");
}

TEST_F(ViewsTest, DetectRequireAvailableExitsOneAfterTheReport) {
  const fs::path good = script("good", "echo 1.0");
  // codex exists through the environment variable and goose does not, so exactly one of the two
  // requested harnesses is missing.
  const Launch missing_one{
      .args = {"detect", "--harness", "codex,goose", "--require-available", "--compact"},
      .env = {"TALLYFORGE_NO_CONFIG=1", "TALLYFORGE_BIN_CODEX=" + good.string()}};
  const ProcessResult outcome = m_sandbox.run(missing_one);
  EXPECT_EQ(outcome.exit_code, 1);
  // Both rows are still on stdout although the command fails. A caller can parse the report and
  // see which harness is missing; the error on stderr does not say which.
  EXPECT_EQ(nlohmann::json::parse(outcome.out)["detected"].size(), 2u);
  EXPECT_EQ(outcome.err, "tallyforge: one or more requested harnesses are not installed\n");

  // The same flag with every requested harness present gives exit code 0 and no message.
  const ProcessResult all_there =
      m_sandbox.run({.args = {"detect", "--harness", "codex", "--require-available"},
                     .env = {"TALLYFORGE_NO_CONFIG=1", "TALLYFORGE_BIN_CODEX=" + good.string()}});
  EXPECT_EQ(all_there.exit_code, 0);
  EXPECT_EQ(all_there.err, "");
}

TEST_F(ViewsTest, DetectRefusesBeforeProbing) {
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  // Excluding codex alone selects nothing, since `detect` has no default selection, unlike
  // `usage`, which covers all harnesses when none is named. The second row shows that an
  // undeclared variant is an error even when it is only excluded, and the third that an override
  // needs its `=`.
  const std::vector<Row> rows = {
      {{"detect", "--exclude", "codex"},
       "tallyforge: no harness selected: pass --all or --harness <id>, or set `all`/`harnesses` "
       "in tallyforge.toml (see `tallyforge list`)\n"},
      {{"detect", "--all", "--exclude", "codex:work"},
       "tallyforge: unknown harness variant `codex:work`; declare it under "
       "`[harness.codex.variant.work]`\n"},
      {{"detect", "--harness", "codex", "--bin", "codex"},
       "tallyforge: invalid --bin override `codex`: expected the form ID=PATH\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.err);
    const ProcessResult outcome =
        m_sandbox.run({.args = row.args, .env = {"TALLYFORGE_NO_CONFIG=1"}});
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, row.err);
  }
}

// The variant's own `bin` decides what is run, with no `--bin` or environment override involved.
// The output is labelled with the full `codex:work` id, so it can be told apart from plain codex.
TEST_F(ViewsTest, DetectFollowsADeclaredVariantsConfiguredBin) {
  const fs::path work_bin = script("codex-work", "echo work-codex 2.0");
  m_sandbox.write_file(m_sandbox.work() / "tallyforge.toml",
                       "[harness.codex.variant.work]\nbin = \"" + work_bin.string() + "\"\n");
  const ProcessResult outcome = m_sandbox.run({.args = {"detect", "--harness", "codex:work"}});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.out,
            "codex:work: available · " + work_bin.string() + " · version work-codex 2.0\n");
}

TEST_F(ViewsTest, ConfigNamesTheLayerEachValueCameFrom) {
  // The three layers overlap on purpose. `model` is set in the user file, the project file and the
  // environment, `timeout` in both files and `system` in the user file only, so each layer
  // supplies the final value of one key.
  const fs::path user_file =
      m_sandbox.write_file(m_sandbox.config_home() / "tallyforge/config.toml",
                           "model = \"user-model\"\nsystem = \"user-system\"\ntimeout = 30\n");
  const fs::path project_file = m_sandbox.write_file(m_sandbox.work() / "tallyforge.toml",
                                                     "model = \"project-model\"\ntimeout = 60\n");

  const ProcessResult text =
      m_sandbox.run({.args = {"config"}, .env = {"TALLYFORGE_MODEL=env-model"}});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // Later layers win: the timeout goes from 30 to 60 through the project file, and the model ends
  // as `env-model`. A built-in value is marked `default`, while a key with neither a setting nor a
  // default reads `unset`. Lines are searched for one by one, so other keys may be printed between
  // them.
  for (const std::string& line : std::vector<std::string>{
           "config files: " + user_file.string() + ", " + project_file.string() + ", environment\n",
           "model: env-model (environment)\n"s,
           "system: user-system (" + user_file.string() + ")\n",
           "timeout: 60 (" + project_file.string() + ")\n", "run_mode: fallback (default)\n"s,
           "mode: unset\n"s}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "---\n" << text.out;
  }

  const ProcessResult as_json = m_sandbox.run(
      {.args = {"config", "--format", "json"}, .env = {"TALLYFORGE_MODEL=env-model"}});
  ASSERT_EQ(as_json.exit_code, 0) << as_json.err;
  const auto document = nlohmann::ordered_json::parse(as_json.out);
  // Sources are listed from the weakest to the strongest, with the environment last. Each value
  // below names its source with the same string that is used in this list.
  EXPECT_EQ(document["config_files"],
            nlohmann::ordered_json({user_file.string(), project_file.string(), "environment"}));
  EXPECT_EQ(document["model"],
            nlohmann::ordered_json({{"value", "env-model"}, {"source", "environment"}}));
  EXPECT_EQ(document["system"],
            nlohmann::ordered_json({{"value", "user-system"}, {"source", user_file.string()}}));
  EXPECT_EQ(document["timeout"],
            nlohmann::ordered_json({{"value", 60}, {"source", project_file.string()}}));

  // Without the variable the project file wins; with --no-config nothing is read.
  const ProcessResult project = m_sandbox.run({.args = {"config", "--compact"}});
  // The user file sets `model` as well, so this also shows that the project file beats it once the
  // environment variable is gone.
  EXPECT_EQ(nlohmann::json::parse(project.out)["model"]["source"], project_file.string());
  const ProcessResult none = m_sandbox.run({.args = {"config", "--no-config"}});
  // Both files still exist in the sandbox, so `none` shows that the flag skips them and not that
  // they were absent.
  EXPECT_EQ(none.out.rfind("config files: none\nall: unset\n", 0), 0u);
}

TEST_F(ViewsTest, ConfigDiscoversFromCwdAndReportsBrokenFiles) {
  // This directory is not the one the command starts in, so the file can only be found if `--cwd`
  // steers the search. It also uses the dotted file name, where the other tests use
  // `tallyforge.toml`.
  const fs::path elsewhere = m_sandbox.home() / "elsewhere";
  const fs::path project = m_sandbox.write_file(elsewhere / ".tallyforge.toml", "stream = true\n");
  const ProcessResult outcome =
      m_sandbox.run({.args = {"config", "--cwd", elsewhere.string(), "--compact"}});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  // Compared as plain `json`, so the order of `source` and `value` does not matter.
  EXPECT_EQ(nlohmann::json::parse(outcome.out)["stream"],
            nlohmann::json({{"source", project.string()}, {"value", true}}));

  // A file named explicitly must be readable. Its absence is an error with exit code 2 and empty
  // stdout, not a silent fall back to defaults.
  const ProcessResult missing =
      m_sandbox.run({.args = {"config", "--config", (m_sandbox.home() / "nope.toml").string()}});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err.rfind("tallyforge: could not read config file `", 0), 0u) << missing.err;
}

}  // namespace
}  // namespace tallyforge::e2e
