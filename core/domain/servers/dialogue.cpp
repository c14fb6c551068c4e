// The dialogue keeps no queue of requests in flight: every answer is matched
// against the one id its state waits for (initialize, start, or the current
// turn request), so an answer to an interrupt, a duplicate or a stray id
// falls through as Quiet. Requests of the harness are answered at once from
// their own content and never move the state, which keeps a harness that
// asks for approvals in the middle of a turn from confusing the ending.
//
// An error answer to the awaited request is a refusal: the harness will not
// run the turn, and a finished dialogue must not pass for a finished turn,
// so the error's message and the failure it names are kept for the outcome.
// The one exception is the answer that ends a turn we interrupted: an ACP
// agent may close a cancelled session/prompt with an error, and that turn
// was meant to end, so it goes on to the redirection like any other end.
//
// An interrupt's verdict comes from outside the dialogue (the shared Codex
// app-server answers turn/interrupt to the delivery that waits for it), and
// at the edge of an answer the turn can complete before it: the app-server
// finished the turn, then refuses the interrupt ("no active turn to
// interrupt"). Sending the queued prompt at the turn's end would redirect a
// turn whose caller is told the interrupt was refused, so a turn that ends
// before the verdict holds the dialogue, and settle_interrupt then either
// sends the redirection or finishes.
//
// Lines are built as generic nlohmann values and written by our writer,
// whose generic form sorts object keys at every depth; that is what makes
// the output byte-stable whatever order the code adds members in.
//
// Input goes through the strict reader. A message with a repeated key is
// still read (the last value wins, as a lenient peer would), but its ACP
// permission options then count as not decoding: a list whose entries might
// carry two optionIds must not be answered with a guess, so such a request
// is answered "cancelled".
#include "core/domain/servers/dialogue.hpp"

#include <algorithm>
#include <array>

#include "core/domain/core_version.hpp"
#include "core/domain/interpret/failure_classification.hpp"
#include "core/support/json/json_access.hpp"
#include "core/support/json/json_read.hpp"
#include "core/support/json/json_write.hpp"
#include "core/support/text/trim.hpp"

