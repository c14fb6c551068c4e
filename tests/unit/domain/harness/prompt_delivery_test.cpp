/*
 * Checks how a launch plan moves long prompt and system texts off the argument list. The planner
 * takes a harness record, two byte counts and the delivery chosen so far, and returns the delivery
 * to use, whether the system text goes to a file, and a warning for each text that must stay
 * inline. Since only lengths go in, no long strings are built here.
 */
#include "core/domain/harness/prompt_delivery.hpp"

#include <gtest/gtest.h>

namespace tallyforge::domain {
namespace {

TEST(PromptDelivery, LongTextsMoveOffTheArgumentList) {
  struct Row {
    std::string name;
    std::string harness;
    std::size_t prompt, system;
    PromptDelivery before;
    bool system_file;
    PromptDelivery after;
    bool prompt_warning, system_warning;
  };
  using enum PromptDelivery;
  // The limit of 65536 bytes is inclusive and applies to each text by itself: goose keeps 65536
  // for both, and one byte more moves the prompt. For codex a 10-byte prompt still switches to
  // stdin, because the 70000-byte system text travels with it.
  const std::vector<Row> rows = {
      {"65536 bytes stay", "goose", 65536, 65536, argument, false, argument, false, false},
      {"65537 bytes go to stdin", "goose", 65537, 0, argument, false, standard_input, false, false},
      {"a long system text goes to a file", "claude-code", 10, 70000, argument, true, argument,
       false, false},
      {"a long system text rides the prompt", "codex", 10, 70000, argument, false, standard_input,
       false, false},
      {"a long system text with nowhere to go", "goose", 10, 70000, argument, false, argument,
       false, true},
      {"a controlled turn keeps protocol delivery", "codex", 70000, 0, protocol, false, protocol,
       false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const LongTextPlan plan =
        plan_long_texts(*find_harness(row.harness), row.prompt, row.system, row.before);
    EXPECT_EQ(plan.system_file, row.system_file);
    EXPECT_EQ(plan.delivery, row.after);
    EXPECT_EQ(plan.prompt_warning.has_value(), row.prompt_warning);
    EXPECT_EQ(plan.system_warning.has_value(), row.system_warning);
  }
}

TEST(PromptDelivery, WarningTexts) {
  // Sizes are shown in whole KiB, rounded down: 70000 / 1024 is 68.4, printed as 68.
  const LongTextPlan plan =
      plan_long_texts(*find_harness("goose"), 10, 70000, PromptDelivery::argument);
  EXPECT_EQ(plan.system_warning,
            "the --system prompt for harness `goose` is 68 KiB and cannot be delivered off the "
            "argv (no system file flag; its system does not ride the prompt) \u2014 it stays "
            "inline and may exceed the OS argument limit (E2BIG) at spawn.");

  // A copy of the record is altered, so the registry entry that other tests look up stays as it
  // was. Without stdin both texts are stuck, and each gets its own warning.
  HarnessSpec no_stdin = *find_harness("goose");
  no_stdin.supports_prompt_stdin = false;
  const LongTextPlan stuck = plan_long_texts(no_stdin, 70000, 70000, PromptDelivery::argument);
  EXPECT_EQ(stuck.delivery, PromptDelivery::argument);
  EXPECT_EQ(stuck.prompt_warning,
            "the prompt for harness `goose` is 68 KiB and cannot be delivered off the argv (no "
            "stdin/file route wired) \u2014 it stays inline and may exceed the OS argument limit "
            "(E2BIG) at spawn.");
  EXPECT_TRUE(stuck.system_warning.has_value());
}

TEST(PromptDelivery, TempFileName) {
  EXPECT_EQ(temp_input_name("claude-code", 4242, 1), "tallyforge-input-claude-code-4242-1.txt");
}

}  // namespace
}  // namespace tallyforge::domain
