// The vocabulary of the two HTTP control-server dialects, OpenCode and
// Crush: request builders for every intent of a controlled turn (probe,
// open, prompt, interrupt, permission answer, event subscription), the
// reader of ids the server hands out, the checks every id passes before it
// goes into a path, and the classifier of one event payload.
//
// Bodies are compact JSON with object keys in ascending byte order. Ids are
// put into paths unescaped; check_id and check_client_id guarantee they need
// no escaping. Builders cannot fail; readers swallow malformed input and
// answer "nothing" or SseEvent::other.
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

struct OpenCodeIds {
  std::string session_id;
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

// The two halves of a "<provider>/<model>" value.
struct ProviderModel {
  std::string provider;
  std::string model;
};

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

// The meaning of one event payload. OpenCode's own server (1.19) never says
// `idle`: it reports steps instead, and a turn is over once a step settles
// (ends with nothing left to run, or fails, as an interrupted step does)
// and no prompt has been admitted since the last step began.
struct SseEvent {
  enum class Kind : std::uint8_t { admitted, text, idle, permission, step_started, settled, other };
  Kind kind = Kind::other;
  std::string text;                          // for text
  std::optional<PermissionRequest> request;  // for permission
};

// The one constructor of requests; a present body is written compactly.
HttpRequestSpec http_request_spec(HttpMethod method, std::string path,
                                  const std::optional<nlohmann::json>& body);

HttpRequestSpec create_session_request(const SessionOpening& opening);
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
// OpenCode session event (admitted, text, step or idle) whose data names
// another session in "sessionID" is `other`, so a pooled server's other
// turns cannot end or feed this one. An event naming no session is classified as usual.
SseEvent parse_sse_event(bool crush, std::string_view payload,
                         std::optional<std::string_view> own_session = std::nullopt);

// The id, or the reason it may not go into a path.
std::expected<std::string, std::string> check_id(std::string_view id);
std::expected<std::string, std::string> check_client_id(std::string_view id);

std::optional<ProviderModel> split_provider_model(std::string_view model);

}  // namespace tallyforge::domain::servers
