// The refusals of `run`: every impossible request ends with status 2, one
// exact error line, nothing on standard output, and no harness started.
#include <gtest/gtest.h>

#include "tests/e2e/run_fixture.hpp"

namespace tallyforge::e2e {
namespace {

using RunChecks = RunTest;

const std::string k_check_ids = "claude-code, codex, opencode, goose, qwen, crush, copilot, cursor";

TEST_F(RunChecks, RefusalsStartNothing) {
  write_text(path("bad-schema.json"), "not json");
  struct Row {
    std::string name;
    Args args;
    std::string error;
    std::string stdin_text = "";
  };
  const std::vector<Row> rows = {
      {"no prompt", {}, "no prompt provided: pass --prompt <text> or --prompt-file <path>"},
      {"standard input read twice",
       {"--system-file", "-", "--prompt-file", "-"},
       "stdin ('-') can be read only once, but 2 inputs request it (across --prompt-file and "
       "--system-file)"},
      {"unknown harness",
       {"--harness", "nope", "--prompt", "hi"},
       "unknown harness id `nope`. valid ids: " + k_check_ids},
      {"undeclared variant",
       {"--harness", "codex:nope", "--prompt", "hi"},
       "unknown harness variant `codex:nope`; declare it under `[harness.codex.variant.nope]`"},
      {"a batch over a chain",
       {"--harness", "goose", "--prompt", "a", "--prompt", "b"},
       "the default run mode `fallback` is incompatible with a batch run (more than one prompt) "
       "over more than one harness: a chain tries harnesses in order for one prompt, while a "
       "batch fans one harness over many prompts; select one harness"},
      {"control without a session",
       {"--control", "--prompt", "hi"},
       "--control requires --session <NAME>: a run with no caller-owned handle has no address "
       "a `tallyforge interrupt` process could resolve"},
      {"a parallel stream",
       {"--stream", "--run-mode", "parallel", "--harness", "goose", "--prompt", "hi"},
       "invalid --stream: --stream runs a single harness; select exactly one with --harness "
       "<id>, or use --run-mode fallback to stream the first candidate that runs (a "
       "multi-harness parallel stream would interleave unrelated event streams on one stdout)"},
      {"an unsupported mode",
       {"--mode", "plan", "--prompt", "hi", "--harness", "goose"},
       "harness `goose` does not support `--mode plan`. supported modes: default, auto, bypass"},
      {"a fork that cannot be made",
       {"--resume", "s1", "--fork", "--prompt", "hi"},
       "harness `codex` does not support --fork (it resumes linearly, appending in place). "
       "supported: claude-code, opencode"},
      {"reasoning without a reasoning flag",
       {"--run-mode", "parallel", "--harness", "goose", "--reasoning", "high", "--prompt", "hi"},
       "harness `goose` cannot take a reasoning/effort setting headlessly: it exposes no "
       "reasoning flag (effort is provider/model config there). harnesses that can: "
       "claude-code, codex, copilot, cursor"},
      {"a timeout too large",
       {"--timeout", "18446744073709551615", "--prompt", "hi"},
       "timeout 18446744073709551615s is too large to represent as a deadline on this platform"},
      {"an invalid schema",
       {"--schema", path("bad-schema.json"), "--prompt", "hi"},
       "invalid --schema: schema is not valid JSON: "},
      {"an --env without a name",
       {"--env", "=x", "--prompt", "hi"},
       "invalid --env `=x`: expected the form KEY=VALUE"},
      {"a mock harness that is not selected",
       {"--mock-harness", "goose", "--prompt", "hi"},
       "--mock-harness `goose` must name a selected harness"},
      {"an effort that needs a model",
       {"--run-mode", "parallel", "--harness", "cursor", "--mock-harness", "cursor", "--reasoning",
        "high", "--permit-prompts", "--prompt", "hi"},
       "harness `cursor` delivers reasoning effort through the model id (`--model "
       "'MODEL[effort=\u2026]'`), so `--reasoning` needs a model \u2014 set --model or "
       "`[harness.cursor] model`"},
      {"a named session over a batch",
       {"--session", "s", "--prompt", "a", "--prompt", "b"},
       "--session cannot be combined with a batch run (more than one prompt): a named session "
       "is one continued conversation, not a fan-out"},
      {"history in a format without the harness's timing",
       {"--history", "--output-format", "text", "--prompt", "hi"},
       "harness `codex` needs output format `json` for history telemetry, but `text` was "
       "selected; remove the explicit format or incompatible native schema"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ProcessResult result = run_refused(row.args, row.stdin_text);
    if (row.name == "an invalid schema") {
      EXPECT_TRUE(result.err.starts_with("tallyforge: " + row.error)) << result.err;
    } else {
      EXPECT_EQ(result.err, "tallyforge: " + row.error + "\n");
    }
  }
  EXPECT_TRUE(temp_leftovers().empty());
}

TEST_F(RunChecks, ApprovalWaitIsWarnedUnlessPermitted) {
  const Args args = {"run",    "--format", "json", "--harness", "cursor", "--mock-harness",
                     "cursor", "--prompt", "hi"};
  const ProcessResult warned = run(args);
  EXPECT_EQ(warned.exit_code, 0) << describe(warned);
  EXPECT_EQ(warned.err,
            "tallyforge: warning: `--mode default` may block on an interactive approval prompt "
            "for harness `cursor` headlessly; applying a 120s approval-wait safety deadline "
            "(pass --timeout 0 to opt out). Sync allow-rules (and pass --permit-prompts to "
            "silence this), or use --mode bypass / read-only.\n");
  Args permitted = args;
  permitted.push_back("--permit-prompts");
  const ProcessResult quiet = run(permitted);
  EXPECT_EQ(quiet.exit_code, 0) << describe(quiet);
  EXPECT_EQ(quiet.err, "");
}

}  // namespace
}  // namespace tallyforge::e2e
