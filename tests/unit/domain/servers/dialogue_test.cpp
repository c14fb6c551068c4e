/*
 * Plays both sides of a harness conversation in memory: the tests hand JSON lines to a dialogue as
 * if a harness had sent them, and compare what it sends back and the state it is left in. A
 * dialogue is created for one control mechanism, gives its initialize line, and then moves on one
 * received message at a time. Interrupts come in two steps, the request and later its verdict, and
 * much of what is tested is how these interleave with the end of a turn. Scripted conversations
 * run through play(), while tests that look at state between messages drive the dialogue
 * themselves. Request ids count up from 1 in each dialogue, so the ids in the canned lines depend
 * on how many requests came before them.
 */
#include "core/domain/servers/dialogue.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

namespace tallyforge::domain {
namespace {

using Kind = DialogueStep::Kind;

// What a row of a transcript does: feed `in` as a received message, call
// interrupt_request (with `in` as the redirection when it is not empty) and
// expect its line, or settle the interrupt as taken or refused.
enum class Act : std::uint8_t { feed, interrupt, taken, refused };

// One act and what the dialogue must answer to it.
struct Exchange {
  // With the defaults below, a row that gives nothing but `in` is still an assertion: the message
  // must produce no lines and leave the dialogue quiet.
  std::string in;
  // Not compared for an interrupt row, because interrupt_request returns a line or nothing and has
  // no kind to check.
  Kind kind = Kind::quiet;
  // Compared as whole strings, so the trailing newline of each line and the order of the lines
  // both count.
  std::vector<std::string> lines = {};
  Act act = Act::feed;
};

// The interrupt's verdict, taken before the interrupted turn ends.
const Exchange k_taken{"", Kind::quiet, {}, Act::taken};

// A scripted conversation. `adjust` is called for each transcript, and calling an empty
// std::function throws, so rows with nothing to change pass a lambda that does nothing. `check`
// has such a lambda as its default and may be left out.
struct Transcript {
  std::string name;
  std::function<void(DialogueSetup&)> adjust;
  std::vector<Exchange> exchanges;
  std::function<void(const Dialogue&)> check = [](const Dialogue&) {};
};

// These two values reappear in the expected lines: "fix it" as the text of the first turn and
// "/work/p" as the cwd. Changing one here means changing the canned lines as well.
DialogueSetup base_setup() {
  DialogueSetup setup;
  setup.prompt = "fix it";
  setup.cwd = "/work/p";
  return setup;
}

// Runs each transcript against a new dialogue, so ids start at 1 again and no state passes from
// one to the next. The expectations inside let the run go on after a mismatch, but a dialogue that
// cannot be created ends the whole call, including the transcripts after it.
void play(ControlMechanism mechanism, const std::string& first_line,
          const std::vector<Transcript>& transcripts) {
  for (const Transcript& transcript : transcripts) {
    SCOPED_TRACE(transcript.name);
    DialogueSetup setup = base_setup();
    // Must come before new_dialogue, which takes the setup over; a later change would not reach
    // the dialogue.
    transcript.adjust(setup);
    std::optional<Dialogue> dialogue = new_dialogue(mechanism, std::move(setup));
    ASSERT_TRUE(dialogue.has_value());
    // This call has to precede the exchanges: it uses request id 1, which the canned answer to
    // initialize refers to.
    EXPECT_EQ(initialize_request(*dialogue), std::vector<std::string>{first_line});
    for (std::size_t i = 0; i < transcript.exchanges.size(); ++i) {
      const Exchange& exchange = transcript.exchanges[i];
      SCOPED_TRACE("exchange " + std::to_string(i) + ": " + exchange.in);
      if (exchange.act == Act::interrupt) {
        std::optional<std::string> redirection;
        // An empty `in` stands for an interrupt without a redirection, which is passed as nullopt
        // and not as an empty prompt.
        if (!exchange.in.empty()) redirection = exchange.in;
        std::optional<std::string> line = interrupt_request(*dialogue, redirection);
        // Turns the optional line into a list of none or one, so a row that expects no line simply
        // leaves its `lines` empty.
        std::vector<std::string> lines;
        if (line) lines.push_back(*line);
        EXPECT_EQ(lines, exchange.lines);
        continue;
      }
      // Both remaining acts settle the interrupt and differ in the flag alone: taken passes true,
      // refused passes false.
      const DialogueStep step = exchange.act == Act::feed
                                    ? on_dialogue_message(*dialogue, exchange.in)
                                    : settle_interrupt(*dialogue, exchange.act == Act::taken);
      EXPECT_EQ(step.kind, exchange.kind);
      EXPECT_EQ(step.lines, exchange.lines);
    }
    // Runs once the last exchange is over, so it sees the final state and not what the dialogue
    // held in between.
    transcript.check(*dialogue);
  }
}

// The expected lines have their keys in alphabetical order, which is how nlohmann::json's default
// object type writes them. Since the comparison is by text, a line with the same content in
// another key order would fail.
const std::string k_codex_initialize =
    R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":{"name":"tallyforge","title":"tallyforge","version":"0.28.1"}}})"
    "\n";
// A notification: it has no id and so uses up no request number, which is why the thread/start
// sent right after it is request 2.
const std::string k_initialized = R"({"jsonrpc":"2.0","method":"initialized","params":{}})"
                                  "\n";
const std::string k_thread_start =
    R"({"id":2,"jsonrpc":"2.0","method":"thread/start","params":{"approvalPolicy":"never","cwd":"/work/p"}})"
    "\n";
// Builds the expected turn/start line for the base setup, whose permission mode gives the readOnly
// sandbox; rows with another mode or a model write their line out in full. `text` and `thread` are
// pasted in without JSON escaping, so they must hold no quotes, backslashes or control characters.
std::string codex_turn(int id, const std::string& text, const std::string& thread = "t1") {
  return R"({"id":)" + std::to_string(id) +
         R"(,"jsonrpc":"2.0","method":"turn/start","params":{"approvalPolicy":"never","cwd":"/work/p","input":[{"text":")" +
         text + R"(","type":"text"}],"sandboxPolicy":{"type":"readOnly"},"threadId":")" + thread +
         "\"}}\n";
}
// Serves both protocols, since initialize is request 1 in each of them.
const std::string k_init_answer = R"({"id":1,"jsonrpc":"2.0","result":{}})";
// Names the thread "t1", which the later turn and interrupt lines must carry. It reports no model,
// and one transcript depends on that.
const std::string k_thread_answer = R"({"id":2,"result":{"thread":{"id":"t1"}}})";
// The item id decides how pieces are joined: pieces of one item run on, while a new item starts on
// a new line. Neither argument is escaped.
std::string delta(const std::string& text, const std::string& item) {
  return R"({"method":"item/agentMessage/delta","params":{"delta":")" + text + R"(","itemId":")" +
         item + "\"}}";
}