namespace tallyforge::domain {
namespace {

using nlohmann::json;
namespace ja = support::json_access;

constexpr std::string_view k_client_name = "tallyforge";

constexpr std::array<std::string_view, 5> k_codex_approval_methods = {
    "item/commandExecution/requestApproval", "item/fileChange/requestApproval",
    "item/permissions/requestApproval", "execCommandApproval", "applyPatchApproval"};

std::string line_of(const json& value) {
  std::string line = support::to_json_text(value);
  line += '\n';
  return line;
}

std::string request_line(std::uint64_t id, std::string_view method, json params) {
  json message = json::object();
  message["id"] = id;
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  message["params"] = std::move(params);
  return line_of(message);
}

std::string notification_line(std::string_view method, json params) {
  json message = json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  message["params"] = std::move(params);
  return line_of(message);
}

std::string answer_line(const json& id, json result) {
  json message = json::object();
  message["id"] = id;
  message["jsonrpc"] = "2.0";
  message["result"] = std::move(result);
  return line_of(message);
}

std::uint64_t take_id(Dialogue& dialogue) { return dialogue.next_id++; }

DialogueStep send(std::vector<std::string> lines) {
  return DialogueStep{DialogueStep::Kind::send, std::move(lines)};
}
DialogueStep quiet() { return DialogueStep{}; }
DialogueStep done() { return DialogueStep{DialogueStep::Kind::done, {}}; }

json sandbox_policy(const DialogueSetup& setup) {
  switch (setup.permission_mode) {
    case PermissionMode::auto_:
      return json{{"type", "workspaceWrite"},
                  {"writableRoots", json::array({setup.cwd})},
                  {"networkAccess", false}};
    case PermissionMode::bypass:
      return json{{"type", "dangerFullAccess"}};
    case PermissionMode::read_only:
    case PermissionMode::plan:
    case PermissionMode::default_:
    case PermissionMode::edit:
      break;
  }
  return json{{"type", "readOnly"}};
}

// The next turn: a turn/start or session/prompt request with a new id.
std::string turn_request(Dialogue& dialogue, const std::string& prompt) {
  const std::uint64_t id = take_id(dialogue);
  dialogue.turn_request_id = id;
  dialogue.state = DialogueState::turn_running;
  dialogue.interrupted = false;
  dialogue.turn_answered_in_words = false;
  dialogue.turn_error_chunk.reset();
  dialogue.agent_error.reset();
  const std::string_view method =
      dialogue.kind == DialogueKind::codex ? "turn/start" : "session/prompt";
  return request_line(id, method, turn_params(dialogue, *dialogue.session_id, prompt));
}

// After a turn ended: the queued redirection as a new turn of the same
// thread or session, or the end of the dialogue. A redirection whose
// interrupt still awaits its verdict is held until settle_interrupt.
DialogueStep next_prompt_request(Dialogue& dialogue) {
  // Whatever turn just ended, the harness had it; only a new one waits.
  dialogue.redirection_unanswered = false;
  if (dialogue.queued_prompt && dialogue.interrupt_unsettled) {
    dialogue.state = DialogueState::held;
    return quiet();
  }
  std::optional<std::string> queued = std::exchange(dialogue.queued_prompt, std::nullopt);
  if (queued && dialogue.session_id) {
    // The interrupted turn's words are what the redirection replaced (an
    // app-server that had the whole answer when the interrupt came still
    // aborts the turn): the report's text is the redirected turn's alone.
    dialogue.answer_text.clear();
    dialogue.last_item_id.reset();
    dialogue.turn_id.reset();
    dialogue.redirection_unanswered = true;
    return send({turn_request(dialogue, *queued)});
  }
  dialogue.state = DialogueState::finished;
  return done();
}

json harness_request_result(const Dialogue& dialogue, const std::string& method,
                            const json& message, bool had_repeated_keys) {
  if (dialogue.kind == DialogueKind::codex) {
    for (std::string_view approval : k_codex_approval_methods) {
      if (method == approval) {
        return json{{"decision", dialogue.setup.deny_approvals ? "denied" : "approved"}};
      }
    }
    return json::object();
  }
  if (method != "session/request_permission") return json::object();
  std::optional<std::string> chosen;
  if (!dialogue.setup.deny_approvals && !had_repeated_keys) {
    if (const json* options = ja::member(ja::member(message, "params"), "options")) {
      chosen = choose_permission_option(*options);
    }
  }
  if (chosen) return json{{"outcome", {{"outcome", "selected"}, {"optionId", *chosen}}}};
  return json{{"outcome", {{"outcome", "cancelled"}}}};
}

// The method of the request a dialogue in `state` waits for an answer to.
std::string_view awaited_method_of(const Dialogue& dialogue, DialogueState state) {
  const bool codex = dialogue.kind == DialogueKind::codex;
  switch (state) {
    case DialogueState::initialize_sent:
      return "initialize";
    case DialogueState::start_sent:
      if (!codex) return "session/new";
      return dialogue.setup.resume_thread ? std::string_view(dialogue.setup.resume_method)
                                          : std::string_view("thread/start");
    case DialogueState::turn_running:
    case DialogueState::held:
    case DialogueState::finished:
      break;
  }
  return codex ? "turn/start" : "session/prompt";
}

std::string_view awaited_method(const Dialogue& dialogue) {
  return awaited_method_of(dialogue, dialogue.state);
}

DialogueStep refuse(Dialogue& dialogue, const json& error) {
  DialogueRefusal refusal;
  refusal.method = std::string(awaited_method(dialogue));
  const std::string* message = ja::string_member(error, "message");
  refusal.message = message != nullptr ? *message : support::to_json_text(error);
  refusal.failure_kind = classify_answer_error(
      dialogue.kind == DialogueKind::codex ? FailureDialect::codex : FailureDialect::other, error);
  dialogue.refusal = std::move(refusal);
  dialogue.state = DialogueState::finished;
  return done();
}

// One answer chunk of an ACP turn: gathered into the answer, and sorted
// into the agent's notices and the model's words.
void on_answer_chunk(Dialogue& dialogue, const std::string& text) {
  dialogue.answer_text += text;
  const std::optional<AgentNotices>& notices = dialogue.setup.notices;
  if (notices && text.starts_with(notices->error_prefix)) {
    dialogue.turn_error_chunk = text;
  } else if (!notices || !text.starts_with(notices->note_prefix)) {
    dialogue.turn_answered_in_words = true;
    dialogue.turn_error_chunk.reset();
  }
}

struct UsageKey {
  std::string_view key;
  std::optional<std::uint64_t> Usage::*count;
};
constexpr std::array<UsageKey, 4> k_acp_usage_keys = {{
    {"inputTokens", &Usage::input_tokens},
    {"outputTokens", &Usage::output_tokens},
    {"cachedReadTokens", &Usage::cache_read_tokens},
    {"cachedWriteTokens", &Usage::cache_write_tokens},
}};

// The end of an ACP turn: its usage counts, and whether an error of the
// agent's stood in for the answer.
void on_acp_turn_end(Dialogue& dialogue, const json& result) {
  dialogue.turn_ended = true;
  if (const json* usage = ja::member(result, "usage"); ja::is_object(usage)) {
    for (const UsageKey& field : k_acp_usage_keys) {
      if (std::optional<std::uint64_t> count = ja::as_uint64(ja::member(*usage, field.key))) {
        add_to_sum(dialogue.usage.*field.count, *count);
      }
    }
  }
  if (!dialogue.turn_answered_in_words) dialogue.agent_error = dialogue.turn_error_chunk;
}

// The ACP updates that show the model at work on the turn. The others an
// agent sends as it takes a prompt up (usage, commands, the session's title)
// come before it asks the model.
constexpr std::array<std::string_view, 5> k_acp_model_updates = {
    "agent_message_chunk", "agent_thought_chunk", "tool_call", "tool_call_update", "plan"};

// Whether a Codex notification shows the model at work on the turn: an
// item of its (the answer, reasoning, a command) or a delta of one, or the
// turn's plan or diff. The turn's start and the items echoing the user's
// own message come before Codex asks the model.
bool codex_model_at_work(const std::string& method, const json* params) {
  if (method == "turn/plan/updated" || method == "turn/diff/updated") return true;
  if (!method.starts_with("item/")) return false;
  if (method != "item/started" && method != "item/completed") return true;
  return !ja::string_is(ja::member(ja::member(params, "item"), "type"), "userMessage");
}

DialogueStep on_notification(Dialogue& dialogue, const std::string& method, const json& message) {
  const json* params = ja::member(message, "params");
  if (dialogue.kind == DialogueKind::acp) {
    if (method == "session/update") {
      const json* update = ja::member(params, "update");
      if (std::ranges::any_of(k_acp_model_updates, [update](std::string_view kind) {
            return ja::string_is(ja::member(update, "sessionUpdate"), kind);
          })) {
        dialogue.redirection_unanswered = false;
      }
      const std::string* text = ja::as_string(ja::member(ja::member(update, "content"), "text"));
      if (ja::string_is(ja::member(update, "sessionUpdate"), "agent_message_chunk") &&
          text != nullptr) {
        on_answer_chunk(dialogue, *text);
      }
    }
    return quiet();
  }
  if (codex_model_at_work(method, params)) dialogue.redirection_unanswered = false;
  if (method == "item/agentMessage/delta") {
    const std::string* delta = ja::as_string(ja::member(params, "delta"));
    if (delta == nullptr) return quiet();
    if (const std::string* item = ja::as_string(ja::member(params, "itemId"))) {
      if (dialogue.last_item_id && *dialogue.last_item_id != *item) dialogue.answer_text += '\n';
      dialogue.last_item_id = *item;
    }
    dialogue.answer_text += *delta;
  } else if (method == "turn/started") {
    dialogue.turn_id = ja::optional_string(ja::member(ja::member(params, "turn"), "id"));
  } else if (method == "turn/completed") {
    dialogue.turn_ended = true;
    return next_prompt_request(dialogue);
  }
  return quiet();
}

DialogueStep on_answer(Dialogue& dialogue, const json& message) {
  const std::optional<std::uint64_t> id = ja::as_uint64(ja::member(message, "id"));
  if (!id) return quiet();
  const std::uint64_t m = *id;

  const bool awaited =
      (dialogue.state == DialogueState::initialize_sent && m == dialogue.initialize_id) ||
      (dialogue.state == DialogueState::start_sent && m == dialogue.start_id) ||
      (dialogue.state == DialogueState::turn_running && dialogue.turn_request_id == m);
  if (const json* error = ja::member(message, "error"); awaited && error != nullptr) {
    if (dialogue.state == DialogueState::turn_running && dialogue.interrupted) {
      dialogue.turn_ended = true;
      return next_prompt_request(dialogue);
    }
    return refuse(dialogue, *error);
  }

  static const json k_null;
  const json* found = ja::member(message, "result");
  const json& result = found != nullptr ? *found : k_null;

  if (dialogue.state == DialogueState::initialize_sent && m == dialogue.initialize_id) {
    dialogue.state = DialogueState::start_sent;
    dialogue.start_id = take_id(dialogue);
    if (dialogue.kind == DialogueKind::acp) {
      return send({request_line(dialogue.start_id, "session/new", start_params(dialogue))});
    }
    const std::string_view method = dialogue.setup.resume_thread
                                        ? std::string_view(dialogue.setup.resume_method)
                                        : std::string_view("thread/start");
    return send({notification_line("initialized", json::object()),
                 request_line(dialogue.start_id, method, start_params(dialogue))});
  }

  if (dialogue.state == DialogueState::start_sent && m == dialogue.start_id) {
    if (dialogue.kind == DialogueKind::codex) {
      dialogue.session_id = ja::optional_string(ja::member(ja::member(result, "thread"), "id"));
      dialogue.reported_model = ja::optional_string(ja::member(result, "model"));
    } else {
      dialogue.session_id = ja::optional_string(ja::member(result, "sessionId"));
    }
    if (!dialogue.session_id) return next_prompt_request(dialogue);
    if (dialogue.setup.model && dialogue.reported_model &&
        *dialogue.setup.model != *dialogue.reported_model) {
      dialogue.model_mismatch = std::pair(*dialogue.setup.model, *dialogue.reported_model);
      dialogue.state = DialogueState::finished;
      return done();
    }
    return send({turn_request(dialogue, dialogue.setup.prompt)});
  }

  if (dialogue.turn_request_id == m) {
    if (dialogue.kind == DialogueKind::acp) {
      on_acp_turn_end(dialogue, result);
      return next_prompt_request(dialogue);
    }
    if (const std::string* turn = ja::as_string(ja::member(ja::member(result, "turn"), "id"))) {
      dialogue.turn_id = *turn;
    }
  }
  return quiet();
}

enum class OptionKind : std::uint8_t { allow_once, allow_always, other };

OptionKind option_kind(const std::string& text) {
  if (text == "allow_once") return OptionKind::allow_once;
  if (text == "allow_always") return OptionKind::allow_always;
  return OptionKind::other;  // the reject kinds are never chosen either
}

struct DecodedOption {
  std::string id;
  OptionKind kind = OptionKind::other;
};

std::optional<DecodedOption> decode_option(const json& entry) {
  if (entry.is_array()) {
    if (entry.size() != 2 || !entry[0].is_string() || !entry[1].is_string()) return std::nullopt;
    return DecodedOption{entry[0].get<std::string>(), option_kind(entry[1].get<std::string>())};
  }
  if (!entry.is_object()) return std::nullopt;
  const std::string* id = ja::string_member(entry, "optionId");
  if (id == nullptr) return std::nullopt;
  DecodedOption option{*id, OptionKind::other};
  if (const json* kind = ja::member(entry, "kind")) {
    if (!kind->is_string()) return std::nullopt;
    option.kind = option_kind(kind->get<std::string>());
  }
  return option;
}

}  // namespace

std::optional<Dialogue> new_dialogue(ControlMechanism mechanism, DialogueSetup setup) {
  Dialogue dialogue;
  if (mechanism == ControlMechanism::codex_app_server) {
    dialogue.kind = DialogueKind::codex;
  } else if (mechanism == ControlMechanism::acp_cancel) {
    dialogue.kind = DialogueKind::acp;
  } else {
    return std::nullopt;
  }
  dialogue.setup = std::move(setup);
  return dialogue;
}

std::vector<std::string> initialize_request(Dialogue& dialogue) {
  dialogue.initialize_id = take_id(dialogue);
  json params;
  if (dialogue.kind == DialogueKind::codex) {
    params =
        json{{"clientInfo",
              {{"name", k_client_name}, {"title", k_client_name}, {"version", k_core_version}}}};
  } else {
    params =
        json{{"protocolVersion", 1},
             {"clientCapabilities", {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}}}};
  }
  return {request_line(dialogue.initialize_id, "initialize", std::move(params))};
}

