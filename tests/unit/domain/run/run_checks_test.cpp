#include "core/domain/run/run_checks.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tallyforge::domain {
namespace {

const HarnessSpec* spec_of(std::string_view id) { return find_harness(id); }

// The message of a refusal, or "" when the check passed.
std::string refusal(const Result<void>& result) {
  return result ? std::string() : result.error().message();
}

struct ShapeRow {
  std::string name;
  std::vector<const HarnessSpec*> candidates;
  RunShape shape;  // candidates filled in from the row
  std::string error;
};

TEST(RunShapeChecks, RefuseInTheDriversOrder) {
  const auto claude = spec_of("claude-code");
  const auto codex = spec_of("codex");
  const auto qwen = spec_of("qwen");
  const auto opencode = spec_of("opencode");
  const auto goose = spec_of("goose");
  const std::string chain_batch =
      "is incompatible with a batch run (more than one prompt) over more than one harness: a "
      "chain tries harnesses in order for one prompt, while a batch fans one harness over many "
      "prompts; select one harness";
  const std::vector<ShapeRow> rows = {
      {"a one-prompt chain passes", {claude, codex}, {}, ""},
      {"a batch over a chain, default run mode",
       {claude, codex},
       {.prompt_count = 2},
       "the default run mode `fallback` " + chain_batch},
      {"a batch over a chain, chosen run mode",
       {claude, codex},
       {.prompt_count = 2, .run_mode_explicit = true},
       "`--run-mode fallback` " + chain_batch},
      {"a resumed chain",
       {claude, codex},
       {.resume = true},
       "the default run mode `fallback` is incompatible with --resume/--fork over more than one "
       "harness: a resumed session belongs to one specific harness, so it cannot fall through to "
       "another; select that harness alone, use --session (which binds to the chain's anchor), "
       "or pass --run-mode parallel"},
      {"control without a session wins over control with a batch",
       {claude},
       {.prompt_count = 2, .control = true},
       "--control requires --session <NAME>: a run with no caller-owned handle has no address a "
       "`tallyforge interrupt` process could resolve"},
      {"control with a batch",
       {claude},
       {.prompt_count = 2, .control = true, .session = true},
       "--control drives one live turn, so it cannot be combined with a batch run (more than one "
       "prompt)"},
      {"control over two models",
       {claude},
       {.model_count = 2, .control = true, .session = true},
       "a multi-model run (more than one --model / config `models`) is incompatible with "
       "--control (control drives one live turn, and a fan-out has no single turn to interrupt)"},
      {"control with a schema",
       {claude},
       {.control = true, .session = true, .schema = true},
       "--control cannot be combined with --schema: the structured-output retry loop re-prompts, "
       "which would need a second turn on the control channel's open stdin"},
      {"control over a parallel pair",
       {claude, codex},
       {.fallback = false, .control = true, .session = true},
       "--control needs exactly one harness in the parallel run mode (control drives one live "
       "turn), but these were selected: claude-code, codex. Use --run-mode fallback to bind "
       "control to a priority chain"},
      {"control over a chained pair passes",
       {claude, codex},
       {.control = true, .session = true},
       ""},
      {"control of a harness without a mechanism",
       {qwen},
       {.control = true, .session = true},
       "harness `qwen` has no out-of-band turn control, so --control cannot be honored "
       "(control-capable: claude-code, codex, opencode, goose, crush, copilot)"},
      {"control of a server harness in a mode with environment pairs",
       {opencode},
       {.control = true, .session = true, .mode = PermissionMode::edit},
       "harness `opencode` carries `--mode edit` in its own configuration environment, and a "
       "controlled turn does not hand that environment to the server it is submitted to \u2014 "
       "so the turn would run under the server's own policy rather than the one asked for. Use "
       "--mode default (deny and continue) or --mode bypass, or drop --control"},
      {"control of a server harness while streaming",
       {opencode},
       {.control = true, .session = true, .stream = true},
       "harness `opencode` submits its controlled turn to a server rather than running its CLI, "
       "so there is no line-by-line output to stream; drop --stream (the report still carries "
       "the turn's transcript)"},
      {"control of claude-code with an explicit json format",
       {claude},
       {.control = true, .session = true, .explicit_format = OutputFormat::json},
       "harness `claude-code` needs output format `stream-json` for --control, but `json` was "
       "selected; drop the explicit --output-format"},
      {"two models and a batch",
       {claude},
       {.prompt_count = 2, .model_count = 2},
       "a multi-model run (more than one --model / config `models`) is incompatible with a batch "
       "run (more than one prompt) (a batch shares one cacheable prefix, which is per "
       "harness/model \u2014 fan out over models or over prompts, not both)"},
      {"two models and a resume",
       {claude},
       {.model_count = 2, .resume = true},
       "a multi-model run (more than one --model / config `models`) is incompatible with "
       "--resume/--fork (a resumed session is tied to one model, so it cannot fan out over "
       "several)"},
      {"two models and a session",
       {claude},
       {.model_count = 2, .session = true},
       "a multi-model run (more than one --model / config `models`) is incompatible with "
       "--session (a named session is tied to one model, so it cannot fan out over several)"},
      {"two models streamed in parallel",
       {claude},
       {.model_count = 2, .fallback = false, .stream = true},
       "a multi-model run (more than one --model / config `models`) is incompatible with "
       "--stream (streaming emits one incremental output; a parallel model fan-out produces "
       "several results at once. Use --run-mode fallback to stream the first (harness, model) "
       "pair that runs)"},
      {"two models streamed in a chain pass", {claude}, {.model_count = 2, .stream = true}, ""},
      {"a parallel batch over two harnesses",
       {claude, codex},
       {.prompt_count = 2, .fallback = false},
       "a batch run (more than one prompt) needs exactly one harness (a shared cache prefix is "
       "per harness/model), but 2 were selected: claude-code, codex. Select one with --harness "
       "<id>"},
      {"a resumed batch",
       {claude},
       {.prompt_count = 3, .resume = true},
       "a batch run (more than one prompt) cannot be combined with --resume/--fork (those "
       "continue a single session with a single prompt)"},
      {"a parallel resume over two harnesses",
       {claude, codex},
       {.fallback = false, .resume = true},
       "--resume needs exactly one harness (a session belongs to one harness), but 2 were "
       "selected: claude-code, codex"},
      {"a fork of a harness that resumes linearly",
       {goose},
       {.resume = true, .fork = true},
       "harness `goose` does not support --fork (it resumes linearly, appending in place). "
       "supported: claude-code, opencode"},
      {"a fork flag without a resume is ignored", {goose}, {.fork = true}, ""},
  };
  for (const ShapeRow& row : rows) {
    SCOPED_TRACE(row.name);
    RunShape shape = row.shape;
    shape.candidates = row.candidates;
    EXPECT_EQ(refusal(check_run_shape(shape)), row.error);
  }
}

TEST(RunShapeChecks, ChainAndStrictAvailability) {
  const std::vector<const HarnessSpec*> one = {spec_of("codex")};
  const std::vector<const HarnessSpec*> two = {spec_of("codex"), spec_of("goose")};
  RunShape shape{.candidates = one};
  EXPECT_TRUE(shape.chain());
  EXPECT_FALSE(shape.strict_availability(false));
  shape.prompt_count = 2;
  EXPECT_FALSE(shape.chain());
  EXPECT_TRUE(shape.strict_availability(false));
  shape = RunShape{.candidates = one, .resume = true};
  EXPECT_FALSE(shape.chain());
  shape = RunShape{.candidates = two, .fallback = false};
  EXPECT_FALSE(shape.chain());
  EXPECT_FALSE(shape.strict_availability(false));
  EXPECT_TRUE(shape.strict_availability(true));
}

TEST(RunChecks, StreamRules) {
  struct Row {
    std::string name;
    bool stream;
    std::size_t candidates;
    bool batch, schema, chain;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"off", false, 2, true, true, false, ""},
      {"parallel pair", true, 2, false, false, false,
       "invalid --stream: --stream runs a single harness; select exactly one with --harness "
       "<id>, or use --run-mode fallback to stream the first candidate that runs (a "
       "multi-harness parallel stream would interleave unrelated event streams on one stdout)"},
      {"chained pair", true, 2, false, false, true, ""},
      {"batch", true, 1, true, false, false,
       "invalid --stream: --stream is incompatible with a batch (multiple prompts): the batch "
       "fan-out needs each run's whole output. Stream one prompt at a time instead."},
      {"schema", true, 1, false, true, true,
       "invalid --stream: --stream is incompatible with --schema: structured-output validation "
       "and its retry loop need the complete answer, not an incremental stream."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(
        refusal(validate_stream_mode(row.stream, row.candidates, row.batch, row.schema, row.chain)),
        row.error);
  }
}

TEST(RunChecks, CapabilityRefusalsListTheCapableHarnesses) {
  const std::vector<const HarnessSpec*> crush = {spec_of("crush")};
  EXPECT_EQ(refusal(check_mode(PermissionMode::edit, crush)),
            "harness `crush` does not support `--mode edit`. supported modes: default, bypass");
  EXPECT_EQ(refusal(check_mode(PermissionMode::bypass, crush)), "");

  const std::vector<const HarnessSpec*> pair = {spec_of("codex"), spec_of("goose")};
  const std::string reasoning_refusal =
      "harness `goose` cannot take a reasoning/effort setting headlessly: it exposes no "
      "reasoning flag (effort is provider/model config there). harnesses that can: "
      "claude-code, codex, copilot, cursor";
  EXPECT_EQ(refusal(check_reasoning(true, pair, {})), reasoning_refusal);
  const std::vector<bool> configured_on_codex = {true, false};
  EXPECT_EQ(refusal(check_reasoning(false, pair, configured_on_codex)), "");
  const std::vector<bool> configured_on_goose = {false, true};
  EXPECT_EQ(refusal(check_reasoning(false, pair, configured_on_goose)), reasoning_refusal);
}

// Every controlled harness takes the model somewhere but goose (`goose acp`
// and its session name none) and crush (its control server's sessions take
// none): there a model asked for is refused, and a configured one is only
// warned about (it is not passed).
TEST(RunChecks, ControlledModelReachesTheHarnessOrIsRefused) {
  const std::optional<std::string> model = "m1";
  const auto outcome = [](const Result<std::optional<std::string>>& result) {
    return result ? result->value_or("") : "refused: " + result.error().message();
  };
  for (std::string_view id : {"claude-code", "codex", "opencode", "copilot"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(outcome(check_control_model(*spec_of(id), model, true)), "");
    EXPECT_EQ(outcome(check_control_model(*spec_of(id), model, false)), "");
  }
  EXPECT_EQ(outcome(check_control_model(*spec_of("goose"), std::nullopt, true)), "");
  EXPECT_EQ(outcome(check_control_model(*spec_of("goose"), model, true)),
            "refused: harness `goose` takes no model in a controlled turn: its control mechanism "
            "`acp-cancel` has no way to hand one over, so `--model m1` would not reach it and the "
            "turn would run on the harness's own default. Set the model in the harness's own "
            "configuration instead, or drop --control");
  EXPECT_EQ(outcome(check_control_model(*spec_of("goose"), model, false)),
            "harness `goose` takes no model in a controlled turn (its control mechanism "
            "`acp-cancel` has no way to hand one over), so the configured model `m1` is not "
            "passed to it; the turn runs on the harness's own default");
  EXPECT_EQ(outcome(check_control_model(*spec_of("crush"), model, false)),
            "harness `crush` takes no model in a controlled turn (its control mechanism "
            "`crush-http` has no way to hand one over), so the configured model `m1` is not "
            "passed to it; the turn runs on the harness's own default");
}

TEST(RunChecks, Deadline) {
  EXPECT_EQ(compute_deadline(false, 0, false, 0), 0u);
  EXPECT_EQ(compute_deadline(false, 0, true, 0), 120u);
  EXPECT_EQ(compute_deadline(true, 0, true, 0), 0u);
  EXPECT_EQ(compute_deadline(true, 30, false, 0), 30u);
  // The limit is measured in seconds against the clock's reading in
  // seconds: a timeout past the clock's nanosecond range is accepted.
  const std::int64_t now = 5'000'000'000;
  const std::uint64_t room = std::numeric_limits<std::int64_t>::max() - 5;
  EXPECT_EQ(compute_deadline(true, room, false, now), room);
  EXPECT_EQ(compute_deadline(true, 10'000'000'000, false, now), 10'000'000'000u);
  const auto too_large = compute_deadline(true, room + 1, false, now);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "timeout " + std::to_string(room + 1) +
                                             "s is too large to represent as a deadline on this "
                                             "platform");
}

TEST(RunChecks, PromptsMayBeBlankButHoldNoNul) {
  using namespace std::string_literals;
  const std::vector<std::string> files = {"notes.txt", "-"};
  const struct {
    std::string name;
    std::vector<std::string> prompts;
    std::size_t flag_count;
    std::string refusal;
  } rows[] = {
      {"text everywhere", {"a", " b\n", "c"}, 1, ""},
      {"an empty --prompt", {""}, 1, ""},
      {"white space, no-break space included", {" \t\n\u00a0\u3000"}, 1, ""},
      {"a blank file and empty standard input in a batch", {"a", "\n", ""}, 1, ""},
      {"a NUL from a file",
       {"a\0b"s},
       0,
       "the prompt from --prompt-file notes.txt holds a NUL character (U+0000), which a harness "
       "cannot receive intact; remove it"},
      {"a lone NUL in a batch",
       {"\0"s, "x"},
       2,
       "the prompt from --prompt (prompt 1 of 2) holds a NUL character (U+0000), which a "
       "harness cannot receive intact; remove it"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(refusal(check_prompts(row.prompts, row.flag_count, files)), row.refusal);
  }
}

TEST(RunChecks, ApprovalWarningNotes) {
  const std::string start =
      "`--mode default` may block on an interactive approval prompt for harness `cursor` "
      "headlessly; ";
  const std::string end =
      ". Sync allow-rules (and pass --permit-prompts to silence this), or use --mode bypass / "
      "read-only.";
  EXPECT_TRUE(mode_hangs(*spec_of("cursor"), PermissionMode::default_));
  EXPECT_FALSE(mode_hangs(*spec_of("cursor"), PermissionMode::bypass));
  EXPECT_EQ(
      approval_warning("cursor", PermissionMode::default_, false, 0),
      start + "applying a 120s approval-wait safety deadline (pass --timeout 0 to opt out)" + end);
  EXPECT_EQ(approval_warning("cursor", PermissionMode::default_, true, 0),
            start + "--timeout 0 disables the deadline, so this approval wait is unbounded" + end);
  EXPECT_EQ(approval_warning("cursor", PermissionMode::default_, true, 9),
            start + "relying on the requested --timeout as the deadline backstop" + end);
}

}  // namespace
}  // namespace tallyforge::domain
