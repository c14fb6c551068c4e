#include "core/domain/servers/control_routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <vector>

namespace tallyforge::domain::servers {
namespace {

const HttpSessionIds k_open_code = OpenCodeIds{"ses_1", "/w", std::nullopt};
const HttpSessionIds k_crush = CrushIds{"ws_1", "s_1", "c-1"};

std::string shown(const HttpRequestSpec& request) {
  return std::string(method_text(request.method)) + " " + request.path + " " +
         request.body.value_or("(none)");
}

TEST(ControlRoutes, EveryRequestWithItsBody) {
  struct Case {
    const char* name;
    HttpRequestSpec request;
    std::string expected;
  };
  const PermissionRequest own{"per_1", std::string("ses_1"), nlohmann::json{{"id", "per_1"}}};
  const PermissionRequest unnamed{"per_2", std::nullopt, nlohmann::json{{"z", 1}, {"a", {2}}}};
  const Case cases[] = {
      {"probe opencode", health_request(false), "GET /api/app (none)"},
      {"probe crush", health_request(true), "GET /v1/health (none)"},
      // The directory is percent-encoded byte by byte, "/" and the
      // unreserved characters kept.
      {"open opencode without model",
       create_session_request(OpenCodeOpening{"/w d/\xc3\xa9?&=%+~._-", std::nullopt}),
       "POST /session?directory=/w%20d/%C3%A9%3F%26%3D%25%2B~._- {}"},
      {"open opencode with model",
       create_session_request(OpenCodeOpening{"/w", ProviderModel{"anthropic", "haiku"}}),
       "POST /session?directory=/w {\"model\":{\"id\":\"haiku\",\"providerID\":\"anthropic\"}}"},
      {"look up an opencode session", session_lookup_request(std::get<OpenCodeIds>(k_open_code)),
       "GET /session/ses_1?directory=/w (none)"},
      {"open crush yolo", create_session_request(CrushOpening{"/w", "c-1", false}),
       "POST /v1/workspaces {\"client_id\":\"c-1\",\"path\":\"/w\",\"yolo\":true}"},
      {"open crush restrictive", create_session_request(CrushOpening{"/w", "c-1", true}),
       "POST /v1/workspaces {\"client_id\":\"c-1\",\"path\":\"/w\",\"yolo\":false}"},
      {"crush session", create_workspace_session_request("ws_1", "c-1"),
       "POST /v1/workspaces/ws_1/sessions?client_id=c-1 {\"title\":\"tallyforge\"}"},
      {"skip", *skip_permissions_request(k_crush, false),
       "POST /v1/workspaces/ws_1/permissions/skip?client_id=c-1 {\"skip\":true}"},
      {"events opencode", events_request(k_open_code), "GET /event?directory=/w (none)"},
      {"events crush", events_request(k_crush),
       "GET /v1/workspaces/ws_1/events?client_id=c-1 (none)"},
      {"prompt opencode", prompt_request_http(k_open_code, "hi \"x\""),
       "POST /session/ses_1/prompt_async?directory=/w "
       "{\"parts\":[{\"text\":\"hi \\\"x\\\"\",\"type\":\"text\"}]}"},
      {"prompt opencode with model",
       prompt_request_http(OpenCodeIds{"ses_1", "/w", ProviderModel{"loop", "fake"}}, "hi"),
       "POST /session/ses_1/prompt_async?directory=/w "
       "{\"model\":{\"modelID\":\"fake\",\"providerID\":\"loop\"},"
       "\"parts\":[{\"text\":\"hi\",\"type\":\"text\"}]}"},
      {"prompt crush", prompt_request_http(k_crush, "hi"),
       "POST /v1/workspaces/ws_1/agent?client_id=c-1 {\"prompt\":\"hi\",\"session_id\":\"s_1\"}"},
      {"interrupt opencode", interrupt_request_http(k_open_code),
       "POST /session/ses_1/abort?directory=/w {}"},
      {"interrupt crush", interrupt_request_http(k_crush),
       "POST /v1/workspaces/ws_1/agent/sessions/s_1/cancel?client_id=c-1 {}"},
      {"reply once", *permission_reply_request(k_open_code, own, false),
       "POST /permission/per_1/reply?directory=/w {\"reply\":\"once\"}"},
      {"reply reject, no session named", *permission_reply_request(k_open_code, unnamed, true),
       "POST /permission/per_2/reply?directory=/w {\"reply\":\"reject\"}"},
      {"crush allow", *permission_reply_request(k_crush, unnamed, false),
       "POST /v1/workspaces/ws_1/permissions/grant?client_id=c-1 "
       "{\"action\":\"allow\",\"permission\":{\"a\":[2],\"z\":1}}"},
      {"crush deny", *permission_reply_request(k_crush, own, true),
       "POST /v1/workspaces/ws_1/permissions/grant?client_id=c-1 "
       "{\"action\":\"deny\",\"permission\":{\"id\":\"per_1\"}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(c.request), c.expected);
  }
  EXPECT_FALSE(skip_permissions_request(k_crush, true));
  EXPECT_FALSE(skip_permissions_request(k_open_code, false));
  const PermissionRequest foreign{"per_1", std::string("ses_other"), nlohmann::json::object()};
  EXPECT_FALSE(permission_reply_request(k_open_code, foreign, false));
  EXPECT_TRUE(permission_reply_request(k_crush, foreign, false));
  EXPECT_EQ(request_bytes(interrupt_request_http(k_open_code), ControlAddress::tcp(1))
                    .find("Content-Length: 2\r\n") != std::string::npos,
            true);
}

TEST(ControlRoutes, IdChecks) {
  struct Case {
    std::string id;
    std::string error;  // empty: accepted
  };
  const Case ids[] = {
      {"ses_1.a-B", ""},
      {"a..", ""},
      {"..", "`..` traverses rather than names a resource"},
      {"", "`` is not a usable id (empty or over 128 characters)"},
      {std::string(128, 'a'), ""},
      {std::string(129, 'a'),
       "`" + std::string(129, 'a') + "` is not a usable id (empty or over 128 characters)"},
      {"a/b", "`a/b` carries characters no id may put in a path"},
      {"a b", "`a b` carries characters no id may put in a path"},
  };
  for (const Case& c : ids) {
    SCOPED_TRACE(c.id);
    const auto checked = check_id(c.id);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error);
  }
  const Case client_ids[] = {
      {"0a1b-C2", ""},
      {"a_b", "`a_b` carries characters no query parameter may hold"},
      {"a.b", "`a.b` carries characters no query parameter may hold"},
      {"", "`` is not a usable client id"},
      {std::string(129, 'c'), "`" + std::string(129, 'c') + "` is not a usable client id"},
  };
  for (const Case& c : client_ids) {
    SCOPED_TRACE(c.id);
    const auto checked = check_client_id(c.id);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error);
  }
}

TEST(ControlRoutes, ReadCreatedId) {
  EXPECT_EQ(read_created_id(R"({"data":{"id":"ses_mock"}})"), "ses_mock");
  EXPECT_EQ(read_created_id(R"({"id":"ws-9"})"), "ws-9");
  EXPECT_EQ(read_created_id(R"({"data":{"kind":"session"},"id":"top"})"), std::nullopt);
  EXPECT_EQ(read_created_id(R"({"id":"a/b"})"), std::nullopt);
  EXPECT_EQ(read_created_id(R"({"id":7})"), std::nullopt);
  EXPECT_EQ(read_created_id("not json"), std::nullopt);
}

TEST(ControlRoutes, SplitProviderModel) {
  const auto split = split_provider_model("anthropic/claude-haiku-4-5");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->provider, "anthropic");
  EXPECT_EQ(split->model, "claude-haiku-4-5");
  EXPECT_EQ(split_provider_model("a/b/c")->model, "b/c");
  EXPECT_FALSE(split_provider_model("nomodel"));
  EXPECT_FALSE(split_provider_model("/m"));
  EXPECT_FALSE(split_provider_model("p/"));
}

