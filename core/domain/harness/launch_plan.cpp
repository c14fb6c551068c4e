// build_launch_plan finishes the prompt, lets the harness's builder lay out
// its arguments, then appends what belongs to the user and the run.
//
// Two things happen after the builder:
//
// * A prompt argument that begins with "-" would be read by the harness as
//   an option (at best a usage error, at worst a flag that changes what the
//   harness may do). Where the prompt is a bare operand and the harness's
//   parser honours "--", the prompt moves to the very end of the list behind
//   "--" (the user's extra arguments must stay in front of it, or they would
//   turn into operands too). Where the prompt is an option's value ("-p",
//   "-t"), or is "-" itself, which several harnesses read as "take standard
//   input", the whole plan is rebuilt with standard-input delivery, which
//   every harness in the registry offers. Prompts that do not begin with "-"
//   are laid out exactly as the builder says.
//
// * A resumed codex run carries its sandbox as a "-c sandbox_mode=..."
//   override. When the user's own arguments also set sandbox_mode, codex
//   would take the last one, so the mode's sandbox is asserted once more
//   after them: a user argument cannot widen the sandbox of read-only, plan
//   or auto mode.
#include "core/domain/harness/launch_plan.hpp"

#include "core/domain/harness/prompt_delivery.hpp"
#include "core/support/text/trim.hpp"

