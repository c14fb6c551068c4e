// Delivery of long prompts: what to do with a prompt or a system text that
// is too long for one command-line argument.
//
// A text of more than 65536 bytes may exceed the operating system's limit on
// one argument and make the harness fail to start. plan_long_texts decides,
// for one candidate, whether its system text goes into a temporary file
// behind the harness's system-file flag, whether its prompt moves to
// standard input, and which warnings to print for what has to stay on the
// command line. temp_input_name gives the temporary file's name.
//
// Leaves out writing the file (core/io/run/temp_files.hpp) and building the
// command line (launch_plan.hpp). Pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/harness/harness_registry.hpp"
#include "core/domain/harness/launch_plan.hpp"

namespace tallyforge::domain {

// A text longer than this many bytes is long.
inline constexpr std::size_t k_long_text_bytes = 65536;

struct LongTextPlan {
  // Write the system text to a temporary file and pass its path instead.
  bool system_file = false;
  // The delivery the launch request takes (unchanged when nothing moves).
  PromptDelivery delivery = PromptDelivery::argument;
  // Warning texts, without "tallyforge: warning: "; the prompt's comes first.
  std::optional<std::string> prompt_warning;
  std::optional<std::string> system_warning;
};

// The plan for one candidate: `prompt_bytes` and `system_bytes` (0 without a
// system text) are the lengths of the texts, `delivery` the delivery chosen
// so far (protocol delivery is never changed).
LongTextPlan plan_long_texts(const HarnessSpec& spec, std::size_t prompt_bytes,
                             std::size_t system_bytes, PromptDelivery delivery);

// "tallyforge-input-{harness}-{pid}-{job}.txt": unique within a run by the
// job index, and between runs by the process id.
std::string temp_input_name(std::string_view harness, std::int64_t pid, std::size_t job);

}  // namespace tallyforge::domain