std::string classified(bool crush, std::string_view payload,
                       std::optional<std::string_view> own = std::nullopt) {
  const SseEvent event = parse_sse_event(crush, payload, own);
  switch (event.kind) {
    case SseEvent::Kind::admitted:
      return "admitted" + (event.message_id.empty() ? "" : " " + event.message_id);
    case SseEvent::Kind::text:
      return "text " + event.text + (event.message_id.empty() ? "" : " in " + event.message_id);
    case SseEvent::Kind::assistant:
      return "assistant " + event.message_id + " answers " + event.parent_id;
    case SseEvent::Kind::idle:
      return "idle";
    case SseEvent::Kind::error:
      return "error " + event.text;
    case SseEvent::Kind::permission:
      return "permission " + event.request->id + " " + event.request->session.value_or("-") + " " +
             event.request->payload.dump();
    case SseEvent::Kind::other:
      return "other";
  }
  return "?";
}

TEST(ControlRoutes, OpenCodeEvents) {
  struct Case {
    const char* payload;
    std::string expected;
  };
  const Case cases[] = {
      // The prompt's own part says the server took it; a busy status does not.
      {R"({"type":"message.part.updated","properties":{"part":{"type":"text","text":"say"}}})",
       "admitted"},
      {R"({"type":"session.status","properties":{"status":{"type":"busy"}}})", "other"},
      {R"({"type":"message.part.updated","properties":{"part":{"type":"text","text":"hi",)"
       R"("time":{"start":1,"end":2}}}})",
       "text hi"},
      // Still streaming, made up by the server, another kind of part, no text.
      {R"({"type":"message.part.updated","properties":{"part":{"type":"text","text":"h",)"
       R"("time":{"start":1}}}})",
       "other"},
      {R"({"type":"message.part.updated","properties":{"part":{"type":"text","text":"x",)"
       R"("synthetic":true}}})",
       "other"},
      {R"({"type":"message.part.updated","properties":{"part":{"type":"reasoning","text":"x",)"
       R"("time":{"start":1,"end":2}}}})",
       "other"},
      {R"({"type":"message.part.updated","properties":{"part":{"type":"text","text":5,)"
       R"("time":{"start":1,"end":2}}}})",
       "other"},
      {R"({"type":"message.part.delta","properties":{"field":"text","delta":"po"}})", "other"},
      // Each part names its message, and each message of the answer the
      // prompt it answers.
      {R"({"type":"message.part.updated","properties":{"part":{"type":"text","text":"say",)"
       R"("messageID":"msg_u"}}})",
       "admitted msg_u"},
      {R"({"type":"message.part.updated","properties":{"part":{"type":"text","text":"hi",)"
       R"("messageID":"msg_a","time":{"start":1,"end":2}}}})",
       "text hi in msg_a"},
      {R"({"type":"message.updated","properties":{"info":{"id":"msg_a","parentID":"msg_u",)"
       R"("role":"assistant"}}})",
       "assistant msg_a answers msg_u"},
      {R"({"type":"message.updated","properties":{"info":{"id":"msg_u","role":"user"}}})", "other"},
      {R"({"type":"message.updated","properties":{"info":"x"}})", "other"},
      {R"({"type":"session.error","properties":{"sessionID":"ses_1","error":{"name":"Unknown",)"
       R"("data":{"message":"All fibers interrupted without error"}}}})",
       "error All fibers interrupted without error"},
      {R"({"type":"session.error","properties":{"sessionID":"ses_1","error":{"name":"Aborted"}}})",
       "error Aborted"},
      {R"({"type":"session.error","properties":{"sessionID":"ses_1"}})", "error an unnamed error"},
      {R"({"type":"session.error","properties":{"error":{"name":"Unknown"}}})", "other"},
      {R"({"type":"session.idle","properties":{}})", "idle"},
      {R"({"type":"session.idle"})", "idle"},
      {R"({"type":"permission.asked","properties":{"id":"per_1"}})",
       "permission per_1 - {\"id\":\"per_1\"}"},
      {R"({"type":"permission.asked","properties":{"id":"per_1","sessionID":"ses_1"}})",
       "permission per_1 ses_1 {\"id\":\"per_1\",\"sessionID\":\"ses_1\"}"},
      // The answer that follows names the request, but asks nothing.
      {R"({"type":"permission.replied","properties":{"requestID":"per_1","sessionID":"ses_1"}})",
       "other"},
      {R"({"type":"permission.asked","properties":{"requestID":"r1"}})", "other"},
      {R"({"type":"permission.asked","properties":{"id":"p","sessionID":"a/b"}})", "other"},
      {R"({"type":"permission.asked","properties":"x"})", "other"},
      {R"({"type":7})", "other"},
      {"not json", "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(classified(false, c.payload, "ses_1"), c.expected);
  }
}

TEST(ControlRoutes, OpenCodeSessionEventsOfAnotherSessionAreIgnored) {
  struct Case {
    const char* payload;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"type":"session.idle","properties":{"sessionID":"ses_2"}})", "other"},
      {R"({"type":"session.idle","properties":{"sessionID":"ses_1"}})", "idle"},
      {R"({"type":"session.idle","properties":{"sessionID":7}})", "idle"},
      {R"({"type":"message.part.updated","properties":{"sessionID":"ses_2","part":{"type":"text",)"
       R"("text":"y"}}})",
       "other"},
      {R"({"type":"message.part.updated","properties":{"sessionID":"ses_2","part":{"type":"text",)"
       R"("text":"x","time":{"end":2}}}})",
       "other"},
      {R"({"type":"message.part.updated","properties":{"sessionID":"ses_1","part":{"type":"text",)"
       R"("text":"x","time":{"end":2}}}})",
       "text x"},
      {R"({"type":"permission.asked","properties":{"id":"p","sessionID":"ses_2"}})",
       "permission p ses_2 {\"id\":\"p\",\"sessionID\":\"ses_2\"}"},
      {R"({"type":"message.updated","properties":{"sessionID":"ses_2","info":{"id":"m",)"
       R"("parentID":"u","role":"assistant"}}})",
       "other"},
      {R"({"type":"session.error","properties":{"sessionID":"ses_2","error":{"name":"E"}}})",
       "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(classified(false, c.payload, "ses_1"), c.expected);
  }
  EXPECT_EQ(classified(false, R"({"type":"session.idle","properties":{"sessionID":"ses_2"}})"),
            "idle");
}

