// Interpreting one finished attempt of about 10 MB: a Claude Code
// stream-json transcript with text, thinking, tool calls of several tools,
// tool results from a few hundred bytes to tens of kilobytes (file reads,
// command output with escapes and non-ASCII text), one stamped line per
// stdout line, and a final result line with usage. Measured end to end:
// events with their pairing and timing, answer text, usage, session id and
// failure classification, from the same inputs the run engine passes.
// Reports bytes per second of stdout and the process's peak resident size.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/domain/interpret/output_interpretation.hpp"
#include "core/support/time/utc_time.hpp"

namespace {

using namespace tallyforge::domain;
using nlohmann::json;

constexpr std::size_t k_target_bytes = 10 * 1000 * 1000;
const std::string k_session = "a69a223b-0a6f-4073-9429-5f1e2c3d4b5a";

std::string filler(std::mt19937& rng, std::size_t size) {
  static const std::vector<std::string> words = {"fn",          "return",     "let",        "const",
                                                 "src/main.rs", "error:",     "warning:",   "ok",
                                                 "passed",      "→",          "naïve",      "{",
                                                 "}",           "\"quoted\"", "\\path\\to", "\t",
                                                 "  ",          "42",         "0x1f",       "TODO"};
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::string text;
  while (text.size() < size) {
    text += words[pick(rng)];
    text += (pick(rng) % 9 == 0) ? '\n' : ' ';
  }
  return text;
}

struct Transcript {
  std::string stdout_text;
  LineTimes times{1785326400000, {}};
};

Transcript make_transcript() {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_int_distribution<std::size_t> small(200, 2000);
  std::uniform_int_distribution<std::size_t> large(4000, 40000);
  Transcript transcript;
  tallyforge::support::UnixMillis offset = 0;
  auto push = [&](const json& value) {
    offset += 37;
    transcript.times.stamps.push_back({transcript.times.stamps.size(), offset});
    transcript.stdout_text += value.dump() + "\n";
  };
  push({{"type", "system"},
        {"subtype", "init"},
        {"session_id", k_session},
        {"model", "claude-sonnet-4-5"}});
  for (int turn = 0; transcript.stdout_text.size() < k_target_bytes; ++turn) {
    std::string id = "toolu_" + std::to_string(turn);
    json blocks = json::array();
    if (kind(rng) < 4)
      blocks.push_back({{"type", "thinking"}, {"thinking", filler(rng, small(rng) / 2)}});
    blocks.push_back({{"type", "text"}, {"text", filler(rng, 120)}});
    int tool = kind(rng);
    json input = tool < 5 ? json{{"command", "cargo test -- --nocapture " + std::to_string(turn)},
                                 {"description", "Run tests"}}
                 : tool < 8
                     ? json{{"file_path", "/repo/src/module_" + std::to_string(turn) + ".rs"}}
                     : json{{"pattern", "fn main"}, {"path", "/repo"}};
    std::string name = tool < 5 ? "Bash" : tool < 8 ? "Read" : "Grep";
    blocks.push_back({{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}});
    push({{"type", "assistant"},
          {"message",
           {{"id", "msg_" + std::to_string(turn)},
            {"role", "assistant"},
            {"content", blocks},
            {"usage", {{"input_tokens", 12}, {"output_tokens", 80}}}}},
          {"session_id", k_session}});
    std::size_t size = kind(rng) < 7 ? small(rng) : large(rng);
    push({{"type", "user"},
          {"message",
           {{"role", "user"},
            {"content",
             {{{"type", "tool_result"},
               {"tool_use_id", id},
               {"content", filler(rng, size)},
               {"is_error", kind(rng) == 0}}}}}},
          {"session_id", k_session}});
  }
  push({{"type", "assistant"},
        {"message",
         {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", "All tests pass."}}}}}},
        {"session_id", k_session}});
  push(
      {{"type", "result"},
       {"subtype", "success"},
       {"is_error", false},
       {"result", "All tests pass."},
       {"session_id", k_session},
       {"total_cost_usd", 1.234},
       {"usage",
        {{"input_tokens", 120000}, {"output_tokens", 9000}, {"cache_read_input_tokens", 800000}}}});
  return transcript;
}

const Transcript& transcript() {
  static const Transcript made = make_transcript();
  return made;
}

AttemptOutput attempt_of(const Transcript& input, Status status) {
  AttemptOutput output;
  output.stdout_text = input.stdout_text;
  output.line_stamps = input.times.stamps;
  output.start_ms = input.times.start_ms;
  output.status = status;
  output.duration_ms = 600000;
  output.format = OutputFormat::stream_json;
  output.failure_dialect = FailureDialect::claude;
  return output;
}

void BM_InterpretClaudeStreamJson(benchmark::State& state) {
  const Transcript& input = transcript();
  AttemptOutput output = attempt_of(input, Status::ok);
  for (auto _ : state) {
    Interpretation found = interpret_attempt(output);
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.stdout_text.size()));
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["input_MB"] = static_cast<double>(input.stdout_text.size()) / 1e6;
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_InterpretClaudeStreamJson)->Unit(benchmark::kMillisecond);

// Yardstick: only nlohmann's parse of every line into a value and its
// destruction, the floor under any interpretation built on its values.
void BM_ParseLinesOnly(benchmark::State& state) {
  const Transcript& input = transcript();
  for (auto _ : state) {
    std::size_t values = 0;
    std::string_view rest = input.stdout_text;
    while (!rest.empty()) {
      const std::size_t newline = rest.find('\n');
      json value = json::parse(rest.substr(0, newline), nullptr, false);
      values += value.is_discarded() ? 0U : 1U;
      rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
    }
    benchmark::DoNotOptimize(values);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.stdout_text.size()));
}
BENCHMARK(BM_ParseLinesOnly)->Unit(benchmark::kMillisecond);

// The same transcript ending in failure: the text rules lower-case the whole
// output once.
void BM_InterpretFailedAttempt(benchmark::State& state) {
  const Transcript& input = transcript();
  AttemptOutput output = attempt_of(input, Status::nonzero);
  output.stderr_text = "Error: API Error: 529 overloaded";
  for (auto _ : state) {
    Interpretation found = interpret_attempt(output);
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.stdout_text.size()));
}
BENCHMARK(BM_InterpretFailedAttempt)->Unit(benchmark::kMillisecond);

}  // namespace
