/*
 * Chooses how long prompt and system texts travel so that they stay off the argument list where
 * the harness allows it, and words a warning where it does not. The choice rests on byte counts
 * and the harness's spec alone; no text is passed in or moved here. build_launch_plan uses it for
 * schema retries with a system size of 0 and takes only the delivery from the result.
 */
#include "core/domain/harness/prompt_delivery.hpp"

namespace tallyforge::domain {
namespace {

// A text of exactly k_long_text_bytes still counts as short.
bool is_long(std::size_t bytes) { return bytes > k_long_text_bytes; }

// Rounds down: 2047 bytes read as "1".
std::string kib(std::size_t bytes) { return std::to_string(bytes / 1024); }

}  // namespace

LongTextPlan plan_long_texts(const HarnessSpec& spec, std::size_t prompt_bytes,
                             std::size_t system_bytes, PromptDelivery delivery) {
  LongTextPlan plan;
  plan.delivery = delivery;
  const bool long_prompt = is_long(prompt_bytes);
  const bool long_system = is_long(system_bytes);
  if (!long_prompt && !long_system) return plan;

  plan.system_file = long_system && spec.system_file_flag.has_value();
  // A system text the harness folds into its prompt travels with the prompt
  // on standard input.
  const bool system_rides_prompt = long_system && spec.system_inline;
  // Protocol delivery is kept whatever the sizes, since its prompt is not on the command line.
  if (spec.supports_prompt_stdin && (long_prompt || system_rides_prompt) &&
      delivery != PromptDelivery::protocol) {
    plan.delivery = PromptDelivery::standard_input;
  }

  if (long_prompt && !spec.supports_prompt_stdin) {
    plan.prompt_warning = "the prompt for harness `" + std::string(spec.id) + "` is " +
                          kib(prompt_bytes) +
                          " KiB and cannot be delivered off the argv (no stdin/file route "
                          "wired) \u2014 it stays inline and may exceed the OS argument limit "
                          "(E2BIG) at spawn.";
  }
  // A long system text needs no warning when a file carries it, or when it is folded into a prompt
  // that standard input can take. Being inline is not enough without standard input.
  if (long_system && !plan.system_file && (!spec.system_inline || !spec.supports_prompt_stdin)) {
    plan.system_warning = "the --system prompt for harness `" + std::string(spec.id) + "` is " +
                          kib(system_bytes) +
                          " KiB and cannot be delivered off the argv (no system file flag; its "
                          "system does not ride the prompt) \u2014 it stays inline and may "
                          "exceed the OS argument limit (E2BIG) at spawn.";
  }
  return plan;
}

// The process id and job number keep concurrent runs and jobs apart: "codex", 812 and 3 give
// "tallyforge-input-codex-812-3.txt".
std::string temp_input_name(std::string_view harness, std::int64_t pid, std::size_t job) {
  return "tallyforge-input-" + std::string(harness) + "-" + std::to_string(pid) + "-" +
         std::to_string(job) + ".txt";
}

}  // namespace tallyforge::domain