// Exchanges that bring a Codex dialogue to its first running turn (request 3).
std::vector<Exchange> codex_opening() {
  // Uses up ids 1 to 3, so the next request in a transcript that starts with this is number 4.
  return {{k_init_answer, Kind::send, {k_initialized, k_thread_start}},
          {k_thread_answer, Kind::send, {codex_turn(3, "fix it")}}};
}

// Lets a table row start from a shared opening. The left side is taken by value and extended, so a
// named prefix can be reused by several rows without being changed.
std::vector<Exchange> operator+(std::vector<Exchange> a, const std::vector<Exchange>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Dialogue, CodexTranscripts) {
  const auto none = [](DialogueSetup&) {};
  // Approval requests are answered even before initialize is, and their ids go back as they came,
  // be it a string, an object or null; an unknown method with an id gets an empty result. Answers
  // count only with the awaited integer id: -1, 1.5 and "1" do not match request 1, and the last
  // line of that row shows the dialogue still waiting for it, with blanks around the JSON allowed.
  // In the redirection row the interrupt is request 4, so the new turn is request 5.
  const std::vector<Transcript> transcripts = {
      {"a turn completes with the text of two items joined by a newline", none,
       codex_opening() +
           std::vector<Exchange>{
               {R"({"method":"turn/started","params":{"turn":{"id":"u1"}}})"},
               {delta("x", "a")},
               {delta("1", "a")},
               {delta("y", "b")},
               {R"({"method":"turn/completed","params":{}})", Kind::done},
               {R"({"method":"turn/completed","params":{}})", Kind::quiet},
           },
       [](const Dialogue& d) {
         // Item "a" brings "x" and "1", which join to "x1"; item "b" then adds a newline and "y".
         // The second turn/completed comes after the end and must change nothing.
         EXPECT_EQ(d.answer_text, "x1\ny");
         EXPECT_EQ(d.state, DialogueState::finished);
         EXPECT_EQ(d.session_id, "t1");
       }},
      {"a model mismatch finishes without turn/start",
       [](DialogueSetup& s) { s.model = "A"; },
       {{k_init_answer,
         Kind::send,
         {k_initialized,
          R"({"id":2,"jsonrpc":"2.0","method":"thread/start","params":{"approvalPolicy":"never","cwd":"/work/p","model":"A"}})"
          "\n"}},
        {R"({"id":2,"result":{"model":"B","thread":{"id":"t1"}}})", Kind::done}},
       [](const Dialogue& d) {
         // The pair is the requested model followed by the reported one.
         EXPECT_EQ(d.model_mismatch, std::pair(std::string("A"), std::string("B")));
         // The id of a turn request is set when one is sent, so its absence shows that the prompt
         // never went to the wrong model.
         EXPECT_FALSE(d.turn_request_id.has_value());
       }},
      {"an unreported model starts the turn with the requested one",
       [](DialogueSetup& s) {
         // The answer used in this row names no model, so there is nothing to compare, and the
         // requested "A" is repeated in turn/start.
         s.model = "A";
         // The permission mode shows in the sandbox policy: bypass gives dangerFullAccess where
         // the base setup gives readOnly. The approval policy stays "never" in both.
         s.permission_mode = PermissionMode::bypass;
       },
       {{k_init_answer,
         Kind::send,
         {k_initialized,
          R"({"id":2,"jsonrpc":"2.0","method":"thread/start","params":{"approvalPolicy":"never","cwd":"/work/p","model":"A"}})"
          "\n"}},
        {k_thread_answer,
         Kind::send,
         {R"({"id":3,"jsonrpc":"2.0","method":"turn/start","params":{"approvalPolicy":"never","cwd":"/work/p","input":[{"text":"fix it","type":"text"}],"model":"A","sandboxPolicy":{"type":"dangerFullAccess"},"threadId":"t1"}})"
          "\n"}}}},
      {"a resumed thread with a forwarded environment, in auto mode",
       [](DialogueSetup& s) {
         // Makes request 2 a thread/resume that carries this id in place of a thread/start.
         s.resume_thread = "old";
         // Gives the workspaceWrite policy, with the cwd as its single writable root and network
         // access off.
         s.permission_mode = PermissionMode::auto_;
         // The variables to set are given as B, A but come out as A, B, because they become keys
         // of a JSON object. The excluded names become an array and keep the order Z, Y. Without
         // this setting the request has no "config" key at all, as the other rows show.
         s.config = ThreadEnvironment{{{"B", "2"}, {"A", "1"}}, {"Z", "Y"}};
       },
       {{k_init_answer,
         Kind::send,
         {k_initialized,
          R"({"id":2,"jsonrpc":"2.0","method":"thread/resume","params":{"approvalPolicy":"never","config":{"shell_environment_policy":{"exclude":["Z","Y"],"set":{"A":"1","B":"2"}},"thread_unload_delay_secs":0},"cwd":"/work/p","threadId":"old"}})"
          "\n"}},
        {R"({"id":2,"result":{"thread":{"id":"old"}}})",
         Kind::send,
         {R"({"id":3,"jsonrpc":"2.0","method":"turn/start","params":{"approvalPolicy":"never","cwd":"/work/p","input":[{"text":"fix it","type":"text"}],"sandboxPolicy":{"networkAccess":false,"type":"workspaceWrite","writableRoots":["/work/p"]},"threadId":"old"}})"
          "\n"}}}},
      {"approval requests are answered by the deny flag, ids copied as they were",
       [](DialogueSetup& s) { s.deny_approvals = true; },
       {{R"({"id":"r1","method":"execCommandApproval","params":{}})",
         Kind::send,
         {R"({"id":"r1","jsonrpc":"2.0","result":{"decision":"denied"}})"
          "\n"}},
        {R"({"id":{"k":[1]},"method":"item/fileChange/requestApproval"})",
         Kind::send,
         {R"({"id":{"k":[1]},"jsonrpc":"2.0","result":{"decision":"denied"}})"
          "\n"}},
        {R"({"id":null,"method":"something/else"})",
         Kind::send,
         {R"({"id":null,"jsonrpc":"2.0","result":{}})"
          "\n"}}}},
      {"approvals without the deny flag",
       none,
       {{R"({"id":7,"method":"applyPatchApproval"})",
         Kind::send,
         {R"({"id":7,"jsonrpc":"2.0","result":{"decision":"approved"}})"
          "\n"}}}},
      {"answers with ids -1, 1.5 and \"1\" and junk lines are ignored",
       none,
       {{R"({"id":-1,"result":{}})"},
        {R"({"id":1.5,"result":{}})"},
        {R"({"id":"1","result":{}})"},
        {"   "},
        {"[1,2]"},
        {"not json"},
        {" \t" + k_init_answer + " \r\n", Kind::send, {k_initialized, k_thread_start}}}},
      {"an interrupt with a redirection continues in the same thread", none,
       codex_opening() +
           std::vector<Exchange>{
               {R"({"id":3,"result":{"turn":{"id":"u1"}}})"},
               {delta("first", "a")},
               {"go left",
                Kind::quiet,
                {R"({"id":4,"jsonrpc":"2.0","method":"turn/interrupt","params":{"threadId":"t1","turnId":"u1"}})"
                 "\n"},
                Act::interrupt},
               {R"({"id":4,"result":{}})"},
               k_taken,
               {R"({"method":"turn/completed","params":{}})",
                Kind::send,
                {codex_turn(5, "go left")}},
               {R"({"method":"turn/started","params":{"turn":{"id":"u2"}}})"},
               {delta("second", "a")},
               {R"({"method":"turn/completed"})", Kind::done},
           },
       // The interrupted turn's words do not survive the redirection.
       [](const Dialogue& d) { EXPECT_EQ(d.answer_text, "second"); }},
      {"an interrupt before turn/started gives nothing and queues nothing", none,
       codex_opening() +
           std::vector<Exchange>{
               {"go left", Kind::quiet, {}, Act::interrupt},
               {R"({"method":"turn/completed"})", Kind::done},
           }},
      {"an error answer to the turn request ends the dialogue", none,
       codex_opening() + std::vector<Exchange>{{R"({"id":3,"error":null})", Kind::done}}},
      {"a start answer without a thread id ends the dialogue",
       none,
       {{k_init_answer, Kind::send, {k_initialized, k_thread_start}},
        {R"({"id":2,"result":{"thread":{"id":7}}})", Kind::done}}},
  };
  play(ControlMechanism::codex_app_server, k_codex_initialize, transcripts);
}

