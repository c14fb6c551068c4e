/*
 * Turns interrupt requests and their outcomes into single JSON lines and back. Both readers pass
 * the text through read_object, which settles syntax and object shape, then check the type of each
 * key they know, and compare the protocol version only after that. A request's redirection goes
 * through validate_interrupt_input as it is read. handle_control_request words the request errors
 * for the server side, and encode_response_wire wraps serialize_interrupt_result, so the response
 * line and the command's JSON view carry the same keys.
 */
#include "core/domain/control/control_wire.hpp"

#include <nlohmann/json.hpp>

#include "core/domain/report/terminal_safe.hpp"
#include "core/support/json/json_read.hpp"
#include "core/support/json/json_wording.hpp"
#include "core/support/json/json_write.hpp"
#include "core/support/text/enum_names.hpp"
#include "core/support/text/trim.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::domain {
namespace {

using nlohmann::json;

// handle_control_request recognises this message by the words "protocol version", so rewording it
// here needs the same change there.
std::string version_message(std::uint64_t version) {
  return "unsupported control protocol version " + std::to_string(version) +
         " (this tallyforge speaks v" + std::to_string(k_control_protocol_version) + ")";
}

std::string hex4(char32_t code_point) {
  static constexpr char k_digits[] = "0123456789ABCDEF";
  std::string digits;
  // Digits come out lowest first and go in at the front: 0x1F gives "1F", padded to "001F". Zero
  // skips the loop and becomes "0000" by padding alone.
  for (auto value = static_cast<std::uint32_t>(code_point); value != 0; value >>= 4) {
    digits.insert(digits.begin(), k_digits[value & 0xF]);
  }
  while (digits.size() < 4) digits.insert(digits.begin(), '0');
  return digits;
}

// The ranges are the C0 controls, DEL (127) and the C1 controls (128 to 159). Tab, line feed and
// carriage return leave before the test because they are ordinary in message text.
bool is_forbidden_control(char32_t c) {
  if (c == U'\t' || c == U'\n' || c == U'\r') return false;
  return c < 32 || (c >= 127 && c <= 159);
}

// A reading error found after the text parsed: the message with the
// position of the text's end, as the JSON reader words its own.
std::unexpected<std::string> read_error(std::string message, std::string_view text) {
  return std::unexpected(message + support::json_position_at_end(text));
}

// The parsed object, or the reader's message. A line starts at its JSON
// value: a byte-order mark is no white space (the general reader would pass
// over it), so a line led by one is refused where it stands.
std::expected<json, std::string> read_object(std::string_view text, std::string_view what) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(std::string("expected value at line 1 column 1"));
  }
  auto value = support::parse_json(text);
  if (!value) return std::unexpected(value.error().text());
  if (!value->is_object()) {
    return read_error(
        support::json_invalid_type(*value, std::string("struct ") + std::string(what)), text);
  }
  return std::move(*value);
}

// The member, or null when it is absent or null.
const json* present(const json& object, std::string_view key) {
  const auto& members = object.get_ref<const json::object_t&>();
  const auto it = members.find(std::string(key));
  if (it == members.end() || it->second.is_null()) return nullptr;
  return &it->second;
}

// A fraction or a string is a wrong type, while an integer outside 0 to 4294967295 is a wrong
// value, so -1 and 4294967296 get the second message. Whether the number is the version spoken
// here is left to the caller.
std::expected<std::uint32_t, std::string> read_version(const json& object, std::string_view text) {
  const json* v = present(object, "v");
  if (v == nullptr) return read_error(support::json_missing_field("v"), text);
  if (!v->is_number_integer()) return read_error(support::json_invalid_type(*v, "u32"), text);
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= 0xFFFFFFFFu) {
    return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  }
  return read_error(support::json_invalid_value(*v, "u32"), text);
}

// The outer level is the reading failure, the inner one the absence: a missing or null key
// succeeds with no value, and an empty string counts as a value.
std::expected<std::optional<std::string>, std::string> read_optional_string(const json& object,
                                                                            std::string_view key,
                                                                            std::string_view text) {
  const json* value = present(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) return read_error(support::json_invalid_type(*value, "a string"), text);
  return value->get<std::string>();
}

}  // namespace

