// `run` options into the engine's run request.
#include "app/cli/run_layer.hpp"
#include "tests/unit/app/cli_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tallyforge::app {
namespace {

using domain::PermissionMode;
using domain::ResumeRequest;
using domain::RunRequest;
using testing::joined;
using testing::parse_words;
using Texts = std::vector<std::string>;

RunRequest request_of(std::vector<std::string> words) {
  words.insert(words.begin(), "run");
  auto cli = parse_words(words);
  EXPECT_TRUE(cli.has_value()) << joined(words) << ": " << (cli ? "" : cli.error().text);
  if (!cli) return {};
  return run_args_to_cli_layer(*std::get<std::unique_ptr<RunArgs>>(cli->command));
}

TEST(RunLayer, FlagPairsAndGroupsMerge) {
  struct Row {
    std::vector<std::string> words;
    std::function<void(const RunRequest&)> check;
  };
  const std::vector<Row> rows = {
      {{}, [](const RunRequest& r) {
         EXPECT_EQ(r.mode, std::nullopt);
         EXPECT_EQ(r.stream, std::nullopt);
         EXPECT_EQ(r.history, std::nullopt);
         EXPECT_EQ(r.resume, std::nullopt);
         EXPECT_EQ(r.schema_max_retries, std::nullopt);
       }},
      {{"--no-bypass"}, [](const RunRequest& r) { EXPECT_EQ(r.mode, PermissionMode::default_); }},
      {{"--bypass"}, [](const RunRequest& r) { EXPECT_EQ(r.mode, PermissionMode::bypass); }},
      {{"--mode", "plan"}, [](const RunRequest& r) { EXPECT_EQ(r.mode, PermissionMode::plan); }},
      {{"--stream"}, [](const RunRequest& r) { EXPECT_EQ(r.stream, true); }},
      {{"--no-stream"}, [](const RunRequest& r) { EXPECT_EQ(r.stream, false); }},
      {{"--history"}, [](const RunRequest& r) { EXPECT_EQ(r.history, true); }},
      {{"--no-history"}, [](const RunRequest& r) { EXPECT_EQ(r.history, false); }},
      {{"--resume", "S", "--fork"},
       [](const RunRequest& r) { EXPECT_EQ(r.resume, (ResumeRequest{"S", true})); }},
      {{"--resume", "S"},
       [](const RunRequest& r) { EXPECT_EQ(r.resume, (ResumeRequest{"S", false})); }},
      {{"--schema-max-retries", "0"},
       [](const RunRequest& r) { EXPECT_EQ(r.schema_max_retries, 0u); }},
      {{"--harness", "a,b", "--harness", "c", "--exclude", "d"},
       [](const RunRequest& r) {
         EXPECT_EQ(r.harness, (Texts{"a", "b", "c"}));
         EXPECT_EQ(r.exclude, (Texts{"d"}));
       }},
      {{"--system", "", "--", "--flag", "-f", "word"},
       [](const RunRequest& r) {
         EXPECT_EQ(r.system, "");
         EXPECT_EQ(r.passthrough, (Texts{"--flag", "-f", "word"}));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(joined(row.words));
    row.check(request_of(row.words));
  }
}

TEST(RunLayer, EveryOtherFieldIsCopied) {
  RunRequest request = request_of(
      {"--all", "--mock-harness", "m", "--exclude", "e", "--prompt", "p", "--prompt-file", "pf",
       "--model", "m1", "--reasoning", "low", "--system-file", "sf", "--session-dir", "sd",
       "--control", "--output-format", "json", "--events", "--mock-rules", "mr", "--spy-file", "sp",
       "--schema", "sc", "--server-overloaded-max-retries", "7", "--output-dir", "od", "--timeout",
       "0", "--cwd", "wd", "--env", "K=V", "--permit-prompts", "--config", "c", "--max-parallel",
       "2",
       "--batch-strategy", "speed", "--run-mode", "fallback", "--bin", "codex=/x",
       "--require-available", "--history-dir", "hd", "--history-pointer-file", "hp",
       "--history-name", "hn", "--history-label", "a=b"});
  RunRequest expected;
  expected.all = true;
  expected.mock_harness = {"m"};
  expected.exclude = {"e"};
  expected.prompt = {"p"};
  expected.prompt_file = {"pf"};
  expected.model = {"m1"};
  expected.reasoning = "low";
  expected.system_file = "sf";
  expected.session_dir = "sd";
  expected.control = true;
  expected.output_format = domain::OutputFormat::json;
  expected.events = true;
  expected.mock_rules = "mr";
  expected.spy_file = "sp";
  expected.schema = "sc";
  expected.server_overloaded_max_retries = 7;
  expected.output_dir = "od";
  expected.timeout = 0;
  expected.cwd = "wd";
  expected.env = {"K=V"};
  expected.permit_prompts = true;
  expected.config = {"c"};
  expected.max_parallel = 2;
  expected.batch_strategy = domain::BatchStrategy::speed;
  expected.run_mode = domain::RunMode::fallback;
  expected.bin = {"codex=/x"};
  expected.require_available = true;
  expected.history_dir = "hd";
  expected.history_pointer_file = "hp";
  expected.history_name = "hn";
  expected.history_label = {"a=b"};
  EXPECT_EQ(request, expected);

  RunRequest no_config = request_of({"--no-config", "--print-command"});
  EXPECT_TRUE(no_config.no_config);
  EXPECT_TRUE(no_config.print_command);
}

TEST(RunLayer, TheFormatIsNotPartOfTheRequest) {
  EXPECT_EQ(request_of({"--format", "text"}), request_of({}));
  EXPECT_EQ(request_of({"--compact"}), request_of({}));
}

}  // namespace
}  // namespace tallyforge::app