// A redirection becomes a turn only once its interrupt was taken: a turn
// that ends first (the app-server completed it as the interrupt came) holds
// it until the verdict, and a refusal drops it whenever it comes.
TEST(Dialogue, RedirectionWaitsForItsInterruptsVerdict) {
  const auto none = [](DialogueSetup&) {};
  // Request 4, because the opening took ids 1 to 3, and bound to turn "u1", which the answer to
  // request 3 names.
  const std::string interrupt_line =
      R"({"id":4,"jsonrpc":"2.0","method":"turn/interrupt","params":{"threadId":"t1","turnId":"u1"}})"
      "\n";
  // The common start of the rows below: the turn has said "first", and an interrupt that carries
  // "go left" is sent but not yet settled.
  const std::vector<Exchange> interrupted =
      codex_opening() +
      std::vector<Exchange>{{R"({"id":3,"result":{"turn":{"id":"u1"}}})"},
                            {delta("first", "a")},
                            {"go left", Kind::quiet, {interrupt_line}, Act::interrupt}};
  const std::string completed = R"({"method":"turn/completed"})";
  // What a refusal must leave behind: the redirection is gone from the queue and does not count as
  // one that never ran, and the words of the first turn stand as the answer.
  const auto kept_first_answer = [](const Dialogue& d) {
    EXPECT_EQ(d.state, DialogueState::finished);
    EXPECT_FALSE(d.queued_prompt.has_value());
    EXPECT_FALSE(redirection_never_ran(d));
    EXPECT_EQ(d.answer_text, "first");
  };
  // In the first two rows the turn's end is met with quiet, since the verdict is still open. The
  // error answer to request 4 is quiet too: it is the settle call that decides, not the message.
  // In the second row a further interrupt during that wait gives no line and does not replace the
  // queued text, so "go left" and not "again" goes out, as request 5.
  const std::vector<Transcript> transcripts = {
      {"refused after the turn completed: nothing more is sent", none,
       interrupted +
           std::vector<Exchange>{{completed},
                                 {R"({"id":4,"error":{"message":"no active turn to interrupt"}})"},
                                 {"", Kind::done, {}, Act::refused},
                                 {completed}},
       kept_first_answer},
      {"taken after the turn completed: the redirection goes out then", none,
       interrupted + std::vector<Exchange>{{completed},
                                           {"again", Kind::quiet, {}, Act::interrupt},
                                           {"", Kind::send, {codex_turn(5, "go left")}, Act::taken},
                                           {delta("second", "b")},
                                           {completed, Kind::done}},
       [](const Dialogue& d) { EXPECT_EQ(d.answer_text, "second"); }},
      {"refused while the turn runs: its end finishes", none,
       interrupted +
           std::vector<Exchange>{{"", Kind::quiet, {}, Act::refused}, {completed, Kind::done}},
       kept_first_answer},
  };
  play(ControlMechanism::codex_app_server, k_codex_initialize, transcripts);
}