std::expected<std::string, std::string> validate_interrupt_input(std::string_view text) {
  // Blank is tested before length, so 9000 spaces are reported as blank and not as too long.
  if (support::trim_white_space(text).empty()) {
    return std::unexpected(std::string(
        "the interrupt's `input` is blank, so it redirects the turn at nothing (send the "
        "interrupt without `--input` to just stop it)"));
  }
  // The limit counts code points, not bytes: 8192 two-byte letters take 16384 bytes and still
  // pass.
  const std::size_t count = support::count_code_points(text);
  if (count > k_redirection_max_chars) {
    return std::unexpected("the interrupt's `input` is " + std::to_string(count) +
                           " characters, past the " + std::to_string(k_redirection_max_chars) +
                           " a redirection may carry");
  }
  for (const char32_t c : support::code_points(text)) {
    if (is_forbidden_control(c)) {
      return std::unexpected("the interrupt's `input` carries the control character U+" + hex4(c) +
                             ", which is not message text");
    }
  }
  return std::string(text);
}

std::string encode_request_wire(const RequestWire& request) {
  std::string line;
  support::JsonWriter out(line);
  out.begin_object();
  out.member("v", request.v);
  out.member("verb", "interrupt");
  if (request.input) out.member("input", *request.input);
  out.end_object();
  return line;
}

// The version is read first but compared last, so errors of shape outrank a version mismatch: a
// version 3 request with an unknown verb is refused for the verb.
std::expected<RequestWire, std::string> parse_request_wire(std::string_view text) {
  auto object = read_object(text, "RequestWire");
  if (!object) return std::unexpected(object.error());
  RequestWire request;
  auto version = read_version(*object, text);
  if (!version) return std::unexpected(version.error());
  const json* verb = present(*object, "verb");
  if (verb == nullptr) return read_error(support::json_missing_field("verb"), text);
  if (!verb->is_string()) return read_error(support::json_invalid_type(*verb, "a string"), text);
  if (verb->get_ref<const std::string&>() != "interrupt") {
    return read_error("unknown variant `" + verb->get<std::string>() + "`, expected `interrupt`",
                      text);
  }
  auto input = read_optional_string(*object, "input", text);
  if (!input) return std::unexpected(input.error());
  if (*input) {
    // The run checks the redirection itself: another client than
    // `interrupt` may send anything.
    auto checked = validate_interrupt_input(**input);
    if (!checked) return read_error(checked.error(), text);
  }
  // The check returns its text unchanged, so the value moved in here is the one that passed it.
  request.input = std::move(*input);
  if (*version != k_control_protocol_version) return std::unexpected(version_message(*version));
  request.v = *version;
  return request;
}

std::expected<RequestWire, std::string> handle_control_request(std::string_view line) {
  const std::string_view trimmed = support::trim_white_space(line);
  if (trimmed.empty()) return std::unexpected(std::string("empty control request"));
  auto request = parse_request_wire(trimmed);
  if (request) return request;
  // A version mismatch passes on without the "malformed" prefix, since the rest of such a request
  // was read without complaint.
  if (request.error().find("protocol version") != std::string::npos) return request;
  return std::unexpected("malformed control request: " + request.error());
}

std::string encode_response_wire(const ControlOutcome& outcome) {
  std::string line;
  support::JsonWriter out(line);
  serialize_interrupt_result(out, outcome);
  // When the writer cannot complete the document, the unfinished line is dropped and a refusal is
  // sent instead, even for a served outcome, so the client still gets an answer. The recursive
  // call carries only fixed text; keep it plain ASCII, as a fallback that failed too would recurse
  // without end.
  if (!out.finish()) {
    return encode_response_wire(
        ControlOutcome::refuse("response could not be encoded", RefusalReason::not_running));
  }
  line += '\n';
  return line;
}

