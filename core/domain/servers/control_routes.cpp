/*
 * Turns each step of a controlled turn into an HTTP request for one of two server dialects, and
 * turns the servers' answers and event payloads back into ids and classified events. The
 * alternative held by the ids or opening variant picks the dialect, and each request is finished
 * by http_request_spec. Ids read from answers and permission events pass check_id before they are
 * returned, because the path helpers append them unescaped. Event parsing leans on lookups that
 * yield null for anything missing, so malformed input ends as an event of kind `other`. Nothing is
 * kept between calls; the caller carries the ids from one step to the next.
 */
#include "core/domain/servers/control_routes.hpp"

#include <utility>

#include "core/support/json/json_read.hpp"
#include "core/support/json/json_write.hpp"

namespace tallyforge::domain::servers {

namespace {

using Json = nlohmann::json;

// Every OpenCode route names the project directory it serves; the
// directory is percent-encoded byte by byte, "/" and the unreserved
// characters kept.
std::string opencode_path(std::string_view route, std::string_view directory) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string path(route);
  path.append("?directory=");
  for (const char c : directory) {
    // The cast comes before the shift: where char is signed, a byte above 0x7F would be negative
    // and index outside k_hex. Byte 0xC3 gives high digit 12 and low digit 3, so "%C3"; a space
    // becomes "%20".
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      path.push_back(c);
    } else {
      path.push_back('%');
      path.push_back(k_hex[byte >> 4]);
      path.push_back(k_hex[byte & 0xF]);
    }
  }
  return path;
}

// The suffix has to go in before the query is added. Session "s1", suffix "/abort" and directory
// "/w/a b" give "/session/s1/abort?directory=/w/a%20b".
std::string opencode_session_path(const OpenCodeIds& ids, std::string_view suffix) {
  std::string route = "/session/";
  route.append(ids.session_id).append(suffix);
  return opencode_path(route, ids.directory);
}

// The session id is not used here; a caller whose route or body needs it adds it itself.
std::string crush_path(const CrushIds& ids, std::string_view suffix) {
  std::string path = "/v1/workspaces/";
  path.append(ids.workspace_id).append(suffix).append("?client_id=").append(ids.client_id);
  return path;
}

// The flag separates the two id checks: path ids may hold "." and "_", client ids may not.
bool is_id_char(char c, bool allow_dot_underscore) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
    return true;
  }
  return allow_dot_underscore && (c == '.' || c == '_');
}

std::optional<Json> parse_payload(std::string_view text) {
  auto parsed = support::parse_json(text);
  if (!parsed) {
    return std::nullopt;
  }
  return std::move(*parsed);
}

// Lets lookups be chained without a test at each level: a non-object or an absent key gives null,
// and looking inside null gives null again. The result refers into `value`, which must outlive it.
const Json& member_or_null(const Json& value, const char* name) {
  // Static, so that the reference returned for a miss stays valid after the call.
  static const Json k_null;
  if (!value.is_object()) {
    return k_null;
  }
  const auto found = value.find(name);
  return found == value.end() ? k_null : *found;
}

SseEvent event_of(SseEvent::Kind kind) {
  SseEvent event;
  event.kind = kind;
  return event;
}

