// Each builder below appends its harness's arguments in the order the
// harness documents them; the order matters where a harness reads a
// positional operand (claude-code's prompt right after "-p", codex's resume
// id before the prompt) or stops at a subcommand (goose's "acp", codex's
// "app-server"). Builders record where they put the prompt so the launch plan
// can keep a prompt that begins with "-" from being read as an option.
#include "core/domain/harness/command_lines.hpp"

#include <initializer_list>

#include "core/support/json/json_write.hpp"
#include "core/support/text/enum_names.hpp"

namespace tallyforge::domain {
namespace {

void add(HarnessArgv& out, std::initializer_list<std::string_view> args) {
  for (std::string_view arg : args) out.args.emplace_back(arg);
}

void add_optional(HarnessArgv& out, std::string_view flag, std::optional<std::string_view> value) {
  if (value) add(out, {flag, *value});
}

// The prompt as a bare operand: "--" in front of it stops the harness's
// option parser.
void add_prompt_operand(HarnessArgv& out, std::string prompt) {
  out.prompt_index = out.args.size();
  out.prompt_is_operand = true;
  out.args.push_back(std::move(prompt));
}

// The prompt as the value of an option such as "-p".
void add_prompt_value(HarnessArgv& out, std::string_view option, std::string prompt) {
  out.args.emplace_back(option);
  out.prompt_index = out.args.size();
  out.prompt_is_operand = false;
  out.args.push_back(std::move(prompt));
}

std::optional<std::string_view> non_empty(std::optional<std::string_view> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

std::string_view format_name(OutputFormat format) { return support::enum_name(format); }

std::string_view claude_mode_name(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::read_only:
      return "bypassPermissions";
    case PermissionMode::plan:
      return "plan";
    case PermissionMode::default_:
      return "dontAsk";
    case PermissionMode::edit:
      return "acceptEdits";
    case PermissionMode::auto_:
      return "auto";
    case PermissionMode::bypass:
      return "bypassPermissions";
  }
  return "dontAsk";
}

}  // namespace

HarnessArgv build_claude_code_argv(const ArgvRequest& request) {
  HarnessArgv out;
  add(out, {request.bin, "-p"});
  switch (request.delivery) {
    case PromptDelivery::standard_input:
      add(out, {"--input-format", "text"});
      break;
    case PromptDelivery::protocol:
      add(out, {"--input-format", "stream-json"});
      break;
    // claude-code takes the system text by flag, never inside the prompt.
    case PromptDelivery::argument:
      add_prompt_operand(out, std::string(request.prompt));
      break;
  }
  add(out, {"--permission-mode", claude_mode_name(request.mode)});
  if (request.mode == PermissionMode::read_only) {
    add(out, {"--tools", "Read", "Grep", "Glob", "WebFetch", "WebSearch"});
  }
  add_optional(out, "--model", request.model);
  if (request.system_file) {
    add(out, {"--append-system-prompt-file", *request.system_file});
  } else {
    add_optional(out, "--append-system-prompt", non_empty(request.system));
  }
  if (request.resume_id) {
    add(out, {"--resume", *request.resume_id});
    if (request.fork) add(out, {"--fork-session"});
  }
  add(out, {"--output-format", format_name(request.output_format)});
  if (request.output_format == OutputFormat::stream_json) add(out, {"--verbose"});
  add_optional(out, "--json-schema", request.schema);
  return out;
}

std::vector<std::string> codex_config_overrides(const ArgvRequest& request) {
  std::vector<std::string> out;
  auto override_with = [&out](std::string value) {
    out.emplace_back("-c");
    out.push_back(std::move(value));
  };
  if (!request.plugins) override_with("features.plugins=false");
  if (!request.apps) override_with("features.apps=false");
  if (!request.analytics) override_with("analytics.enabled=false");
  if (request.catalog_path) {
    override_with(toml_quoted_override("model_catalog_json", *request.catalog_path));
  }
  return out;
}

std::string toml_quoted_override(std::string_view key, std::string_view value) {
  // A JSON string literal is a TOML basic string, but for DEL, which TOML
  // allows only escaped.
  std::string quoted;
  support::append_json_string(quoted, value);
  std::string out(key);
  out += '=';
  for (char c : quoted) {
    if (c == '\x7f') {
      out += "\\u007f";
    } else {
      out += c;
    }
  }
  return out;
}

HarnessArgv build_codex_argv(const ArgvRequest& request) {
  HarnessArgv out;
  // A controlled turn talks JSON-RPC to the app-server: mode, model, prompt
  // and resume travel in the dialogue, not on the command line.
  if (request.delivery == PromptDelivery::protocol) {
    add(out, {request.bin, "app-server"});
    for (std::string& arg : codex_config_overrides(request)) out.args.push_back(std::move(arg));
    return out;
  }
  add(out, {request.bin, "exec"});
  if (request.resume_id) add(out, {"resume"});
  for (std::string& arg : codex_config_overrides(request)) out.args.push_back(std::move(arg));
  // `exec resume` has no --sandbox option, so a resumed run carries its
  // sandbox as a configuration override.
  std::optional<std::string_view> sandbox;
  if (request.mode == PermissionMode::read_only || request.mode == PermissionMode::plan) {
    sandbox = "read-only";
  } else if (request.mode == PermissionMode::auto_) {
    sandbox = "workspace-write";
  }
  if (sandbox) {
    if (request.resume_id) {
      out.args.emplace_back("-c");
      out.args.push_back("sandbox_mode=" + std::string(*sandbox));
    } else {
      add(out, {"--sandbox", *sandbox});
    }
  } else if (request.mode == PermissionMode::bypass) {
    add(out, {"--dangerously-bypass-approvals-and-sandbox"});
  }
  add_optional(out, "--model", request.model);
  if (request.output_format != OutputFormat::text) add(out, {"--json"});
  if (request.resume_id) add(out, {*request.resume_id});
  if (request.delivery == PromptDelivery::standard_input) {
    add(out, {"-"});
  } else {
    add_prompt_operand(out, prompt_with_system(request));
  }
  return out;
}

HarnessArgv build_opencode_argv(const ArgvRequest& request) {
  HarnessArgv out;
  add(out, {request.bin, "run"});
  switch (request.mode) {
    case PermissionMode::read_only:
    case PermissionMode::plan:
      add(out, {"--agent", "plan"});
      break;
    case PermissionMode::bypass:
      add(out, {"--dangerously-skip-permissions"});
      break;
    // Edit mode works through its environment pair.
    default:
      break;
  }
  add(out, {"--format", format_name(request.output_format)});
  add_optional(out, "-m", request.model);
  if (request.resume_id) {
    add(out, {"--session", *request.resume_id});
    if (request.fork) add(out, {"--fork"});
  }
  if (request.delivery != PromptDelivery::standard_input) {
    add_prompt_operand(out, prompt_with_system(request));
  }
  return out;
}

HarnessArgv build_goose_argv(const ArgvRequest& request) {
  HarnessArgv out;
  if (request.delivery == PromptDelivery::protocol) {
    add(out, {request.bin, "acp"});
    return out;
  }
  // The permission mode travels in the mode's GOOSE_MODE pair, never here.
  add(out, {request.bin, "run", "--with-builtin", "developer"});
  add_optional(out, "--system", non_empty(request.system));
  if (request.resume_id) add(out, {"--resume", "--name", *request.resume_id});
  if (request.delivery == PromptDelivery::standard_input) {
    add(out, {"-i", "-"});
  } else {
    add_prompt_value(out, "-t", std::string(request.prompt));
  }
  return out;
}

HarnessArgv build_qwen_argv(const ArgvRequest& request) {
  HarnessArgv out;
  add(out, {request.bin});
  switch (request.mode) {
    case PermissionMode::read_only:
    case PermissionMode::plan:
      add(out, {"--approval-mode", "plan"});
      break;
    case PermissionMode::default_:
      add(out, {"--approval-mode", "default"});
      break;
    case PermissionMode::edit:
      add(out, {"--approval-mode", "auto-edit"});
      break;
    case PermissionMode::auto_:
      add(out, {"--approval-mode", "auto"});
      break;
    case PermissionMode::bypass:
      add(out, {"--yolo"});
      break;
  }
  add_optional(out, "-m", request.model);
  if (request.output_format != OutputFormat::text) {
    add(out, {"--output-format", format_name(request.output_format)});
  }
  add_optional(out, "--resume", request.resume_id);
  if (request.delivery != PromptDelivery::standard_input) {
    add_prompt_value(out, "-p", prompt_with_system(request));
  }
  return out;
}

HarnessArgv build_crush_argv(const ArgvRequest& request) {
  // crush's command line carries neither the mode nor the output format.
  HarnessArgv out;
  add(out, {request.bin, "run", "-q"});
  add_optional(out, "--session", request.resume_id);
  add_optional(out, "-m", request.model);
  if (request.delivery != PromptDelivery::standard_input) {
    add_prompt_operand(out, prompt_with_system(request));
  }
  return out;
}

HarnessArgv build_copilot_argv(const ArgvRequest& request) {
  HarnessArgv out;
  switch (request.delivery) {
    case PromptDelivery::standard_input:
      add(out, {request.bin});
      break;
    case PromptDelivery::protocol:
      add(out, {request.bin, "--acp"});
      break;
    case PromptDelivery::argument:
      add(out, {request.bin});
      add_prompt_value(out, "-p", prompt_with_system(request));
      break;
  }
  switch (request.mode) {
    case PermissionMode::read_only:
      add(out, {"--allow-all-tools", "--allow-all-paths", "--deny-tool", "shell", "--deny-tool",
                "write", "--no-ask-user"});
      break;
    case PermissionMode::plan:
      add(out, {"--mode", "plan"});
      break;
    case PermissionMode::edit:
      add(out,
          {"--allow-tool", "write", "--allow-tool", "read", "--allow-all-paths", "--no-ask-user"});
      break;
    case PermissionMode::bypass:
      add(out, {"--allow-all-tools", "--allow-all-paths", "--no-ask-user"});
      break;
    default:
      break;
  }
  // `copilot --acp` takes the model on its command line, as a prompt run
  // does: the ACP dialogue never names one. A controlled session always
  // starts new, so it gets no resume.
  add_optional(out, "--model", request.model);
  if (request.delivery == PromptDelivery::protocol) return out;
  add_optional(out, "--resume", request.resume_id);
  return out;
}

HarnessArgv build_cursor_argv(const ArgvRequest& request) {
  HarnessArgv out;
  add(out, {request.bin, "-p"});
  if (request.delivery != PromptDelivery::standard_input) {
    add_prompt_operand(out, prompt_with_system(request));
  }
  if (request.mode == PermissionMode::bypass) {
    add(out, {"--force"});
  } else {
    add(out, {"--trust"});
    if (request.mode == PermissionMode::plan) add(out, {"--mode", "plan"});
    if (request.mode == PermissionMode::read_only) add(out, {"--mode", "ask"});
  }
  add_optional(out, "--model", request.model);
  add_optional(out, "--resume", request.resume_id);
  add(out, {"--output-format", format_name(request.output_format)});
  return out;
}

}  // namespace tallyforge::domain