// What OpenCode 1.19.5's own server sent on /event for one turn each,
// classified: the kinds that are not `other`, in order, with each message
// id shortened to m1, m2, ... in the order they first show.
std::string classified_fixture(const std::string& name) {
  std::ifstream in(std::string(TALLYFORGE_SOURCE_DIR) + "/tests/fixtures/servers/opencode_events/" +
                   name);
  EXPECT_TRUE(in) << name;
  std::string shown;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("data: ")) continue;
    const std::string kind = classified(false, line.substr(6), "ses_real");
    if (kind == "other") continue;
    shown += (shown.empty() ? "" : ", ") + kind;
  }
  std::vector<std::string> ids;
  std::string shortened;
  std::size_t at = 0;
  for (std::size_t found; (found = shown.find("msg_", at)) != std::string::npos;) {
    shortened.append(shown, at, found - at);
    at = found + 4;
    while (at < shown.size() && std::isalnum(static_cast<unsigned char>(shown[at]))) ++at;
    const std::string id = shown.substr(found, at - found);
    auto known = std::find(ids.begin(), ids.end(), id);
    if (known == ids.end()) known = ids.insert(ids.end(), id);
    shortened += "m" + std::to_string(known - ids.begin() + 1);
  }
  return shortened.append(shown, at);
}