// Callers cannot tell a missing field from an empty one; both come back as "".
std::string string_or_empty(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// A checked string id at `value[name]`, or nothing.
std::optional<std::string> checked_id(const Json& value) {
  if (!value.is_string()) {
    return std::nullopt;
  }
  auto checked = check_id(value.get_ref<const std::string&>());
  if (!checked) {
    return std::nullopt;
  }
  return std::move(*checked);
}

// True when the data names a session ("sessionID") other than `own`.
bool names_other_session(const Json& data, std::optional<std::string_view> own) {
  // With no session of its own to compare, the caller gets every session's events.
  if (!own) {
    return false;
  }
  // A missing or non-string "sessionID" does not count as another session.
  const Json& session = member_or_null(data, "sessionID");
  return session.is_string() && session.get_ref<const std::string&>() != *own;
}

SseEvent opencode_permission(const Json& data) {
  SseEvent other;
  if (!data.is_object()) {
    return other;
  }
  auto request_id = checked_id(member_or_null(data, "id"));
  if (!request_id) {
    return other;
  }
  PermissionRequest request{std::move(*request_id), std::nullopt, data};
  // An absent session leaves `session` empty and the request is still reported. One that is
  // present but null, not a string or refused by check_id drops the whole event, so an unusable
  // name is not mistaken for no name.
  if (data.contains("sessionID")) {
    auto session = checked_id(data.at("sessionID"));
    if (!session) {
      return other;
    }
    request.session = std::move(*session);
  }
  SseEvent event;
  event.kind = SseEvent::Kind::permission;
  event.request = std::move(request);
  return event;
}

// Text parts carry both sides. The prompt's own part has no times and
// shows once, when the server takes the prompt; an answer part has times,
// and its text is whole once it has ended. Parts the server made up itself
// ("synthetic") are neither.
SseEvent opencode_part(const Json& data) {
  const Json& part = member_or_null(data, "part");
  const Json& text = member_or_null(part, "text");
  // Comparing JSON values directly covers the missing cases: null is unequal to "text", so a part
  // without a type is dropped, and null is unequal to true, so a part without "synthetic" is kept.
  if (member_or_null(part, "type") != "text" || !text.is_string() ||
      member_or_null(part, "synthetic") == true) {
    return SseEvent{};
  }
  SseEvent event;
  event.message_id = string_or_empty(member_or_null(part, "messageID"));
  const Json& time = member_or_null(part, "time");
  // Only the message id is passed on for an admitted prompt; its text is left out.
  if (time.is_null()) {
    event.kind = SseEvent::Kind::admitted;
    return event;
  }
  // A part that has started but not ended is still growing. Skipping it means the text is reported
  // whole, not once per partial update.
  if (member_or_null(time, "end").is_null()) {
    return SseEvent{};
  }
  event.kind = SseEvent::Kind::text;
  event.text = text.get<std::string>();
  return event;
}

// A message of the answer, as the server opens (and later updates) it.
SseEvent opencode_message(const Json& data) {
  const Json& info = member_or_null(data, "info");
  if (member_or_null(info, "role") != "assistant") {
    return SseEvent{};
  }
  SseEvent event;
  event.kind = SseEvent::Kind::assistant;
  event.message_id = string_or_empty(member_or_null(info, "id"));
  event.parent_id = string_or_empty(member_or_null(info, "parentID"));
  return event;
}

// The failure's own message when it has one, else its name.
SseEvent opencode_error(const Json& data) {
  // Reads error.data.message; if any level is absent the chain ends in null and so in "", which
  // leads to the name.
  const Json& error = member_or_null(data, "error");
  std::string text = string_or_empty(member_or_null(member_or_null(error, "data"), "message"));
  if (text.empty()) {
    text = string_or_empty(member_or_null(error, "name"));
  }
  SseEvent event;
  event.kind = SseEvent::Kind::error;
  event.text = text.empty() ? "an unnamed error" : std::move(text);
  return event;
}

SseEvent parse_opencode(const Json& value, std::string_view type,
                        std::optional<std::string_view> own_session) {
  const Json& data = member_or_null(value, "properties");
  // The filter covers only session and message events. A permission request of another session
  // still gets through with its session recorded, and permission_reply_request is where it is
  // turned away.
  if (names_other_session(data, own_session) &&
      (type.starts_with("session.") || type.starts_with("message."))) {
    return SseEvent{};
  }
  if (type == "message.part.updated") {
    return opencode_part(data);
  }
  if (type == "message.updated") {
    return opencode_message(data);
  }
  if (type == "session.idle") {
    return event_of(SseEvent::Kind::idle);
  }
  // A failure that names no session is another turn's, or the server's.
  if (type == "session.error" && member_or_null(data, "sessionID").is_string()) {
    return opencode_error(data);
  }
  if (type == "permission.asked") {
    return opencode_permission(data);
  }
  return SseEvent{};
}

// The type comes from the outer object, but the data sits two "payload" levels down. Messages and
// completions are classified by type alone, so they carry no ids or text.
SseEvent parse_crush(const Json& value, std::string_view type) {
  const Json& data = member_or_null(member_or_null(value, "payload"), "payload");
  if (type == "message") {
    return event_of(SseEvent::Kind::admitted);
  }
  if (type == "run_complete") {
    return event_of(SseEvent::Kind::idle);
  }
  if (type == "permission_request" && data.is_object()) {
    // A request whose id fails the check falls through to `other`, since it could not be reported
    // with a usable id.
    if (auto id = checked_id(member_or_null(data, "id"))) {
      SseEvent event;
      event.kind = SseEvent::Kind::permission;
      event.request = PermissionRequest{std::move(*id), std::nullopt, data};
      return event;
    }
  }
  return SseEvent{};
}

}  // namespace