DialogueStep on_dialogue_message(Dialogue& dialogue, std::string_view line) {
  const std::string_view text = support::trim_white_space(line);
  if (text.empty() || dialogue.state == DialogueState::finished) return quiet();

  bool had_repeated_keys = false;
  auto parsed = support::parse_json(text);
  if (!parsed) {
    support::JsonReadOptions lenient;
    lenient.allow_duplicate_keys = true;
    parsed = support::parse_json(text, lenient);
    if (!parsed) return quiet();
    had_repeated_keys = true;
  }
  const json& message = *parsed;
  if (!message.is_object()) return quiet();

  if (const std::string* method = ja::string_member(message, "method")) {
    if (const auto id = message.find("id"); id != message.end()) {
      // A request of the harness's (an approval) comes from a turn it took up.
      dialogue.redirection_unanswered = false;
      return send({answer_line(
          *id, harness_request_result(dialogue, *method, message, had_repeated_keys))});
    }
    return on_notification(dialogue, *method, message);
  }
  return on_answer(dialogue, message);
}

std::optional<std::string> interrupt_request(Dialogue& dialogue,
                                             const std::optional<std::string>& redirection) {
  if (dialogue.state != DialogueState::turn_running) return std::nullopt;
  std::string line;
  if (dialogue.kind == DialogueKind::codex) {
    if (!dialogue.session_id || !dialogue.turn_id) return std::nullopt;
    line = request_line(take_id(dialogue), "turn/interrupt",
                        json{{"threadId", *dialogue.session_id}, {"turnId", *dialogue.turn_id}});
  } else {
    if (!dialogue.session_id) return std::nullopt;
    line = notification_line("session/cancel", json{{"sessionId", *dialogue.session_id}});
  }
  if (redirection) dialogue.queued_prompt = *redirection;
  dialogue.interrupted = true;
  dialogue.interrupt_unsettled = true;
  return line;
}