// The types of all known keys are checked first, then the version, and only then whether the keys
// agree with each other. A peer of another version thus gets the version message rather than a
// complaint about a combination its own version may allow.
std::expected<ControlOutcome, std::string> parse_response_wire(std::string_view text) {
  auto object = read_object(text, "ResponseWire");
  if (!object) return std::unexpected(object.error());
  auto version = read_version(*object, text);
  if (!version) return std::unexpected(version.error());
  const json* ok = present(*object, "ok");
  if (ok == nullptr) return read_error(support::json_missing_field("ok"), text);
  if (!ok->is_boolean()) return read_error(support::json_invalid_type(*ok, "a boolean"), text);
  auto mechanism = read_optional_string(*object, "mechanism", text);
  if (!mechanism) return std::unexpected(mechanism.error());
  bool redirected = false;
  if (const json* flag = present(*object, "redirected")) {
    if (!flag->is_boolean())
      return read_error(support::json_invalid_type(*flag, "a boolean"), text);
    redirected = flag->get<bool>();
  }
  auto error = read_optional_string(*object, "error", text);
  if (!error) return std::unexpected(error.error());
  auto reason_name = read_optional_string(*object, "reason", text);
  if (!reason_name) return std::unexpected(reason_name.error());
  std::optional<RefusalReason> reason;
  // An unknown reason fails here whatever "ok" says, whereas the mechanism's name is looked up
  // only for a served frame.
  if (*reason_name) {
    auto named = support::read_enum_name<RefusalReason>(**reason_name);
    if (!named) return read_error(named.error(), text);
    reason = *named;
  }
  if (*version != k_control_protocol_version) return std::unexpected(version_message(*version));

  if (ok->get<bool>()) {
    // Presence decides, not content: an empty error string on a served frame is refused too.
    if (*error || reason) {
      return std::unexpected(
          std::string("a successful control frame must not carry an error or a refusal reason"));
    }
    if (!*mechanism) {
      return std::unexpected(std::string("a successful control frame must carry a mechanism"));
    }
    const auto named = support::enum_from_name<ControlMechanism>(**mechanism);
    if (!named) return std::unexpected("unknown control mechanism `" + **mechanism + "`");
    return ControlOutcome::serve(*named, redirected);
  }
  if (*mechanism) {
    return std::unexpected(std::string("a refused control frame must not carry a mechanism"));
  }
  // An explicit false for "redirected" passes, since it reads the same as a missing key.
  if (redirected) {
    return std::unexpected(
        std::string("a refused control frame must not claim a redirection was delivered"));
  }
  if (!*error) return std::unexpected(std::string("a refused control frame must carry an error"));
  if (!reason) return std::unexpected(std::string("a refused control frame must carry a reason"));
  return ControlOutcome::refuse(std::move(**error), *reason);
}

std::string render_interrupt_text(const ControlOutcome& outcome) {
  std::string text;
  if (outcome.served) {
    text.append("interrupt served via ")
        .append(support::enum_name(outcome.mechanism))
        .append(" \u00b7 redirection ")
        .append(outcome.redirected ? "taken" : "none");
  } else {
    // The error is free text that may have come from the peer's frame, so it goes through
    // terminal_safe before it is printed; mechanism and reason are fixed names.
    text.append("interrupt refused (")
        .append(support::enum_name(outcome.reason))
        .append("): ")
        .append(terminal_safe(outcome.error));
  }
  text += '\n';
  return text;
}

// A plain stop leaves "redirected" out rather than writing false; parse_response_wire starts from
// false, so the outcome survives the round trip. No line feed is added here: encode_response_wire
// appends its own.
void serialize_interrupt_result(support::JsonWriter& out, const ControlOutcome& outcome) {
  out.begin_object();
  out.member("v", k_control_protocol_version);
  out.member("ok", outcome.served);
  if (outcome.served) {
    out.member("mechanism", support::enum_name(outcome.mechanism));
    if (outcome.redirected) out.member("redirected", true);
  } else {
    out.member("error", outcome.error);
    out.member("reason", support::enum_name(outcome.reason));
  }
  out.end_object();
}

}  // namespace tallyforge::domain
