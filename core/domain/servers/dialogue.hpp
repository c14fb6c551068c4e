// The JSON-RPC dialogue of one controlled Codex or ACP turn, as a pure state
// machine.
//
// A controlled turn of the Codex app-server ("codex-app-server") or of an ACP
// agent ("acp-cancel") is a conversation: initialize, open a thread or
// session, start the turn, answer the harness's approval and permission
// requests, gather the streamed answer text (telling an ACP agent's own
// notices and errors from the model's words) and the token counts an ACP
// agent reports with each turn's end, and possibly interrupt the turn and
// redirect it into a new turn of the same thread, whose answer then stands
// alone for the whole conversation. This module is that
// conversation without any transport: the caller feeds it one received
// message at a time (on_dialogue_message) and writes the lines it returns, in
// order, before feeding the next message. Every returned line is one compact
// JSON object with its keys in ascending byte order at every depth, followed
// by "\n".
//
// Also here: the classifications that the app-server connection and turn
// control apply to answers of their own requests (classify_answer,
// classify_interrupt_answer) and the thread filter of a shared app-server
// (belongs_to_thread).
//
// Nothing the harness sends makes the dialogue fail: malformed or unknown
// messages are ignored. An error answer to one of our own requests ends the
// dialogue as refused (DialogueRefusal), except the answer that ends a turn
// we interrupted, which is how a peer may close a cancelled turn. A harness
// that stops before any turn ended leaves an unanswered_reason, which fails
// the attempt as a refusal does. Pure; a Dialogue has no lock of
// its own, so its owner serialises every call on it. The free functions without a Dialogue are
// thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/config/setting_enums.hpp"
#include "core/domain/harness/harness_registry.hpp"
#include "core/domain/report/result_values.hpp"

namespace tallyforge::domain {

enum class DialogueKind : std::uint8_t { codex, acp };

// held: a turn ended while the verdict on the interrupt that queued the next
// prompt was still to come; the dialogue waits for it (settle_interrupt).
enum class DialogueState : std::uint8_t {
  initialize_sent,
  start_sent,
  turn_running,
  held,
  finished
};

// The Codex setting (seconds) for how long the app-server keeps a thread
// loaded once no client is subscribed to it; a thread on the shared
// app-server is opened with 0.
inline constexpr std::string_view k_unload_delay_key = "thread_unload_delay_secs";

// The shell environment of a thread on the shared app-server. A dialogue
// that has one opens its thread with the environment and an unload delay
// of 0.
struct ThreadEnvironment {
  std::map<std::string, std::string> set;  // ordered by name
  std::vector<std::string> exclude;        // sent in this order
};

// What one turn's dialogue is built from; the dialogue owns it.
struct DialogueSetup {
  std::string prompt;  // the first turn's text
  // The run's working directory; bytes that are not UTF-8 are written as
  // U+FFFD wherever a message carries it.
  std::string cwd;
  std::optional<std::string> model;
  std::optional<std::string> resume_thread;  // Codex only
  std::string resume_method = "thread/resume";
  std::optional<ThreadEnvironment> config;
  bool deny_approvals = false;  // answer every approval request negatively
  PermissionMode permission_mode = PermissionMode::default_;
  // The ACP agent's own answer chunks, when it sends such (AgentNotices).
  std::optional<AgentNotices> notices;
};

// The usage_source of token counts an ACP agent reported with its turns.
inline constexpr std::string_view k_acp_usage_source = "jsonrpc:acp-prompt-result";

// A request of ours that the harness answered with an error. The turn did
// not run as asked, so the attempt fails with what the harness said.
struct DialogueRefusal {
  std::string method;  // "initialize", "thread/start", "session/new", "turn/start", ...
  // error.message when it is a string, else the whole error as compact JSON.
  std::string message;
  // The failure the error names, by the rules every attempt is classified
  // with; none when no rule knows it.
  std::optional<FailureKind> failure_kind;

