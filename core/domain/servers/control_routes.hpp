// The vocabulary of the two HTTP control-server dialects, OpenCode and
// Crush: request builders for every intent of a controlled turn (probe,
// open or look up, prompt, interrupt, permission answer, event
// subscription), the reader of ids the server hands out, the checks every
// id passes before it goes into a path, and the classifier of one event
// payload.
//
// OpenCode's server (1.19) has two generations of session routes that keep
// their turns apart: `/api/session/...` writes a store of its own, while
// `/session/...` writes the one `opencode run --session` reads. Controlled
// turns use the latter, so a session a controlled turn started goes on
// headlessly with its turns, and one started headlessly goes on under
// control. Those routes serve the project the `directory` query names (the
// server itself runs elsewhere), so every OpenCode request names it.
//
// Bodies are compact JSON with object keys in ascending byte order. Ids are
// put into paths unescaped; check_id and check_client_id guarantee they need
// no escaping; the directory is percent-encoded. Builders cannot fail;
// readers swallow malformed input and answer "nothing" or SseEvent::other.
//
// Pure and thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/domain/servers/http_wire.hpp"

namespace tallyforge::domain::servers {

// The two halves of a "<provider>/<model>" value.
struct ProviderModel {
  std::string provider;
  std::string model;
};

// An OpenCode session and what each of its requests names besides it: the
// project directory whose instance serves it, and the model every prompt
// asks for (none: the server's choice).
struct OpenCodeIds {
  std::string session_id;
  std::string directory;
  std::optional<ProviderModel> model;
};
struct CrushIds {
  std::string workspace_id;
  std::string session_id;
  std::string client_id;
};
// The ids of one open control session; the alternative is the dialect.
using HttpSessionIds = std::variant<OpenCodeIds, CrushIds>;

bool is_crush(const HttpSessionIds& ids);
const std::string& session_id_of(const HttpSessionIds& ids);

struct OpenCodeOpening {
  std::string directory;
  std::optional<ProviderModel> model;
};
struct CrushOpening {
  std::string directory;
  std::string client_id;
  bool restrictive = true;
};
using SessionOpening = std::variant<OpenCodeOpening, CrushOpening>;

// A permission request seen on the event stream. `session` is filled only in
// the OpenCode dialect; `payload` is the request's data, kept whole.
struct PermissionRequest {
  std::string id;
  std::optional<std::string> session;
  nlohmann::json payload;
};

// The meaning of one event payload. OpenCode says `admitted` once for each
// prompt it takes (the prompt's own text part), `assistant` as it opens each
// message of its answer (the turn has got past its set-up and on to the
// model), and `idle` once the session has nothing left to run, a stopped or
// failed turn included; `error` is a failure it reports for the session.
// OpenCode names the message an admitted prompt or a text belongs to, and
// the prompt an assistant message answers; Crush names neither.
struct SseEvent {
  enum class Kind : std::uint8_t { admitted, text, assistant, idle, error, permission, other };
  Kind kind = Kind::other;
  std::string text;                          // for text and error
  std::string message_id;                    // admitted, text, assistant (OpenCode)
  std::string parent_id;                     // assistant: the prompt's message
  std::optional<PermissionRequest> request;  // for permission
};

// The one constructor of requests; a present body is written compactly.
HttpRequestSpec http_request_spec(HttpMethod method, std::string path,
                                  const std::optional<nlohmann::json>& body);

HttpRequestSpec create_session_request(const SessionOpening& opening);
// OpenCode only: the stored session a controlled turn continues, asked for
// so that a session the server does not know fails before the turn.
HttpRequestSpec session_lookup_request(const OpenCodeIds& ids);
HttpRequestSpec create_workspace_session_request(std::string_view workspace_id,
                                                 std::string_view client_id);
std::optional<std::string> read_created_id(std::string_view answer_body);
HttpRequestSpec prompt_request_http(const HttpSessionIds& ids, std::string_view prompt);
HttpRequestSpec interrupt_request_http(const HttpSessionIds& ids);
// Nothing for OpenCode and for a restrictive mode.
std::optional<HttpRequestSpec> skip_permissions_request(const HttpSessionIds& ids,
                                                        bool restrictive);
// Nothing for an OpenCode request that names another session.
std::optional<HttpRequestSpec> permission_reply_request(const HttpSessionIds& ids,
                                                        const PermissionRequest& request,
                                                        bool deny);
HttpRequestSpec health_request(bool crush);
HttpRequestSpec events_request(const HttpSessionIds& ids);

// Classifies one payload. `own_session` is the turn's session id: an
// OpenCode session or message event (admitted, text or idle) whose data
// names another session in "sessionID" is `other`, so a pooled server's
// other turns cannot end or feed this one. An event naming no session is
// classified as usual.
SseEvent parse_sse_event(bool crush, std::string_view payload,
                         std::optional<std::string_view> own_session = std::nullopt);

// The id, or the reason it may not go into a path.
std::expected<std::string, std::string> check_id(std::string_view id);
std::expected<std::string, std::string> check_client_id(std::string_view id);

std::optional<ProviderModel> split_provider_model(std::string_view model);

}  // namespace tallyforge::domain::servers
