// Writing a report-sized document: eight harness results with forty tool-call
// events each, a generic tool input per event and a few hundred bytes of
// answer text, in both layouts, next to nlohmann's own dump() of the same
// content as a yardstick.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "core/support/json/json_write.hpp"

namespace {

using tallyforge::support::JsonLayout;
using tallyforge::support::JsonWriter;
using tallyforge::support::Uint128;

const nlohmann::json& tool_input() {
  static const nlohmann::json input = {
      {"command", "rg --files | head -n 40"},
      {"description", "List the repository's files"},
      {"timeout", 120000},
      {"options", {{"cwd", "/home/user/project"}, {"env", {{"LANG", "C.UTF-8"}}}}},
  };
  return input;
}

void write_event(JsonWriter& w, std::uint64_t index) {
  w.begin_object()
      .member("kind", "tool_call")
      .member("name", "Bash")
      .member("input", tool_input())
      .member("output", "src/main.cpp\nsrc/report.cpp\n\"quoted\" \t tabbed ünïcödé line\n")
      .member("index", index)
      .member("tool_call_id", "toolu_01ABCDEF")
      .member("started_at", "2026-07-29T12:00:00.125Z")
      .member("finished_at", "2026-07-29T12:00:01.375Z")
      .member("duration_ms", Uint128{1250})
      .member("status", "completed")
      .end_object();
}

void write_report(JsonWriter& w) {
  w.begin_object().member("schema_version", "0.12").key("results").begin_array();
  for (int result = 0; result < 8; ++result) {
    w.begin_object()
        .member("harness", "claude-code")
        .member("status", "ok")
        .member("exit_code", 0)
        .member("duration_ms", Uint128{48213})
        .member("text", std::string(400, 'x'))
        .key("usage")
        .begin_object()
        .member("input_tokens", std::uint64_t{12000})
        .member("output_tokens", std::uint64_t{900})
        .member("cost_usd", 0.0125)
        .end_object()
        .key("events")
        .begin_array();
    for (std::uint64_t i = 0; i < 40; ++i) write_event(w, i);
    w.end_array().end_object();
  }
  w.end_array().end_object();
}

void BM_WriteReport(benchmark::State& state) {
  const auto layout = state.range(0) == 0 ? JsonLayout::compact : JsonLayout::pretty;
  // The buffer is reused so the figure is the writer's, not the kernel's
  // page faults on a fresh allocation (which dominate on some VMs).
  std::string out;
  for (auto _ : state) {
    out.clear();
    JsonWriter w(out, layout);
    write_report(w);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_WriteReport)->Arg(0)->Arg(1);

// The same document as a generic value, written by us and by nlohmann.
nlohmann::json report_as_value() {
  std::string text;
  JsonWriter w(text);
  write_report(w);
  return nlohmann::json::parse(text);
}

void BM_WriteGenericValue(benchmark::State& state) {
  const nlohmann::json value = report_as_value();
  std::string out;
  for (auto _ : state) {
    out.clear();
    tallyforge::support::write_json(out, value);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_WriteGenericValue);

void BM_NlohmannDump(benchmark::State& state) {
  const nlohmann::json value = report_as_value();
  std::string out;
  for (auto _ : state) {
    out = value.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_NlohmannDump);

}  // namespace