bool is_crush(const HttpSessionIds& ids) { return std::holds_alternative<CrushIds>(ids); }

const std::string& session_id_of(const HttpSessionIds& ids) {
  if (const auto* crush = std::get_if<CrushIds>(&ids)) {
    return crush->session_id;
  }
  return std::get<OpenCodeIds>(ids).session_id;
}

// Without a body, spec.body keeps its default, which is distinct from sending an empty object
// "{}".
HttpRequestSpec http_request_spec(HttpMethod method, std::string path,
                                  const std::optional<nlohmann::json>& body) {
  HttpRequestSpec spec;
  spec.method = method;
  spec.path = std::move(path);
  if (body) {
    spec.body = support::to_json_text(*body);
  }
  return spec;
}

HttpRequestSpec create_session_request(const SessionOpening& opening) {
  if (const auto* crush = std::get_if<CrushOpening>(&opening)) {
    // The directory travels as a JSON string here, so it is not percent-encoded. "yolo" is the
    // inverse of restrictive: a restrictive opening sends false.
    Json body = {
        {"client_id", crush->client_id}, {"path", crush->directory}, {"yolo", !crush->restrictive}};
    return http_request_spec(HttpMethod::post, "/v1/workspaces", body);
  }
  const auto& open_code = std::get<OpenCodeOpening>(opening);
  // Starts as an object, so that an opening without a model sends "{}" and not "null".
  Json body = Json::object();
  if (open_code.model) {
    // The model's key is "id" here but "modelID" in the prompt body; the two are not
    // interchangeable.
    body["model"] = {{"id", open_code.model->model}, {"providerID", open_code.model->provider}};
  }
  return http_request_spec(HttpMethod::post, opencode_path("/session", open_code.directory), body);
}

HttpRequestSpec session_lookup_request(const OpenCodeIds& ids) {
  return http_request_spec(HttpMethod::get, opencode_session_path(ids, ""), std::nullopt);
}

HttpRequestSpec create_workspace_session_request(std::string_view workspace_id,
                                                 std::string_view client_id) {
  // The session id is left empty because the session does not exist yet, and crush_path does not
  // read it.
  const CrushIds ids{std::string(workspace_id), {}, std::string(client_id)};
  return http_request_spec(HttpMethod::post, crush_path(ids, "/sessions"),
                           Json{{"title", "tallyforge"}});
}

std::optional<std::string> read_created_id(std::string_view answer_body) {
  const auto value = parse_payload(answer_body);
  if (!value) {
    return std::nullopt;
  }
  // Accepts the id at the top level or inside a "data" wrapper: {"id":"s1"} and
  // {"data":{"id":"s1"}} both give "s1". Once "data" is present, a top-level id is ignored.
  const Json& looked_at =
      value->is_object() && value->contains("data") ? value->at("data") : *value;
  return checked_id(member_or_null(looked_at, "id"));
}

HttpRequestSpec prompt_request_http(const HttpSessionIds& ids, std::string_view prompt) {
  if (const auto* crush = std::get_if<CrushIds>(&ids)) {
    return http_request_spec(HttpMethod::post, crush_path(*crush, "/agent"),
                             Json{{"prompt", prompt}, {"session_id", crush->session_id}});
  }
  const auto& open_code = std::get<OpenCodeIds>(ids);
  // Json::array fixes "parts" as a list holding one object; bare nested braces leave the choice
  // between array and object to the JSON library's deduction.
  Json body = {{"parts", Json::array({{{"text", prompt}, {"type", "text"}}})}};
  if (open_code.model) {
    body["model"] = {{"modelID", open_code.model->model},
                     {"providerID", open_code.model->provider}};
  }
  return http_request_spec(HttpMethod::post, opencode_session_path(open_code, "/prompt_async"),
                           body);
}

HttpRequestSpec interrupt_request_http(const HttpSessionIds& ids) {
  if (const auto* crush = std::get_if<CrushIds>(&ids)) {
    return http_request_spec(HttpMethod::post,
                             crush_path(*crush, "/agent/sessions/" + crush->session_id + "/cancel"),
                             Json::object());
  }
  return http_request_spec(HttpMethod::post,
                           opencode_session_path(std::get<OpenCodeIds>(ids), "/abort"),
                           Json::object());
}