const std::string k_acp_initialize =
    R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false}},"protocolVersion":1}})"
    "\n";
const std::string k_session_new =
    R"({"id":2,"jsonrpc":"2.0","method":"session/new","params":{"cwd":"/work/p","mcpServers":[]}})"
    "\n";
// Expected session/prompt line for session "s1", the id the canned session answer gives. The text
// is pasted in unescaped.
std::string acp_prompt(int id, const std::string& text) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"text":")" + text +
         R"(","type":"text"}],"sessionId":"s1"}})"
         "\n";
}
// An update of the one kind whose text is gathered into the answer; a transcript below sends a
// tool_call update with text as well and expects it to be left out.
std::string chunk(const std::string& text) {
  return R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":")" +
         text + "\"}}}}";
}
// Takes `options` as raw JSON and not as a list, so that a row can also send something that is no
// array, such as a bare string.
std::string permission(const std::string& options) {
  return R"({"id":"p","method":"session/request_permission","params":{"options":)" + options + "}}";
}
const std::string k_cancelled =
    R"({"id":"p","jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})"
    "\n";
// The answer that picks an option. Its id "p" is the one permission() sends, since a reply must
// repeat the id of the request.
std::string selected(const std::string& id) {
  return R"({"id":"p","jsonrpc":"2.0","result":{"outcome":{"optionId":")" + id +
         R"(","outcome":"selected"}}})"
         "\n";
}

// Unlike the app-server opening, one line follows the initialize answer, as there is no
// initialized notification. The prompt is request 3 in both protocols.
std::vector<Exchange> acp_opening() {
  return {{k_init_answer, Kind::send, {k_session_new}},
          {R"({"id":2,"result":{"sessionId":"s1"}})", Kind::send, {acp_prompt(3, "fix it")}}};
}

TEST(Dialogue, AcpTranscripts) {
  const auto none = [](DialogueSetup&) {};
  // Puts allow_always ahead of allow_once, so that choosing "ao" shows the kind decides and not
  // the position.
  const std::string mixed =
      R"([{"optionId":"r","kind":"reject_once"},{"optionId":"aa","kind":"allow_always"},{"optionId":"ao","kind":"allow_once"}])";
  // Options may be objects or [id, kind] pairs. An entry without an id, with a repeated key or
  // with a kind that is no string leads to a cancelled outcome, and one bad entry is enough:
  // {"kind":"allow_once"} spoils the list although a good "ao" follows it. In the redirection row
  // session/cancel is a notification and takes no id, so the second prompt is request 4, and the
  // chunk that arrives after its end is not added to "b".
  const std::vector<Transcript> transcripts = {
      {"a prompt turn gathers its chunks and ends with the prompt's answer", none,
       acp_opening() +
           std::vector<Exchange>{
               {chunk("he")},
               {chunk("llo")},
               {R"({"method":"session/update","params":{"update":{"sessionUpdate":"tool_call","content":{"text":"no"}}}})"},
               {R"({"id":3,"result":{"stopReason":"end_turn"}})", Kind::done}},
       [](const Dialogue& d) { EXPECT_EQ(d.answer_text, "hello"); }},
      {"permission options choose allow_once, then allow_always",
       none,
       {{permission(mixed), Kind::send, {selected("ao")}},
        {permission(R"([["r","reject_once"],["aa","allow_always"]])"),
         Kind::send,
         {selected("aa")}},
        {permission(R"([{"optionId":"r","kind":"reject_always"},{"optionId":"x"}])"),
         Kind::send,
         {k_cancelled}},
        {permission(R"([{"kind":"allow_once"},{"optionId":"ao","kind":"allow_once"}])"),
         Kind::send,
         {k_cancelled}},
        {permission(R"([{"optionId":"ao","kind":"allow_once","optionId":"b"}])"),
         Kind::send,
         {k_cancelled}},
        {permission(R"([{"optionId":"ao","kind":7}])"), Kind::send, {k_cancelled}},
        {permission(R"("allow_once")"), Kind::send, {k_cancelled}}}},
      {"the deny flag cancels whatever the options",
       [](DialogueSetup& s) { s.deny_approvals = true; },
       {{permission(mixed), Kind::send, {k_cancelled}},
        {R"({"id":5,"method":"fs/read_text_file"})",
         Kind::send,
         {R"({"id":5,"jsonrpc":"2.0","result":{}})"
          "\n"}}}},
      {"a cancel with a redirection prompts again in the same session", none,
       acp_opening() +
           std::vector<Exchange>{
               {chunk("a")},
               {"again",
                Kind::quiet,
                {R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s1"}})"
                 "\n"},
                Act::interrupt},
               k_taken,
               {R"({"id":3,"result":{"stopReason":"cancelled"}})",
                Kind::send,
                {acp_prompt(4, "again")}},
               {chunk("b")},
               {R"({"id":4,"result":{}})", Kind::done},
               {chunk("late")},
           },
       [](const Dialogue& d) { EXPECT_EQ(d.answer_text, "b"); }},
      {"an error answer to session/new finishes without a session",
       none,
       {{k_init_answer, Kind::send, {k_session_new}},
        {R"({"id":2,"error":{"code":1}})", Kind::done}},
       [](const Dialogue& d) { EXPECT_FALSE(d.session_id.has_value()); }},
      {"an interrupt before the session is known gives nothing",
       none,
       {{"x", Kind::quiet, {}, Act::interrupt}}},
  };
  play(ControlMechanism::acp_cancel, k_acp_initialize, transcripts);
}