DialogueStep settle_interrupt(Dialogue& dialogue, bool taken) {
  dialogue.interrupt_unsettled = false;
  if (!taken) dialogue.queued_prompt.reset();
  if (dialogue.state != DialogueState::held) return quiet();
  return next_prompt_request(dialogue);
}

nlohmann::json start_params(const Dialogue& dialogue) {
  const DialogueSetup& setup = dialogue.setup;
  if (dialogue.kind == DialogueKind::acp) {
    return json{{"cwd", setup.cwd}, {"mcpServers", json::array()}};
  }
  json params{{"approvalPolicy", "never"}, {"cwd", setup.cwd}};
  if (setup.model) params["model"] = *setup.model;
  if (setup.config) {
    json set = json::object();
    for (const auto& [name, value] : setup.config->set) set[name] = value;
    // The shared server would keep an idle thread loaded for a while after
    // its last client lets go, and a loaded thread cannot be resumed by
    // another Codex process (`codex exec resume` fails with "already has an
    // active writer"): unload it as soon as the turn releases it.
    params["config"] = json{
        {"shell_environment_policy", {{"set", std::move(set)}, {"exclude", setup.config->exclude}}},
        {k_unload_delay_key, 0}};
  }
  if (setup.resume_thread) params["threadId"] = *setup.resume_thread;
  return params;
}