std::optional<HttpRequestSpec> skip_permissions_request(const HttpSessionIds& ids,
                                                        bool restrictive) {
  const auto* crush = std::get_if<CrushIds>(&ids);
  if (crush == nullptr || restrictive) {
    return std::nullopt;
  }
  return http_request_spec(HttpMethod::post, crush_path(*crush, "/permissions/skip"),
                           Json{{"skip", true}});
}

std::optional<HttpRequestSpec> permission_reply_request(const HttpSessionIds& ids,
                                                        const PermissionRequest& request,
                                                        bool deny) {
  if (const auto* crush = std::get_if<CrushIds>(&ids)) {
    // The reply sends back the request's whole payload, which is why parse_crush keeps it and not
    // just the id.
    return http_request_spec(
        HttpMethod::post, crush_path(*crush, "/permissions/grant"),
        Json{{"action", deny ? "deny" : "allow"}, {"permission", request.payload}});
  }
  const auto& open_code = std::get<OpenCodeIds>(ids);
  // A request that names no session is answered; only a differing name holds the reply back.
  if (request.session && *request.session != open_code.session_id) {
    return std::nullopt;
  }
  // request.id goes into the path unescaped, relying on the check made when the event was parsed.
  return http_request_spec(
      HttpMethod::post, opencode_path("/permission/" + request.id + "/reply", open_code.directory),
      Json{{"reply", deny ? "reject" : "once"}});
}

// Takes only the dialect, so a server can be probed before any ids exist.
HttpRequestSpec health_request(bool crush) {
  return http_request_spec(HttpMethod::get, crush ? "/v1/health" : "/api/app", std::nullopt);
}

// The OpenCode stream is chosen by directory, not by session, so it can carry other sessions'
// events; parse_sse_event sorts those out when given the turn's own id.
HttpRequestSpec events_request(const HttpSessionIds& ids) {
  if (const auto* crush = std::get_if<CrushIds>(&ids)) {
    return http_request_spec(HttpMethod::get, crush_path(*crush, "/events"), std::nullopt);
  }
  return http_request_spec(
      HttpMethod::get, opencode_path("/event", std::get<OpenCodeIds>(ids).directory), std::nullopt);
}

SseEvent parse_sse_event(bool crush, std::string_view payload,
                         std::optional<std::string_view> own_session) {
  const auto value = parse_payload(payload);
  if (!value) {
    return SseEvent{};
  }
  const Json& type_value = member_or_null(*value, "type");
  // A missing or non-string type becomes "", which matches no known event and ends as `other`.
  const std::string type = type_value.is_string() ? type_value.get<std::string>() : std::string();
  return crush ? parse_crush(*value, type) : parse_opencode(*value, type, own_session);
}

std::expected<std::string, std::string> check_id(std::string_view id) {
  // The length is in bytes: 128 passes, 129 does not. Refusing the empty id here also keeps it
  // from reaching the dots test, where it would count as all dots.
  if (id.empty() || id.size() > 128) {
    return std::unexpected("`" + std::string(id) +
                           "` is not a usable id (empty or over 128 characters)");
  }
  bool all_dots = true;
  for (const char c : id) {
    if (!is_id_char(c, true)) {
      return std::unexpected("`" + std::string(id) +
                             "` carries characters no id may put in a path");
    }
    // Stays true only while every character so far is a dot: ".." is refused as a path step, while
    // "v1.2" clears the flag at "v".
    all_dots = all_dots && c == '.';
  }
  if (all_dots) {
    return std::unexpected("`" + std::string(id) + "` traverses rather than names a resource");
  }
  return std::string(id);
}

// Needs no dots test as check_id does, because is_id_char already refuses every dot here; "a_b"
// fails too.
std::expected<std::string, std::string> check_client_id(std::string_view id) {
  if (id.empty() || id.size() > 128) {
    return std::unexpected("`" + std::string(id) + "` is not a usable client id");
  }
  for (const char c : id) {
    if (!is_id_char(c, false)) {
      return std::unexpected("`" + std::string(id) +
                             "` carries characters no query parameter may hold");
    }
  }
  return std::string(id);
}

std::optional<ProviderModel> split_provider_model(std::string_view model) {
  // Splits at the first slash, so "a/b/c" gives provider "a" and model "b/c". "a", "/b" and "a/"
  // give nothing, since both halves must be non-empty.
  const std::size_t slash = model.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == model.size()) {
    return std::nullopt;
  }
  return ProviderModel{std::string(model.substr(0, slash)), std::string(model.substr(slash + 1))};
}

}  // namespace tallyforge::domain::servers
