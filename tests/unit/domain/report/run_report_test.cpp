/*
 * Checks the forms of a RunReport: pretty and compact JSON, the stream lines and the text view.
 * One richly filled report is compared with golden files, while small reports built inside the
 * tests pin rules that are easier to read inline, such as keys that stay when unset, text headers
 * and shell quoting. The golden files live in the source tree and can be rewritten by the test run
 * itself, so a change in output needs a look at their diff.
 */
#include "core/domain/report/run_report.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/domain/report/run_report_text.hpp"
#include "core/domain/report/stream_line.hpp"
#include "core/support/json/json_write.hpp"

namespace tallyforge::domain {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The build has to define TALLYFORGE_SOURCE_DIR, so that the files are found whatever the working
// directory is.
fs::path reports_dir() { return fs::path(TALLYFORGE_SOURCE_DIR) / "tests/fixtures/reports"; }

std::string read_text_file(const fs::path& path) {
  // Binary mode keeps line endings as stored, so the comparison is byte for byte.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Compares with a golden file; TALLYFORGE_UPDATE_GOLDEN=1 rewrites it.
void expect_golden(const std::string& name, const std::string& actual) {
  fs::path path = reports_dir() / name;
  // Only the presence of the variable counts, so even 0 turns rewriting on. The comparison below
  // then reads back what was just written, so such a run proves nothing about the output.
  if (std::getenv("TALLYFORGE_UPDATE_GOLDEN") != nullptr) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read again.
    std::ofstream(path, std::ios::binary) << actual;
  }
  EXPECT_EQ(actual, read_text_file(path)) << name;
}

std::string write(const RunReport& report, support::JsonLayout layout) {
  std::string out;
  support::JsonWriter writer(out, layout);
  serialize_run_report(report, writer);
  // EXPECT is used because ASSERT needs a function returning void; on failure the text so far is
  // still returned.
  EXPECT_TRUE(writer.finish().has_value());
  return out;
}

ActionEvent event(std::string kind, std::uint64_t index) {
  ActionEvent made;
  made.kind = std::move(kind);
  made.index = index;
  return made;
}

// Builds the report behind the golden files, with four results: finished, failed on quota, skipped
// and planned. Changing a value here can change those files as well. The result with events has to
// stay first, because the golden test takes its event from results[0].
RunReport rich_report() {
  RunReport report;
  report.tallyforge_version = "0.25.1";
  report.prompt = "List the files\nand say how many there are";
  report.model = "sonnet";
  report.resume = "a69a223b-0a6f-4073-9429-5f1e2c3d4b5a";
  report.fork = true;
  report.session = SessionInfo{"nightly-review", SessionPhase::continue_, "tok-1", std::nullopt};
  report.permission_mode = PermissionMode::bypass;
  report.bypass_permissions = true;
  report.schema = json::parse(
      R"({"type":"object","required":["count"],"properties":{"count":{"type":"integer"}}})");
  report.schema_max_retries = 2;
  report.batch = BatchInfo{BatchStrategy::min_tokens, 2, false};
  report.fallback =
      FallbackSummary{"claude-code",
                      {FallThrough{"cursor", SkipReason::not_installed, "`cursor-agent` not found"},
                       FallThrough{"goose", SkipReason::rate_limit, std::nullopt}},
                      false};
  report.mock_rules = json::parse(R"({"rules":[{"match":{"tool":"Bash"},"action":"deny"}]})");
  report.spy_file = "/tmp/spy.jsonl";
  report.history_file = "/home/u/.local/state/tallyforge/history/repo/2026-07-29.jsonl";
  report.config_files = {"/home/u/.config/tallyforge/config.toml"};
  report.control =
      ControlReport{"/run/user/1000/tallyforge/nightly-review.sock",
                    ControlMechanism::claude_control_request,
                    {InterruptRecord{true, true, std::nullopt, "2026-07-29T12:00:03Z"}},
                    std::nullopt};

  HarnessResult ok;
  ok.harness = ok.harness_id = "claude-code";
  ok.bin = "/usr/local/bin/claude";
  ok.prompt = "List the files\nand say how many there are";
  ok.model = "sonnet";
  ok.observed_model = "claude-sonnet-4-5";
  ok.exit_code = 0;
  ok.duration_ms = 4200;
  ok.telemetry = StdoutObserved{1500};
  ok.command = {"claude", "-p", "List the files", "--output-format", "stream-json"};
  ok.output_format = OutputFormat::stream_json;
  // The CRLF line endings and terminal codes make the golden files record how each form treats
  // such characters.
  ok.text = "Two entries:\r\n- README.md\r\n- src \x1b[1mdone\x1b[0m";
  ok.text_source = "stream-json:result";
  ok.usage = Usage{1200, 85, 5000, 300, 0.0125};
  ok.usage_source = "json";
  ok.session_id = "a69a223b-0a6f-4073-9429-5f1e2c3d4b5a";
  ActionEvent call = event("tool_call", 0);
  call.name = "Bash";
  call.input = json::parse(R"({"description":"List files","command":"ls -la"})");
  call.tool_call_id = "toolu_01";
  call.started_at = "2026-07-29T12:00:01.200Z";
  call.finished_at = "2026-07-29T12:00:02.500Z";
  call.duration_ms = 1300;
  call.status = ToolCallStatus::completed;
  call.timing_source = TimingSource::stdout_observed;
  ActionEvent result = event("tool_result", 1);
  result.name = "Bash";
  result.output = "README.md\nsrc";
  result.tool_call_id = "toolu_01";
  result.status = ToolCallStatus::completed;
  ok.events = std::vector<ActionEvent>{call, result};
  ok.events_source = "stream-json:content-blocks";
  ok.structured = json::parse(R"({"count":2,"names":["README.md","src"]})");
  ok.schema_valid = true;
  ok.schema_attempts = 1;
  ok.work = RunWork::done;
  ok.stdout_text = "{\"type\":\"result\"}\n";

  HarnessResult quota;
  quota.harness = quota.harness_id = "codex";
  quota.variant = "work";
  quota.bin = "/usr/bin/codex";
  quota.status = Status::nonzero;
  quota.prompt = "and say how many there are";
  quota.exit_code = 1;
  // This is 18446744073709551621, beyond 64 bits, so a duration cut to std::uint64_t on its way
  // out would show up as 5.
  quota.duration_ms = (support::UnixMillis{1} << 64) + 5;
  quota.telemetry =
      ProviderMeasured{"2026-07-29T12:00:00.000Z", std::nullopt, 900, 2000, std::nullopt};
  quota.command = {"codex", "exec", "--json"};
  quota.output_format = OutputFormat::json;
  // An empty list is not the same as an unset one: this result has a list without events, while
  // the skipped and planned results leave the field unset.
  quota.events = std::vector<ActionEvent>{};
  quota.events_source = "json:codex-items";
  quota.schema_valid = false;
  quota.schema_attempts = 3;
  quota.schema_error = "/count: expected integer";
  quota.failure_kind = FailureKind::quota;
  quota.failure_kind_source = "stdout";
  quota.work = RunWork::none;
  quota.stderr_text = "error: usage limit\n";
  quota.error = "harness `codex` hit its usage limit";

  HarnessResult skipped;
  skipped.harness = skipped.harness_id = "cursor";
  skipped.bin = "cursor-agent";
  skipped.available = false;
  skipped.status = Status::skipped;
  skipped.command = {"cursor-agent"};
  skipped.error = "`cursor-agent` not found on PATH";

  HarnessResult planned;
  planned.harness = planned.harness_id = "goose";
  planned.bin = "goose";
  planned.status = Status::planned;
  // These words hold what a shell would act on: a quote, a command substitution, a tilde, a
  // semicolon, a star, an empty word and a leading equals sign.
  planned.command = {"goose", "run", "-t", "it's $(rm -rf ~); echo *", "", "--name=x", "=lsof"};

  report.results = {ok, quota, skipped, planned};
  return report;
}

TEST(RunReport, GoldenForms) {
  RunReport report = rich_report();
  expect_golden("rich.pretty.json", write(report, support::JsonLayout::pretty) + "\n");
  expect_golden("rich.compact.json", write(report, support::JsonLayout::compact) + "\n");
  expect_golden("rich.stream.jsonl", *stream_event_line(report.results[0].events->at(0)) + "\n" +
                                         *stream_result_line(report) + "\n");
  expect_golden("rich.txt", render_run_report_text(report));
}

TEST(RunReport, CompactAndPrettyCarryTheSameDocument) {
  RunReport report = rich_report();
  std::string compact = write(report, support::JsonLayout::compact);
  // Parsed values are compared, so spacing and key order do not matter here.
  EXPECT_EQ(json::parse(compact), json::parse(write(report, support::JsonLayout::pretty)));
  // A stream line must not be broken in two, so the newlines in the prompt have to come out
  // escaped.
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  std::string line = *stream_result_line(report);
  EXPECT_EQ(line, R"({"type":"result","report":)" + compact + "}");
}

TEST(RunReport, AllSkippedReportKeepsEveryKey) {
  RunReport report;
  report.prompt = "hi";
  HarnessResult skipped;
  skipped.harness = skipped.harness_id = skipped.bin = "goose";
  skipped.available = false;
  skipped.status = Status::skipped;
  report.results = {skipped};
  json document = json::parse(write(report, support::JsonLayout::compact));
  // Unset values are written as null, [] or an empty string, but their keys stay. A new field in
  // the JSON means raising these counts.
  EXPECT_EQ(document.size(), 21u);
  EXPECT_EQ(document["config_files"], json::array());
  EXPECT_TRUE(document["schema_max_retries"].is_null());
  const json& entry = document["results"][0];
  EXPECT_EQ(entry.size(), 31u);
  EXPECT_EQ(
      entry["usage"],
      json::parse(
          R"({"input_tokens":null,"output_tokens":null,"cache_read_tokens":null,"cache_write_tokens":null,"cost_usd":null})"));
  EXPECT_EQ(entry["stdout"], "");
  EXPECT_TRUE(entry["telemetry"].is_null());
  EXPECT_EQ(render_run_report_text(report),
            "prompt: hi\nmode: default\n\ngoose: skipped \xC2\xB7 exit null \xC2\xB7 not run\n  "
            "text: null (not run)\n");
}

TEST(RunReport, EmptyReportTextIsTheHeaderAlone) {
  RunReport report;
  // Only the first line of the prompt is shown, and here it is empty.
  report.prompt = "\nsecond line";
  report.dry_run = true;
  report.control = ControlReport{"/s", ControlMechanism::acp_cancel, {}, std::nullopt};
  EXPECT_EQ(render_run_report_text(report),
            "prompt: \nmode: default \xC2\xB7 dry run\ncontrol: acp-cancel \xC2\xB7 socket /s "
            "\xC2\xB7 0 interrupts\n");
}

// A prompt the harness reads on standard input (OpenCode's, any long one)
// is not on the command line: the line shows it piped in, quoted as a word.
TEST(RunReport, PlannedCommandShowsThePromptPipedIn) {
  RunReport report;
  report.prompt = "it's $HOME";
  report.dry_run = true;
  HarnessResult planned;
  planned.harness = planned.harness_id = planned.bin = "opencode";
  planned.status = Status::planned;
  planned.command = {"opencode", "run", "--format", "default"};
  planned.command_stdin = "it's $HOME";
  report.results = {planned};
  // printf '%s' passes the prompt on without adding a newline or interpreting backslashes in it.
  // The quoted prompt stands before the pipe and the command words after it.
  EXPECT_EQ(
      render_run_report_text(report),
      "prompt: it's $HOME\nmode: default \xC2\xB7 dry run\n\nopencode: planned \xC2\xB7 exit "
      "null \xC2\xB7 not run\n  command: printf '%s' 'it'\\''s $HOME' | opencode run --format "
      "default\n  text: null (dry run, nothing executed)\n");
  // The JSON report keeps its keys: `command` is the argument list.
  const json entry = json::parse(write(report, support::JsonLayout::compact))["results"][0];
  // The count is the same as for the skipped result above, so command_stdin adds no key.
  EXPECT_EQ(entry.size(), 31u);
  EXPECT_EQ(entry["command"], json::array({"opencode", "run", "--format", "default"}));
}

TEST(RunReport, ShellQuotingKeepsEveryWordLiteral) {
  struct Case {
    std::string word;
    std::string shown;
  };
  // An equals sign may stand bare inside a word but not at its start, where zsh would expand it to
  // a program's path. A quote cannot be escaped inside single quotes, so it's closes them, adds \'
  // and opens them again. The empty word needs '' or it would vanish from the command, and letters
  // outside ASCII are quoted too.
  const std::vector<Case> cases = {
      {"plain-word_1.2/x:y=z,@%+", "plain-word_1.2/x:y=z,@%+"},
      {"it's", R"('it'\''s')"},
      {"", "''"},
      {"a b", "'a b'"},
      {"$HOME", "'$HOME'"},
      {"a;b", "'a;b'"},
      {"`id`", "'`id`'"},
      {"*.txt", "'*.txt'"},
      {"=ls", "'=ls'"},
      {"~/x", "'~/x'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {c.word};
    EXPECT_EQ(shell_quote_words(words), std::vector<std::string>{c.shown}) << c.word;
  }
}

}  // namespace
}  // namespace tallyforge::domain
