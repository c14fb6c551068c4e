/*
 * Pins how token counts, cost and session ids are read from a harness's JSON output, and how a
 * cost is estimated when none was reported. Output is built as JSON, handed to the extractors as
 * text, and compared as a complete result, so an absent figure and a zero are told apart.
 * Estimation works on an already extracted Usage and hands it back unchanged when the harness or
 * model does not fit or a cost is already there.
 */
#include "core/domain/interpret/usage_extraction.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "tests/unit/json_lines.hpp"

namespace tallyforge::domain {
namespace {

using nlohmann::json;

using test_support::lines;

// The arguments follow the member order of Usage; an empty one means the figure was not reported,
// which is not the same as 0.
Usage usage(std::optional<std::uint64_t> in, std::optional<std::uint64_t> out,
            std::optional<std::uint64_t> read, std::optional<std::uint64_t> write,
            std::optional<double> cost) {
  return Usage{in, out, read, write, cost};
}

TEST(UsageExtraction, FindsTheLastFiguresOrSumsSteps) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<UsageFound> found;
  };
  json step1 = {{"type", "step_finish"}, {"part", {{"tokens", {{"input", 3}}}, {"cost", 0.5}}}};
  json step2 = {{"type", "step_finish"}, {"part", {{"tokens", {{"input", 4}}}, {"cost", 0.25}}}};
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Adding two of these in 64 bits would wrap to max - 1, so the sum has to be clamped at max.
  json huge = {{"type", "step_finish"}, {"part", {{"tokens", {{"output", max}}}}}};
  // The last value with usage is taken whole, not merged: in the second case input 1 and cache
  // write 9 are lost and only output 2 remains. A preferred key blocks its fallback by being
  // present, even as null, so the 7 is not used. 3.0 is refused because it parses as a
  // floating-point number.
  const std::vector<Case> cases = {
      {"result line",
       lines({{{"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}, {"total_cost_usd", 0.01}}}),
       UsageFound{usage(10, 5, {}, {}, 0.01), "json"}},
      {"only the later value is read",
       lines({{{"usage", {{"input_tokens", 1}, {"cache_creation_input_tokens", 9}}}},
              {{"usage", {{"output_tokens", 2}}}}}),
       UsageFound{usage({}, 2, {}, {}, {}), "json"}},
      {"a present cache-read key blocks the fallback",
       lines({{{"usage", {{"cache_read_input_tokens", nullptr}, {"cached_input_tokens", 7}}}}}),
       std::nullopt},
      {"the fallback cache-read key", lines({{{"usage", {{"cached_input_tokens", 7}}}}}),
       UsageFound{usage({}, {}, 7, {}, {}), "json"}},
      {"a string total cost blocks cost_usd", lines({{{"total_cost_usd", "1"}, {"cost_usd", 1}}}),
       std::nullopt},
      {"counts must be non-negative integers",
       lines({{{"usage", {{"input_tokens", 3.0}, {"output_tokens", -3}}}}}), std::nullopt},
      {"pretty output is one value", json{{"usage", {{"input_tokens", 4}}}}.dump(2),
       UsageFound{usage(4, {}, {}, {}, {}), "json"}},
      {"steps are summed", lines({step1, step2}),
       UsageFound{usage(7, {}, {}, {}, 0.75), "json:summed-steps"}},
      {"a usage value wins over steps", lines({step1, {{"usage", {{"input_tokens", 1}}}}, step2}),
       UsageFound{usage(1, {}, {}, {}, {}), "json"}},
      {"step sums saturate", lines({huge, huge}),
       UsageFound{usage({}, max, {}, {}, {}), "json:summed-steps"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_usage(c.output), c.found);
  }
}

TEST(UsageExtraction, SessionIdIsTheFirstUsableKey) {
  EXPECT_EQ(extract_session_id(lines({{{"session_id", ""}}, {{"sessionID", "s2"}}})), "s2");
  EXPECT_EQ(extract_session_id(lines({{{"thread_id", "t"}, {"session_id", "s"}}})), "s");
  // A wrongly typed session_id ends the search within its object, so thread_id is not tried.
  EXPECT_EQ(extract_session_id(lines({{{"session_id", 5}, {"thread_id", "t"}}})), std::nullopt);
}

TEST(UsageExtraction, BilledUsage) {
  json zeros = {{"usage", {{"input_tokens", 0}}}, {"total_cost_usd", 0}};
  EXPECT_FALSE(shows_billed_usage(zeros));
  // One non-empty modelUsage entry is enough to count as billed, even beside zero tokens and zero
  // cost.
  zeros["modelUsage"] = {{"m", 1}};
  EXPECT_TRUE(shows_billed_usage(zeros));
  EXPECT_FALSE(shows_billed_usage(json{{"modelUsage", json::object()}}));
}

TEST(UsageExtraction, EstimatesCodexCost) {
  // Cached tokens are part of the input count: (800 * 1.25 + 200 * 0.125 + 100 * 10) / 1000000 =
  // 0.002025.
  Usage tokens = usage(1000, 100, 200, {}, {});
  EXPECT_DOUBLE_EQ(*estimate_cost("codex", "gpt-5-codex", tokens).cost_usd, 0.002025);
  // More cached than input tokens: the cached count is cut to 100, so the uncached remainder is 0
  // and cannot underflow.
  Usage capped = usage(100, 0, 500, {}, {});
  EXPECT_DOUBLE_EQ(*estimate_cost("codex", "gpt-5-codex", capped).cost_usd, 100 * 0.125 / 1000000);
  EXPECT_EQ(estimate_cost("codex", "gpt-5", tokens), tokens);
  EXPECT_EQ(estimate_cost("claude-code", "gpt-5-codex", tokens), tokens);
  Usage priced = usage(1000, 100, {}, {}, 3.0);
  EXPECT_EQ(estimate_cost("codex", "gpt-5-codex", priced), priced);
}

}  // namespace
}  // namespace tallyforge::domain