nlohmann::json turn_params(const Dialogue& dialogue, std::string_view session_id,
                           std::string_view prompt) {
  const json input = json::array({json{{"type", "text"}, {"text", prompt}}});
  if (dialogue.kind == DialogueKind::acp) {
    return json{{"sessionId", session_id}, {"prompt", input}};
  }
  const DialogueSetup& setup = dialogue.setup;
  json params{{"threadId", session_id},
              {"cwd", setup.cwd},
              {"input", input},
              {"approvalPolicy", "never"},
              {"sandboxPolicy", sandbox_policy(setup)}};
  if (setup.model) params["model"] = *setup.model;
  return params;
}

std::optional<std::string> choose_permission_option(const nlohmann::json& options) {
  if (!options.is_array()) return std::nullopt;
  std::vector<DecodedOption> decoded;
  for (const json& entry : options) {
    std::optional<DecodedOption> option = decode_option(entry);
    if (!option) return std::nullopt;  // one bad entry: the list offers nothing
    decoded.push_back(std::move(*option));
  }
  for (OptionKind wanted : {OptionKind::allow_once, OptionKind::allow_always}) {
    for (const DecodedOption& option : decoded) {
      if (option.kind == wanted) return option.id;
    }
  }
  return std::nullopt;
}

std::optional<std::string> thread_id_of(const nlohmann::json& message) {
  const json* params = ja::member(message, "params");
  if (const std::string* id = ja::as_string(ja::member(params, "threadId"))) return *id;
  return ja::optional_string(ja::member(ja::member(params, "thread"), "id"));
}