// An error answer to the request the dialogue waits for is a refusal: the
// dialogue finishes, keeping what the harness said and the failure it names
// by the rules every attempt is classified with.
TEST(Dialogue, ErrorAnswersAreRefusals) {
  const auto none = [](DialogueSetup&) {};
  // Makes the final check for a refusal. The inner lambda captures by copy because it runs later
  // inside play(), when the arguments of this call are gone.
  const auto refused = [](std::string method, std::string message,
                          std::optional<FailureKind> kind) {
    return [=](const Dialogue& d) {
      EXPECT_EQ(d.state, DialogueState::finished);
      // `method` is the request that was refused. `message` is the error's own text, or the whole
      // error written as JSON when its message is no string, as with {"code":-1,"message":7}.
      EXPECT_EQ(d.refusal, (DialogueRefusal{method, message, kind}));
    };
  };
  const std::string resume_line =
      R"({"id":2,"jsonrpc":"2.0","method":"thread/resume","params":{"approvalPolicy":"never","cwd":"/work/p","threadId":"old"}})"
      "\n";
  // The failure kind can come from the message or from codexErrorInfo: "busy" says nothing by
  // itself, yet serverOverloaded beside it gives server_overloaded. The last row has "overloaded"
  // in its message but no such code, and stays without a kind.
  play(ControlMechanism::codex_app_server, k_codex_initialize,
       {
           {"initialize",
            none,
            {{R"({"id":1,"error":{"message":"too old"}})", Kind::done}},
            refused("initialize", "too old", std::nullopt)},
           {"thread/start, with an error that has no message text",
            none,
            {{k_init_answer, Kind::send, {k_initialized, k_thread_start}},
             {R"({"id":2,"error":{"code":-1,"message":7}})", Kind::done}},
            refused("thread/start", R"({"code":-1,"message":7})", std::nullopt)},
           {"thread/resume",
            [](DialogueSetup& s) { s.resume_thread = "old"; },
            {{k_init_answer, Kind::send, {k_initialized, resume_line}},
             {R"({"id":2,"error":{"message":"no rollout found for thread id old"}})", Kind::done}},
            refused("thread/resume", "no rollout found for thread id old",
                    FailureKind::session_not_found)},
           {"turn/start, overloaded by the server's own code", none,
            codex_opening() +
                std::vector<Exchange>{
                    {R"({"id":3,"error":{"codexErrorInfo":"serverOverloaded","message":"busy"}})",
                     Kind::done}},
            refused("turn/start", "busy", FailureKind::server_overloaded)},
           {"turn/start, with a message no rule knows", none,
            codex_opening() +
                std::vector<Exchange>{
                    {R"({"id":3,"error":{"message":"model overloaded, try later"}})", Kind::done}},
            refused("turn/start", "model overloaded, try later", std::nullopt)},
       });
  play(ControlMechanism::acp_cancel, k_acp_initialize,
       {
           {"session/new without a login",
            none,
            {{k_init_answer, Kind::send, {k_session_new}},
             {R"({"id":2,"error":{"code":-32000,"message":"Authentication required"}})",
              Kind::done}},
            refused("session/new", "Authentication required", FailureKind::auth)},
           {"session/prompt", none,
            acp_opening() +
                std::vector<Exchange>{
                    {R"({"id":3,"error":{"code":-32603,"message":"rate limit exceeded"}})",
                     Kind::done}},
            refused("session/prompt", "rate limit exceeded", FailureKind::rate_limit)},
           {"an error that ends a cancelled prompt goes on to the redirection", none,
            acp_opening() +
                std::vector<Exchange>{
                    {"again",
                     Kind::quiet,
                     {R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s1"}})"
                      "\n"},
                     Act::interrupt},
                    k_taken,
                    {R"({"id":3,"error":{"code":-32800,"message":"cancelled"}})",
                     Kind::send,
                     {acp_prompt(4, "again")}}},
            [](const Dialogue& d) {
              // The interrupt was already taken when the error arrived, so the error just ends the
              // cancelled prompt. It is not kept as a refusal, and the dialogue is running again
              // on request 4.
              EXPECT_FALSE(d.refusal.has_value());
              EXPECT_EQ(d.state, DialogueState::turn_running);
            }},
       });
}

