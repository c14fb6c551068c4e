// The launch plan: what one harness invocation runs and sends.
//
// Every invocation (a real run, a retry, a forked batch job, a dry run, the
// example command of a `list` row) is described by a LaunchRequest and
// turned into a LaunchPlan by build_launch_plan: it finishes the prompt (mode
// prefix, schema instructions, retry text), decides what goes to standard
// input, calls the harness's own argument builder and appends the user's
// extra arguments. Also here: the small helpers that the builders and the run
// engine share (the prompt argument with the system text folded in, the
// reasoning arguments).
//
// A prompt argument that begins with "-" is never left where the harness
// could read it as an option: it moves behind "--" at the end of the list
// when the harness reads it as a bare operand, and onto standard input
// otherwise (see build_launch_plan).
//
// Pure: nothing here fails, reads the environment or touches a file.
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/config/setting_enums.hpp"
#include "core/domain/harness/harness_registry.hpp"
#include "core/domain/interpret/structured.hpp"

namespace tallyforge::domain {

// How the prompt reaches the harness.
enum class PromptDelivery : std::uint8_t {
  argument,        // on the command line
  standard_input,  // as text on standard input
  protocol,        // inside the harness's own protocol (controlled turns)
};

// One harness invocation, as candidate preparation fills it.
struct LaunchRequest {
  // A record of the registry; never null when a plan is built.
  const HarnessSpec* spec = nullptr;
  // The executable to run; always the first argument.
  std::string bin{};
  // The prompt as the user gave it.
  std::string prompt{};
  // Appended after the builder's own arguments.
  std::vector<std::string> extra_args{};
  // Already carrying a reasoning suffix where the harness takes effort that way.
  std::optional<std::string> model{};
  std::optional<std::string> system{};
  std::optional<std::string> resume_id{};
  // A file holding the system text, for a harness with a system-file flag.
  std::optional<std::string> system_file{};
  // The shared Codex model catalog to point codex at.
  std::optional<std::string> catalog_path{};
  bool fork = false;
  // Give the run's JSON Schema to the harness on its command line instead of
  // describing it in the prompt.
  bool native_schema = false;
  // Codex switches from the configuration; off unless configured on.
  bool plugins = false;
  bool apps = false;
  bool analytics = false;
  OutputFormat output_format = OutputFormat::text;
  PromptDelivery delivery = PromptDelivery::argument;
  PermissionMode mode = PermissionMode::default_;
};

// What an argument builder receives. The views point into the LaunchRequest
// (or, for the `list` example, into literals) and must outlive the call.
struct ArgvRequest {
  std::optional<std::string_view> model{};
  std::optional<std::string_view> system{};
  std::optional<std::string_view> resume_id{};
  // The schema's JSON text; present only for a native schema.
  std::optional<std::string_view> schema{};
  std::optional<std::string_view> system_file{};
  std::optional<std::string_view> catalog_path{};
  std::string_view bin{};
  // The finished prompt (mode prefix, schema instructions and retry text in).
  std::string_view prompt{};
  PermissionMode mode = PermissionMode::default_;
  OutputFormat output_format = OutputFormat::text;
  PromptDelivery delivery = PromptDelivery::argument;
  bool fork = false;
  bool plugins = false;
  bool apps = false;
  bool analytics = false;
};

// What an argument builder returns: the argument list, executable first,
// without the user's extra arguments, and where the prompt sits in it.
struct HarnessArgv {
  std::vector<std::string> args{};
  // Index of the prompt argument in `args`, when the builder put one there.
  std::optional<std::size_t> prompt_index{};
  // The prompt is a bare operand (the harness's parser stops reading options
  // at "--"), not the value of an option such as "-p".
  bool prompt_is_operand = false;
};

// The result of build_launch_plan.
struct LaunchPlan {
  // The complete argument list, executable first.
  std::vector<std::string> argv{};
  // The prompt as sent; controlled turns take the turn's text from here.
  std::string prompt{};
  // Present only when the prompt goes to standard input.
  std::optional<std::string> stdin_text{};
};

// Builds the plan of one invocation. `schema_json` is the run's JSON Schema
// text, when the run has one; `retry_text` is the already-built retry prompt
// of a schema retry, appended only when a schema is given. A retry prompt
// that is long (see prompt_delivery.hpp) goes to standard input where the
// harness reads it there, whatever the request's delivery says.
LaunchPlan build_launch_plan(const LaunchRequest& request,
                             std::optional<std::string_view> schema_json = std::nullopt,
                             std::optional<std::string_view> retry_text = std::nullopt);

// The prompt argument of a builder: the system text, two newlines and the
// prompt when a non-empty system text is present, else the prompt.
std::string prompt_with_system(const ArgvRequest& request);

// The arguments that carry a reasoning effort: the flag and the effort, or
// "-c" and key=effort; none for the model-suffix and none deliveries.
std::vector<std::string> build_reasoning_args(const ReasoningDelivery& delivery,
                                              std::string_view effort);

// "-" and the effort, to append to the model id, for the model-suffix
// delivery; none for every other delivery.
std::optional<std::string> reasoning_model_suffix(const ReasoningDelivery& delivery,
                                                  std::string_view effort);

}  // namespace tallyforge::domain
