/*
 * Turns the JSON values in a harness's output into usage figures and a session id. Both extract
 * functions feed the values one by one to a scanner, which holds what must survive between values
 * and is asked for its answer after the last. A value that carries figures of its own outranks
 * step records, whose sums are only a fallback. Pricing stands apart from the scan and works on
 * figures that are already filled in.
 */
#include "core/domain/interpret/usage_extraction.hpp"

#include <nlohmann/json.hpp>

#include "core/domain/interpret/output_values.hpp"
#include "core/support/json/json_access.hpp"

namespace tallyforge::domain {
namespace {

using namespace support::json_access;

// Integers pass as well as fractions, so a reported cost of 0 is present, while a cost written as
// a string is absent.
std::optional<double> as_cost(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

void add_count(std::optional<std::uint64_t>& sum, const Json* value) {
  if (std::optional<std::uint64_t> count = as_uint64(value)) add_to_sum(sum, *count);
}

}  // namespace

std::vector<nlohmann::json> json_lines(std::string_view stdout_text) {
  std::vector<nlohmann::json> values;
  OutputReading(stdout_text).for_each_json_line([&values](const Json& value) {
    values.push_back(value);
  });
  return values;
}

std::optional<UsageFound> usage_of_value(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  Usage usage;
  if (const Json* figures = member(value, "usage"); is_object(figures)) {
    usage.input_tokens = as_uint64(member(*figures, "input_tokens"));
    usage.output_tokens = as_uint64(member(*figures, "output_tokens"));
    // The second name is read only when nothing is found under the first. A first value that is
    // found but is no valid count leaves the figure absent.
    const Json* cache_read = member(*figures, "cache_read_input_tokens");
    if (cache_read == nullptr) cache_read = member(*figures, "cached_input_tokens");
    usage.cache_read_tokens = as_uint64(cache_read);
    usage.cache_write_tokens = as_uint64(member(*figures, "cache_creation_input_tokens"));
  }
  const Json* cost = member(value, "total_cost_usd");
  if (cost == nullptr) cost = member(value, "cost_usd");
  usage.cost_usd = as_cost(cost);
  // An object without one usable figure is no find, so it cannot displace an earlier one in
  // UsageScanner.
  if (usage.empty()) return std::nullopt;
  return UsageFound{usage, "json"};
}

void UsageScanner::on_value(const nlohmann::json& value) {
  if (std::optional<UsageFound> found = usage_of_value(value)) {
    // The new find replaces the old one whole, with no merging: input 10 and output 5 followed by
    // a value with only input 7 leaves output absent.
    m_last = std::move(found);
    return;
  }
  if (!member_is(value, "type", "step_finish")) return;
  const Json* part = member(value, "part");
  if (!is_object(part)) return;
  if (const Json* tokens = member(*part, "tokens"); is_object(tokens)) {
    add_count(m_step_sums.input_tokens, member(*tokens, "input"));
    add_count(m_step_sums.output_tokens, member(*tokens, "output"));
    if (const Json* cache = member(*tokens, "cache"); is_object(cache)) {
      add_count(m_step_sums.cache_read_tokens, member(*cache, "read"));
      add_count(m_step_sums.cache_write_tokens, member(*cache, "write"));
    }
  }
  // The cost sits beside `tokens` in the part, so a step without token counts still adds its cost.
  if (std::optional<double> cost = as_cost(member(*part, "cost"))) {
    add_to_sum(m_step_sums.cost_usd, *cost);
  }
}

std::optional<UsageFound> UsageScanner::finish() const {
  if (m_last) return m_last;
  if (m_step_sums.empty()) return std::nullopt;
  return UsageFound{m_step_sums, "json:summed-steps"};
}

std::optional<UsageFound> extract_usage(std::string_view stdout_text) {
  UsageScanner scanner;
  OutputReading(stdout_text).for_each_json_line([&scanner](const Json& value) {
    scanner.on_value(value);
  });
  return scanner.finish();
}

// Zeros are no evidence: a value with input_tokens 0 and total_cost_usd 0 counts as billed only if
// its `modelUsage` is a non-empty object.
bool shows_billed_usage(const nlohmann::json& value) {
  if (std::optional<UsageFound> found = usage_of_value(value)) {
    const Usage& usage = found->usage;
    for (const auto& count : {usage.input_tokens, usage.output_tokens, usage.cache_read_tokens,
                              usage.cache_write_tokens}) {
      if (count.value_or(0) > 0) return true;
    }
    if (usage.cost_usd.value_or(0.0) > 0.0) return true;
  }
  return is_non_empty_object(member(value, "modelUsage"));
}

void SessionIdScanner::on_value(const nlohmann::json& value) {
  if (m_session_id || !value.is_object()) return;
  for (std::string_view key : {"session_id", "sessionID", "thread_id"}) {
    const Json* id = member(value, key);
    if (id == nullptr) continue;
    const std::string* text = as_string(id);
    if (text != nullptr && !text->empty()) m_session_id = *text;
    // The first key present settles this value, even when its text is empty or no string. A later
    // value can still supply the id.
    return;
  }
}

std::optional<std::string> extract_session_id(std::string_view stdout_text) {
  SessionIdScanner scanner;
  OutputReading(stdout_text).for_each_json_line([&scanner](const Json& value) {
    scanner.on_value(value);
  });
  return scanner.result();
}

Usage estimate_cost(std::string_view harness_id, const std::optional<std::string>& model,
                    Usage usage) {
  if (usage.cost_usd || harness_id != "codex" || model != "gpt-5-codex" || !usage.input_tokens ||
      !usage.output_tokens) {
    return usage;
  }
  std::uint64_t input = *usage.input_tokens;
  // Cached tokens are priced as a part of the input. The cap keeps the unsigned subtraction below
  // from wrapping when more are reported cached than read.
  std::uint64_t cached = std::min(usage.cache_read_tokens.value_or(0), input);
  std::uint64_t uncached = input - cached;
  // US dollars per million tokens: 1.25 input, 0.125 cached input, 10 output.
  double cost = static_cast<double>(uncached) * 1.25 + static_cast<double>(cached) * 0.125;
  cost += static_cast<double>(*usage.output_tokens) * 10.0;
  // With 1,000,000 input tokens, 200,000 of them cached, and 10,000 output, the sum is 1,000,000 +
  // 25,000 + 100,000, which gives 1.125 dollars.
  usage.cost_usd = cost / 1000000.0;
  return usage;
}

}  // namespace tallyforge::domain