// A redirection has run once the harness shows the model at work on the new
// turn; until then (queued, sent, or taken up by a harness that has not yet
// asked the model) it has not: a further interrupt could stop it unseen.
TEST(Dialogue, RedirectionRunsOnceTheModelIsAtWorkOnIt) {
  struct Row {
    std::string name;
    ControlMechanism mechanism;
    std::vector<std::string> opening;       // up to the running first turn
    std::string ends_first;                 // ends the interrupted turn
    std::vector<std::string> before_model;  // the harness takes the new turn up
    std::string model_at_work;
  };
  // The harness repeating the user's own message as an item. It shows that the turn was taken up,
  // not that the model has begun, so starting and completing it must not count.
  const std::string user_item =
      R"({"item":{"type":"userMessage","id":"m1","content":[{"type":"text","text":"go left"}]}})";
  // In the app-server rows the loop below sends two interrupts, requests 4 and 5, which makes the
  // redirected turn request 6. The model counts as at work with the start of an agentMessage item
  // or with a first delta, whichever the harness shows.
  const std::vector<Row> rows = {
      {"codex",
       ControlMechanism::codex_app_server,
       {k_init_answer, k_thread_answer, R"({"id":3,"result":{"turn":{"id":"u1"}}})"},
       R"({"method":"turn/completed"})",
       {R"({"id":6,"result":{"turn":{"id":"u2"}}})",
        R"({"method":"turn/started","params":{"turn":{"id":"u2"}}})",
        R"({"method":"item/started","params":)" + user_item + "}",
        R"({"method":"item/completed","params":)" + user_item + "}"},
       R"({"method":"item/started","params":{"item":{"type":"agentMessage","id":"msg_1"}}})"},
      {"codex, the answer's first words",
       ControlMechanism::codex_app_server,
       {k_init_answer, k_thread_answer, R"({"id":3,"result":{"turn":{"id":"u1"}}})"},
       R"({"method":"turn/completed"})",
       {R"({"method":"turn/started","params":{"turn":{"id":"u2"}}})"},
       delta("b", "msg_1")},
      {"acp",
       ControlMechanism::acp_cancel,
       {k_init_answer, R"({"id":2,"result":{"sessionId":"s1"}})"},
       R"({"id":3,"result":{"stopReason":"cancelled"}})",
       {R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"usage_update"}}})"},
       chunk("b")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Dereferenced without a check, so a row must name a mechanism that new_dialogue supports.
    Dialogue dialogue = *new_dialogue(row.mechanism, base_setup());
    initialize_request(dialogue);
    for (const std::string& line : row.opening) on_dialogue_message(dialogue, line);
    // A plain interrupt queues no prompt, so there is no redirection that could have failed to
    // run.
    ASSERT_TRUE(interrupt_request(dialogue, std::nullopt).has_value());
    EXPECT_FALSE(redirection_never_ran(dialogue));
    // The turn is still running with the first interrupt unsettled, and a second one must still
    // give a line and queue its text.
    ASSERT_TRUE(interrupt_request(dialogue, "go left").has_value());
    // Needed before the turn ends; without the verdict the end of the turn would be held and
    // nothing sent.
    settle_interrupt(dialogue, true);
    EXPECT_TRUE(redirection_never_ran(dialogue));
    // The end of the interrupted turn sends the redirection, but sending it does not yet count as
    // running it.
    EXPECT_EQ(on_dialogue_message(dialogue, row.ends_first).kind, Kind::send);
    for (const std::string& line : row.before_model) {
      on_dialogue_message(dialogue, line);
      // Checked after each message, with the message printed, so a failure shows which one was
      // wrongly taken as the model's work.
      EXPECT_TRUE(redirection_never_ran(dialogue)) << line;
    }
    on_dialogue_message(dialogue, row.model_at_work);
    EXPECT_FALSE(redirection_never_ran(dialogue));
  }
}