namespace tallyforge::domain {
namespace {

bool has_text(const std::optional<std::string>& text) { return text && !text->empty(); }

std::string join_system(std::string_view system, std::string_view prompt) {
  std::string out;
  out.reserve(system.size() + 2 + prompt.size());
  out += system;
  out += "\n\n";
  out += prompt;
  return out;
}

// The prompt with the mode prefix, schema instructions and retry text.
std::string finish_prompt(const LaunchRequest& request, std::optional<std::string_view> schema_json,
                          std::optional<std::string_view> retry_text) {
  std::string prompt = request.prompt;
  const ModeSpec* mode = find_mode(*request.spec, request.mode);
  if (mode && mode->prompt_prefix) {
    prompt = std::string(*mode->prompt_prefix) + " " + prompt;
  }
  if (schema_json) {
    if (!request.native_schema) {
      prompt += ' ';
      prompt += k_schema_instruction;
      prompt += *schema_json;
    }
    // A harness that validates natively still needs to hear why its last
    // answer was refused.
    if (retry_text) {
      prompt += ' ';
      prompt += *retry_text;
    }
  }
  return prompt;
}

std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

ArgvRequest make_argv_request(const LaunchRequest& request, std::string_view finished_prompt,
                              PromptDelivery delivery,
                              std::optional<std::string_view> schema_json) {
  return ArgvRequest{
      .model = view(request.model),
      .system = view(request.system),
      .resume_id = view(request.resume_id),
      .schema = request.native_schema ? schema_json : std::nullopt,
      .system_file = view(request.system_file),
      .catalog_path = view(request.catalog_path),
      .bin = request.bin,
      .prompt = finished_prompt,
      .mode = request.mode,
      .output_format = request.output_format,
      .delivery = delivery,
      .fork = request.fork,
      .plugins = request.plugins,
      .apps = request.apps,
      .analytics = request.analytics,
  };
}

// The key=value text of the configuration override at `extra[i]`, if any,
// and how many arguments it spans.
struct OverrideAt {
  std::optional<std::string_view> assignment;
  std::size_t width = 1;
};

OverrideAt override_at(const std::vector<std::string>& extra, std::size_t i) {
  const std::string_view arg = extra[i];
  if ((arg == "-c" || arg == "--config") && i + 1 < extra.size()) return {extra[i + 1], 2};
  if (arg.starts_with("--config=")) return {arg.substr(9), 1};
  if (arg.starts_with("-c") && arg.size() > 2) return {arg.substr(2), 1};
  return {};
}

bool overrides_sandbox(const std::vector<std::string>& extra) {
  for (std::size_t i = 0; i < extra.size();) {
    const OverrideAt found = override_at(extra, i);
    i += found.width;
    if (!found.assignment) continue;
    const std::size_t equals = found.assignment->find('=');
    if (equals == std::string_view::npos) continue;
    if (support::trim_white_space(found.assignment->substr(0, equals)) == "sandbox_mode")
      return true;
  }
  return false;
}

void reassert_codex_sandbox(const LaunchRequest& request, PromptDelivery delivery,
                            std::vector<std::string>& argv) {
  if (request.spec->id != "codex" || !request.resume_id || delivery == PromptDelivery::protocol ||
      !overrides_sandbox(request.extra_args)) {
    return;
  }
  switch (request.mode) {
    case PermissionMode::read_only:
    case PermissionMode::plan:
      argv.emplace_back("-c");
      argv.emplace_back("sandbox_mode=read-only");
      break;
    case PermissionMode::auto_:
      argv.emplace_back("-c");
      argv.emplace_back("sandbox_mode=workspace-write");
      break;
    default:
      break;
  }
}

}  // namespace

LaunchPlan build_launch_plan(const LaunchRequest& request,
                             std::optional<std::string_view> schema_json,
                             std::optional<std::string_view> retry_text) {
  const HarnessSpec& spec = *request.spec;
  const std::string finished = finish_prompt(request, schema_json, retry_text);

  PromptDelivery delivery = request.delivery;
  // A schema retry's prompt carries the whole previous answer, which can be
  // far longer than the prompt whose length chose the delivery: the retry is
  // delivered by its own length.
  if (retry_text && schema_json) {
    delivery = plan_long_texts(spec, finished.size(), 0, delivery).delivery;
  }
  HarnessArgv built = spec.build_argv(make_argv_request(request, finished, delivery, schema_json));

  std::optional<std::string> shielded_prompt;
  if (built.prompt_index && built.args[*built.prompt_index].starts_with('-')) {
    std::string& prompt_arg = built.args[*built.prompt_index];
    if (built.prompt_is_operand && prompt_arg != "-") {
      shielded_prompt = std::move(prompt_arg);
      built.args.erase(built.args.begin() + static_cast<std::ptrdiff_t>(*built.prompt_index));
    } else {
      delivery = PromptDelivery::standard_input;
      built = spec.build_argv(make_argv_request(request, finished, delivery, schema_json));
    }
  }

  LaunchPlan plan;
  plan.argv = std::move(built.args);
  plan.argv.insert(plan.argv.end(), request.extra_args.begin(), request.extra_args.end());
  reassert_codex_sandbox(request, delivery, plan.argv);
  if (shielded_prompt) {
    plan.argv.emplace_back("--");
    plan.argv.push_back(std::move(*shielded_prompt));
  }

  const bool fold_system = spec.system_inline && has_text(request.system);
  if (delivery == PromptDelivery::standard_input) {
    plan.stdin_text = fold_system ? join_system(*request.system, finished) : finished;
  }
  plan.prompt = delivery == PromptDelivery::protocol && fold_system
                    ? join_system(*request.system, finished)
                    : finished;
  return plan;
}

std::string prompt_with_system(const ArgvRequest& request) {
  if (request.system && !request.system->empty()) {
    return join_system(*request.system, request.prompt);
  }
  return std::string(request.prompt);
}

std::vector<std::string> build_reasoning_args(const ReasoningDelivery& delivery,
                                              std::string_view effort) {
  switch (delivery.kind) {
    case ReasoningDeliveryKind::flag:
      return {std::string(delivery.name), std::string(effort)};
    case ReasoningDeliveryKind::config_key:
      return {"-c", std::string(delivery.name) + "=" + std::string(effort)};
    case ReasoningDeliveryKind::model_suffix:
    case ReasoningDeliveryKind::none:
      return {};
  }
  return {};
}

std::optional<std::string> reasoning_model_suffix(const ReasoningDelivery& delivery,
                                                  std::string_view effort) {
  if (delivery.kind != ReasoningDeliveryKind::model_suffix) return std::nullopt;
  return "-" + std::string(effort);
}

}  // namespace tallyforge::domain