bool belongs_to_thread(const nlohmann::json& message, const std::optional<std::string>& thread_id) {
  const json* params = ja::member(message, "params");
  if (!ja::is_object(params)) return true;
  const json* named = ja::member(params, "threadId");
  if (named == nullptr) {
    const json* thread = ja::member(params, "thread");
    if (thread == nullptr) return true;
    named = ja::member(thread, "id");
  }
  const std::string* id = ja::as_string(named);
  return id != nullptr && !id->empty() && thread_id && *id == *thread_id;
}

std::expected<nlohmann::json, std::string> classify_answer(std::string_view method,
                                                           const nlohmann::json& message) {
  const std::string name(method);
  if (const json* error = ja::member(message, "error")) {
    return std::unexpected("it refused " + name + ": " + support::to_json_text(*error));
  }
  if (const json* result = ja::member(message, "result")) {
    if (result->is_object()) return *result;
    return std::unexpected("it answered " + name + " with a result that is not an object: " +
                           support::to_json_text(*result));
  }
  return std::unexpected("it answered " + name + " with neither a result nor an error");
}

InterruptAnswer classify_interrupt_answer(const nlohmann::json& message) {
  if (const json* error = ja::member(message, "error")) {
    std::string text = ja::optional_string(ja::member(error, "message"))
                           .value_or("the app-server refused the interrupt");
    const bool gone = text.find("thread not found") != std::string::npos ||
                      text.find("thread not loaded") != std::string::npos;
    return {gone ? InterruptAnswer::Kind::gone : InterruptAnswer::Kind::refused, std::move(text)};
  }
  auto result = classify_answer("turn/interrupt", message);
  if (result) return {InterruptAnswer::Kind::served, {}};
  std::string text = std::move(result.error());
  if (text.starts_with("it ")) text = "the app-server " + text.substr(3);
  return {InterruptAnswer::Kind::refused, std::move(text)};
}

bool redirection_never_ran(const Dialogue& dialogue) {
  return dialogue.queued_prompt.has_value() || dialogue.redirection_unanswered;
}

std::optional<std::string> unanswered_reason(const Dialogue& dialogue) {
  if (dialogue.turn_ended || dialogue.refusal || dialogue.model_mismatch) return std::nullopt;
  const std::string method(awaited_method(dialogue));
  switch (dialogue.state) {
    case DialogueState::initialize_sent:
    case DialogueState::start_sent:
      break;
    case DialogueState::turn_running:
      if (dialogue.kind == DialogueKind::codex) return "its turn never completed";
      break;
    case DialogueState::held:  // only a turn that ended is held
      break;
    case DialogueState::finished:
      return "its answer to " +
             std::string(awaited_method_of(dialogue, DialogueState::start_sent)) + " named no " +
             (dialogue.kind == DialogueKind::codex ? "thread" : "session");
  }
  return "it never answered " + method;
}

std::optional<std::pair<std::string, std::string>> running_turn(const Dialogue& dialogue) {
  if (dialogue.state != DialogueState::turn_running || !dialogue.session_id || !dialogue.turn_id) {
    return std::nullopt;
  }
  return std::pair(*dialogue.session_id, *dialogue.turn_id);
}

}  // namespace tallyforge::domain