// An ACP agent that declares its own notices (Copilot's "Info: " notes and
// "Error: " errors) fails a turn it ended with its error in place of any
// answer; the model's words, before or after, make it an answer again. The
// usage each session/prompt result reports is summed over the turns.
TEST(Dialogue, AcpAgentErrorsAndUsage) {
  struct Row {
    std::string name;
    std::vector<std::string> received;  // after the session is open
    std::optional<std::string> agent_error;
    Usage usage = {};
    bool notices = true;
    bool redirected = false;  // an interrupt queues a second turn first
  };
  // Begins with the "Error: " prefix set below, which is what makes it the agent's error and not
  // an answer when notices are declared.
  const std::string no_response =
      "Error: No response was returned. Send your message again to retry.";
  const std::string end_turn = R"({"id":3,"result":{"stopReason":"end_turn"}})";
  // Every field is spelt out: the rows are aggregates, and the build warns
  // about any member left to its default.
  Usage none;
  // The report in this row names both cache counts as 0, so they are set here; the reports behind
  // two_turns leave them out, and there they keep their default.
  Usage one_turn;
  one_turn.input_tokens = 12;
  one_turn.output_tokens = 3;
  one_turn.cache_read_tokens = 0;
  one_turn.cache_write_tokens = 0;
  // Input is 12 + 5 = 17. The first turn reports -1 output tokens, which is not counted, so the
  // output is the 2 of the second turn.
  Usage two_turns;
  two_turns.input_tokens = 17;
  two_turns.output_tokens = 2;
  // An error is recorded when the turn ends, so the row without an end has none. "Info: " notes do
  // not count as words of the model, whereas "Sure. " does and makes the later "Error: " chunk
  // part of the answer. In the last row the first turn ends on an error, but the redirected turn
  // answers with "pong" and no error is left.
  const std::vector<Row> rows = {
      {"the agent's error in place of an answer",
       {chunk("Info: Retrying..."), chunk(no_response), end_turn},
       no_response,
       none,
       true,
       false},
      {"the model's words after the error",
       {chunk("Error: x"), chunk("fine"), end_turn},
       std::nullopt,
       none,
       true,
       false},
      {"the model's words before something that looks like an error",
       {chunk("Sure. "), chunk("Error: handling is next"), end_turn},
       std::nullopt,
       none,
       true,
       false},
      {"an agent without notices answers with the chunk",
       {chunk(no_response), end_turn},
       std::nullopt,
       none,
       false,
       false},
      {"the error of a turn still running", {chunk(no_response)}, std::nullopt, none, true, false},
      {"usage of a turn",
       {chunk("pong"),
        R"({"id":3,"result":{"stopReason":"end_turn","usage":{"inputTokens":12,"outputTokens":3,"totalTokens":15,"cachedReadTokens":0,"cachedWriteTokens":0}}})"},
       std::nullopt,
       one_turn,
       true,
       false},
      {"usage summed over a redirected turn, whose error was the first turn's",
       {chunk(no_response), R"({"id":3,"result":{"usage":{"inputTokens":12,"outputTokens":-1}}})",
        chunk("pong"), R"({"id":4,"result":{"usage":{"inputTokens":5,"outputTokens":2}}})"},
       std::nullopt,
       two_turns,
       true,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DialogueSetup setup = base_setup();
    // Without these prefixes the dialogue cannot tell a notice from the model's words, and the
    // same chunk counts as the answer.
    if (row.notices) setup.notices = AgentNotices{"Info: ", "Error: "};
    Dialogue dialogue = *new_dialogue(ControlMechanism::acp_cancel, std::move(setup));
    initialize_request(dialogue);
    on_dialogue_message(dialogue, k_init_answer);
    on_dialogue_message(dialogue, R"({"id":2,"result":{"sessionId":"s1"}})");
    // The interrupt is made and settled before the row's messages are fed, so the answer to
    // request 3 starts a second prompt. That prompt is request 4, because the cancel takes no id.
    if (row.redirected) {
      interrupt_request(dialogue, "again");
      settle_interrupt(dialogue, true);
    }
    for (const std::string& line : row.received) on_dialogue_message(dialogue, line);
    EXPECT_EQ(dialogue.agent_error, row.agent_error);
    EXPECT_EQ(dialogue.usage, row.usage);
  }
}

// A harness that stops speaking before a turn ended left the prompt
// unanswered, and the reason names where the dialogue stood; an ended turn
// (whatever its stop reason) and a refusal leave none.
TEST(Dialogue, PromptLeftUnansweredSaysWhere) {
  // `reason` is nullopt where the prompt counts as dealt with. `resume` matters to the app-server
  // row that expects thread/resume to be named.
  struct Row {
    std::string name;
    ControlMechanism mechanism;
    std::vector<std::string> received;
    std::optional<std::string> reason;
    bool resume = false;
  };
  const ControlMechanism codex = ControlMechanism::codex_app_server;
  const ControlMechanism acp = ControlMechanism::acp_cancel;
  const std::string session = R"({"id":2,"result":{"sessionId":"s1"}})";
  // An answer that arrives without an id is told apart from no answer: {"id":2,"result":{}} gives
  // "named no session", silence gives "never answered". Gathered text such as "half" does not make
  // a prompt answered. A turn/completed is enough even when request 3 itself got no answer.
  const std::vector<Row> rows = {
      {"nothing said", acp, {}, "it never answered initialize"},
      {"no session yet", acp, {k_init_answer}, "it never answered session/new"},
      {"a thread to resume", codex, {k_init_answer}, "it never answered thread/resume", true},
      {"a session without an id",
       acp,
       {k_init_answer, R"({"id":2,"result":{}})"},
       "its answer to session/new named no session"},
      {"a thread without an id",
       codex,
       {k_init_answer, R"({"id":2,"result":{}})"},
       "its answer to thread/start named no thread"},
      {"a prompt never answered",
       acp,
       {k_init_answer, session, chunk("half")},
       "it never answered session/prompt"},
      {"a Codex turn never completed",
       codex,
       {k_init_answer, k_thread_answer, R"({"id":3,"result":{"turn":{"id":"u1"}}})"},
       "its turn never completed"},
      {"a prompt answered without a stop reason",
       acp,
       {k_init_answer, session, R"({"id":3,"result":{}})"},
       std::nullopt},
      {"a Codex turn completed",
       codex,
       {k_init_answer, k_thread_answer, R"({"method":"turn/completed"})"},
       std::nullopt},
      {"a refused session",
       acp,
       {k_init_answer, R"({"id":2,"error":{"message":"no"}})"},
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DialogueSetup setup = base_setup();
    if (row.resume) setup.resume_thread = "old";
    Dialogue dialogue = *new_dialogue(row.mechanism, std::move(setup));
    initialize_request(dialogue);
    for (const std::string& line : row.received) on_dialogue_message(dialogue, line);
    EXPECT_EQ(unanswered_reason(dialogue), row.reason);
  }
}

// new_dialogue gives nullopt for mechanisms that are not driven by these line protocols, so a
// caller that gets its mechanism from elsewhere has to test the result before using it.
TEST(Dialogue, OnlyTheTwoProtocolMechanismsHaveADialogue) {
  EXPECT_FALSE(new_dialogue(ControlMechanism::opencode_http, base_setup()).has_value());
  EXPECT_FALSE(new_dialogue(ControlMechanism::claude_control_request, base_setup()).has_value());
  EXPECT_FALSE(new_dialogue(ControlMechanism::crush_http, base_setup()).has_value());
}

TEST(Dialogue, CwdThatIsNotUtf8IsWrittenAsDisplayText) {
  DialogueSetup setup = base_setup();
  // The byte 0xFF cannot occur in UTF-8, and nlohmann::json by default throws when asked to write
  // such a string, so a raw cwd would fail at the first request that contains it.
  setup.cwd = "/w/\xff";
  std::optional<Dialogue> dialogue = new_dialogue(ControlMechanism::acp_cancel, setup);
  initialize_request(*dialogue);
  const DialogueStep step = on_dialogue_message(*dialogue, k_init_answer);
  // Stops the test here if no line was sent, since the next check reads element 0.
  ASSERT_EQ(step.lines.size(), 1u);
  // The bad byte must come out as EF BF BD, the UTF-8 form of the replacement character U+FFFD,
  // with the rest of the path unchanged.
  EXPECT_NE(step.lines[0].find("\"cwd\":\"/w/\xEF\xBF\xBD\""), std::string::npos) << step.lines[0];
}

// Sets two questions side by side: whether a message belongs to the given thread, and which thread
// it names. They are not the same, as a message that names none can belong to whichever thread is
// asked about.
TEST(Dialogue, ThreadFilter) {
  struct Row {
    std::string message;
    std::optional<std::string> thread;
    bool belongs;
    std::optional<std::string> named;
  };
  // Messages whose params have neither threadId nor thread belong, even when no thread is known
  // yet. Once one of these keys is there, the id must be a non-empty string equal to the known
  // thread: "" does not match "". A threadId of 5 fails the match although thread.id is "t", while
  // thread_id_of passes over the number and reports "t".
  const std::vector<Row> rows = {
      {R"({"method":"x"})", "t", true, std::nullopt},
      {R"({"params":[1]})", "t", true, std::nullopt},
      {R"({"params":{"other":1}})", std::nullopt, true, std::nullopt},
      {R"({"params":{"threadId":"t"}})", "t", true, "t"},
      {R"({"params":{"threadId":"u"}})", "t", false, "u"},
      {R"({"params":{"threadId":"t"}})", std::nullopt, false, "t"},
      {R"({"params":{"threadId":""}})", "", false, ""},
      {R"({"params":{"threadId":5,"thread":{"id":"t"}}})", "t", false, "t"},
      {R"({"params":{"thread":{"id":"t"}}})", "t", true, "t"},
      {R"({"params":{"thread":{}}})", "t", false, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    const auto message = nlohmann::json::parse(row.message);
    EXPECT_EQ(belongs_to_thread(message, row.thread), row.belongs);
    EXPECT_EQ(thread_id_of(message), row.named);
  }
}

TEST(Dialogue, AnswerClassification) {
  using nlohmann::json;
  // Success holds the inner result object itself, without the envelope; the three cases after it
  // hold a sentence for the user instead.
  EXPECT_EQ(classify_answer("m", json::parse(R"({"result":{"a":1}})")), json::parse(R"({"a":1})"));
  // The error is written back as JSON with its keys sorted, so "b" comes before "code" although it
  // was received after it.
  EXPECT_EQ(classify_answer("m", json::parse(R"({"error":{"code":1,"b":"x"}})")).error(),
            R"(it refused m: {"b":"x","code":1})");
  EXPECT_EQ(classify_answer("m", json::parse(R"({"result":[1]})")).error(),
            "it answered m with a result that is not an object: [1]");
  // A message that is no object at all is handled like one that lacks both keys.
  EXPECT_EQ(classify_answer("m", json::parse("[]")).error(),
            "it answered m with neither a result nor an error");

  using K = InterruptAnswer::Kind;
  struct Row {
    std::string message;
    InterruptAnswer answer;
  };
  // A refusal that says the thread is not found or not loaded is classed as gone, and others as
  // refused. The error's message is passed on when there is one, and a fixed text stands in for it
  // when there is none, as with an error of 7. A null result counts as present but of the wrong
  // type, so its text differs from that for a missing one.
  const std::vector<Row> rows = {
      {R"({"result":{}})", {K::served, ""}},
      {R"({"error":{"message":"thread not found: t"}})", {K::gone, "thread not found: t"}},
      {R"({"error":{"message":"thread not loaded"}})", {K::gone, "thread not loaded"}},
      {R"({"error":{"message":"busy"}})", {K::refused, "busy"}},
      {R"({"error":7})", {K::refused, "the app-server refused the interrupt"}},
      {R"({"id":4})",
       {K::refused, "the app-server answered turn/interrupt with neither a result nor an error"}},
      {R"({"result":null})",
       {K::refused,
        "the app-server answered turn/interrupt with a result that is not an object: null"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(classify_interrupt_answer(nlohmann::json::parse(row.message)), row.answer);
  }
}

TEST(Dialogue, RunningTurnNeedsBothIds) {
  std::optional<Dialogue> dialogue = new_dialogue(ControlMechanism::codex_app_server, base_setup());
  initialize_request(*dialogue);
  on_dialogue_message(*dialogue, k_init_answer);
  on_dialogue_message(*dialogue, k_thread_answer);
  // The thread id is known by now and turn/start has been sent, but no message has named the turn
  // yet, so there is nothing an interrupt could address.
  EXPECT_FALSE(running_turn(*dialogue).has_value());
  on_dialogue_message(*dialogue, R"({"method":"turn/started","params":{"turn":{"id":"u"}}})");
  // The pair is the thread id followed by the turn id, the two values a turn/interrupt request
  // carries.
  EXPECT_EQ(running_turn(*dialogue), std::pair(std::string("t1"), std::string("u")));
}

}  // namespace
}  // namespace tallyforge::domain