  friend bool operator==(const DialogueRefusal&, const DialogueRefusal&) = default;
};

// The state of one dialogue. The fields are read by the live turn that holds
// it; only the functions below change them.
struct Dialogue {
  DialogueKind kind = DialogueKind::codex;
  DialogueSetup setup;
  DialogueState state = DialogueState::initialize_sent;
  std::uint64_t next_id = 1;
  std::uint64_t initialize_id = 0;
  std::uint64_t start_id = 0;
  std::optional<std::uint64_t> turn_request_id;
  std::optional<std::string> session_id;  // Codex thread id or ACP session id
  std::optional<std::string> turn_id;     // the running Codex turn
  std::optional<std::string> reported_model;
  // (requested, reported) when the turn was refused for another model.
  std::optional<std::pair<std::string, std::string>> model_mismatch;
  // The answer of the last turn that began: a redirected turn's replaces
  // the interrupted one's.
  std::string answer_text;
  std::optional<std::string> last_item_id;
  std::optional<std::string> queued_prompt;
  // An interrupt was sent during the current turn.
  bool interrupted = false;
  // The interrupt last sent has no verdict yet (settle_interrupt): until it
  // has, the queued prompt may not become a turn, since a refused interrupt
  // must never redirect.
  bool interrupt_unsettled = false;
  // A turn ended as the protocol ends one: Codex completed it, the ACP agent
  // answered its session/prompt (whatever the stop reason).
  bool turn_ended = false;
  // The token counts the ACP agent's session/prompt results reported ("usage":
  // inputTokens, outputTokens, cachedReadTokens, cachedWriteTokens), summed
  // over the turns; empty when none did.
  Usage usage;
  // The current ACP turn streamed a chunk that is not one of the agent's
  // notices (the model's own words).
  bool turn_answered_in_words = false;
  // The agent's error chunk, while nothing of the model's followed it.
  std::optional<std::string> turn_error_chunk;
  // The error chunk that ended the last turn in place of any answer: the
  // agent's error, not the model's answer.
  std::optional<std::string> agent_error;
  // A redirection went out as a new turn request and the harness has not
  // yet shown the model at work on it (Codex: an item of the turn other
  // than the user's own message, or a delta of one; ACP: an update of the
  // model's words, thoughts, tools or plan; either: a request of the
  // harness's, or the turn's end). Until it has, a further interrupt is
  // refused: it could stop the turn before the model saw it.
  bool redirection_unanswered = false;
  std::optional<DialogueRefusal> refusal;
};

// The result of feeding one message.
struct DialogueStep {
  enum class Kind : std::uint8_t { send, quiet, done };
  Kind kind = Kind::quiet;
  std::vector<std::string> lines;  // for send: one or two lines, in order

  friend bool operator==(const DialogueStep&, const DialogueStep&) = default;
};

// A dialogue for "codex-app-server" or "acp-cancel"; none for any other
// mechanism (the setup is dropped).
std::optional<Dialogue> new_dialogue(ControlMechanism mechanism, DialogueSetup setup);

// The initialize request, the first line written to the harness; call once.
std::vector<std::string> initialize_request(Dialogue& dialogue);

// Feeds one received line (a whole message without or with its line end).
DialogueStep on_dialogue_message(Dialogue& dialogue, std::string_view line);

// The interrupt line of the running turn ("turn/interrupt" for Codex,
// "session/cancel" for ACP), queueing `redirection` as the next turn's
// prompt. None, with nothing queued, outside a running turn or before the
// ids the interrupt names are known. The interrupt then awaits its verdict:
// a turn that ends before it holds the queued prompt.
std::optional<std::string> interrupt_request(Dialogue& dialogue,
                                             const std::optional<std::string>& redirection);

// The verdict on the interrupt last requested: taken, or refused (the
// queued prompt is dropped, so a refused interrupt never redirects). A held
// dialogue goes on: Send with the redirected turn's request when taken,
// else Done; any other dialogue gives Quiet.
DialogueStep settle_interrupt(Dialogue& dialogue, bool taken);

// The params of the start request (thread/start, thread/resume or
// session/new) and of a turn request (turn/start or session/prompt).
nlohmann::json start_params(const Dialogue& dialogue);
nlohmann::json turn_params(const Dialogue& dialogue, std::string_view session_id,
                           std::string_view prompt);

// The option an ACP permission request is answered with: the first
// "allow_once" option, else the first "allow_always" one; none when the list
// offers neither or does not decode.
std::optional<std::string> choose_permission_option(const nlohmann::json& options);

// params.threadId when a string, else params.thread.id when a string.
std::optional<std::string> thread_id_of(const nlohmann::json& message);

// Whether a message of a shared app-server belongs to `thread_id`'s
// dialogue: a message naming no thread belongs to every dialogue; one naming
// a thread belongs only to that thread (and never when no id is given).
bool belongs_to_thread(const nlohmann::json& message, const std::optional<std::string>& thread_id);

// The result object of an answer to `method`, or the text of why there is
// none ("it refused {method}: {error}", ...).
std::expected<nlohmann::json, std::string> classify_answer(std::string_view method,
                                                           const nlohmann::json& message);

// How the app-server answered "turn/interrupt".
struct InterruptAnswer {
  enum class Kind : std::uint8_t { served, gone, refused };
  Kind kind = Kind::served;
  std::string text;  // for gone and refused

  friend bool operator==(const InterruptAnswer&, const InterruptAnswer&) = default;
};
InterruptAnswer classify_interrupt_answer(const nlohmann::json& message);

// Whether a redirection that an interrupt queued never became a turn the
// harness took: still queued, or sent and never acknowledged.
bool redirection_never_ran(const Dialogue& dialogue);

// Why the prompt went unanswered when the harness stopped speaking before
// any turn ended and without refusing a request ("it never answered
// initialize", "its answer to session/new named no session", ...); none once
// a turn ended, or when the dialogue was refused or found a model mismatch.
// A harness that exits without taking part (a wrong binary, `--version`)
// ends here, and so does one that dies in the middle of the turn.
std::optional<std::string> unanswered_reason(const Dialogue& dialogue);

// The pair (session id, turn id) while a turn runs and both are known.
std::optional<std::pair<std::string, std::string>> running_turn(const Dialogue& dialogue);

}  // namespace tallyforge::domain