TEST(ControlRoutes, RealOpenCodeTurnsGoIdleOnceOver) {
  // The answer's message names the prompt's, and its text names it.
  EXPECT_EQ(classified_fixture("text_turn.sse"),
            "admitted m1, assistant m2 answers m1, text pong in m2, assistant m2 answers m1, "
            "assistant m2 answers m1, idle");
  const std::string tool = classified_fixture("tool_turn.sse");
  const std::string permission = "permission per_2844fc67c001iSiKrCrlLzHrzR ses_real ";
  ASSERT_NE(tool.find(permission), std::string::npos) << tool;
  EXPECT_EQ(tool.substr(0, tool.find(permission)), "admitted m1, assistant m2 answers m1, ");
  // After the tool call a second message answers the same prompt.
  EXPECT_EQ(tool.substr(tool.find("}, ") + 3),
            "assistant m2 answers m1, assistant m2 answers m1, assistant m3 answers m1, "
            "text pong in m3, assistant m3 answers m1, assistant m3 answers m1, idle");
  // An interrupted turn reports the abort and goes idle twice, its answer
  // opened; the redirection is a turn of its own.
  EXPECT_EQ(classified_fixture("interrupted_turn.sse"),
            "admitted m1, assistant m2 answers m1, error Aborted, idle, assistant m2 answers m1, "
            "idle");
  EXPECT_EQ(classified_fixture("redirected_prompt.sse"),
            "admitted m1, assistant m2 answers m1, text pong in m2, assistant m2 answers m1, "
            "assistant m2 answers m1, idle");
}

TEST(ControlRoutes, CrushEvents) {
  struct Case {
    const char* payload;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"type":"message"})", "admitted"},
      {R"({"type":"run_complete","payload":{"payload":{"sessionID":"x"}}})", "idle"},
      {R"({"type":"permission_request","payload":{"payload":{"id":"p-1","tool":"bash"}}})",
       "permission p-1 - {\"id\":\"p-1\",\"tool\":\"bash\"}"},
      {R"({"type":"permission_request","payload":"flat"})", "other"},
      {R"({"type":"permission_request","payload":{"payload":{"id":".."}}})", "other"},
      {R"({"type":"session.idle"})", "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(classified(true, c.payload, "s_1"), c.expected);
  }
}

}  // namespace
}  // namespace tallyforge::domain::servers
