// The rules run on lower-cased text. Lower-casing a large output is the
// expensive step, so each stream is lowered at most once per classification
// (LoweredText) and only when a rule first needs it; most attempts that end
// "ok" never get here at all.
//
// A status code in the message table is matched as a number standing on
// its own: the characters around it must not be letters or digits, and a
// "." that joins it to more digits makes it part of a decimal number. A bare
// substring test would read "9429" in a session id such as
// a69a223b-0a6f-4073-9429-... as a rate limit.

#include "core/domain/interpret/failure_classification.hpp"

#include <array>
#include <functional>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "core/domain/interpret/output_values.hpp"
#include "core/domain/interpret/usage_extraction.hpp"
#include "core/support/json/json_access.hpp"
#include "core/support/json/json_write.hpp"
#include "core/support/text/unicode_text.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::domain {
namespace {

using namespace support::json_access;

// Borrows the raw text, which must outlive it, and keeps it beside the lowered copy because
// input_error_detail needs the original letters. lower() fills the copy on first use, so the rules
// take this by non-const reference.
class LoweredText {
 public:
  explicit LoweredText(std::string_view raw) : m_raw(raw) {}
  std::string_view raw() const { return m_raw; }
  const std::string& lower() {
    if (!m_lower) m_lower = support::lower_case_full(m_raw);
    return *m_lower;
  }

 private:
  std::string_view m_raw;
  std::optional<std::string> m_lower;
};

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// An empty text counts as not numeric, which sends it to the plain substring test in
// contains_phrase.
bool all_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return !text.empty();
}

// Whether the digits at [start, end) are part of a longer word or number.
bool joined_to_neighbours(std::string_view text, std::size_t start, std::size_t end) {
  // Both sides are read as whole code points, so a letter outside ASCII next to the number also
  // joins it.
  support::PreviousChar before = support::char_before(text, start);
  if (before.present) {
    if (support::is_alphanumeric(before.code_point)) return true;
    // In "1.429" the "." follows a digit, so the match is part of a decimal number; in "error
    // .429" it is not. Stepping back by one byte is right because "." is a single byte.
    if (before.code_point == '.' &&
        is_ascii_digit(support::char_before(text, start - 1).code_point)) {
      return true;
    }
  }
  support::DecodedChar after = support::decode_at(text, end);
  // A length of 0 means the text ends here, so nothing can join on this side. "429.5" is joined,
  // but "429." at the end of a sentence is not.
  if (after.length > 0) {
    if (support::is_alphanumeric(after.code_point)) return true;
    if (after.code_point == '.' && is_ascii_digit(support::decode_at(text, end + 1).code_point)) {
      return true;
    }
  }
  return false;
}

// Only phrases made of digits need to stand alone; others match anywhere, so "quota" is also found
// in "quotas".
bool contains_phrase(std::string_view lower, std::string_view phrase) {
  if (!all_digits(phrase)) return lower.find(phrase) != std::string_view::npos;
  // A joined hit does not end the search: in "session 9429, status 429" the first hit is refused
  // and the second accepted.
  for (std::size_t at = lower.find(phrase); at != std::string_view::npos;
       at = lower.find(phrase, at + 1)) {
    if (!joined_to_neighbours(lower, at, at + phrase.size())) return true;
  }
  return false;
}

bool contains_any(std::string_view lower, std::initializer_list<std::string_view> phrases) {
  for (std::string_view phrase : phrases) {
    if (contains_phrase(lower, phrase)) return true;
  }
  return false;
}

// The phrases have to be in lower case, because they are compared with lowered text and would
// otherwise never match.
struct MessageRule {
  FailureKind kind;
  std::initializer_list<std::string_view> phrases;
};

// Earlier rows win, whatever the order of the words in the text: "401: unknown model" is
// model_not_found, and a text with both "rate limit" and "quota" is rate_limit.
const std::array<MessageRule, 4> k_message_rules = {{
    {FailureKind::model_not_found,
     {"model not found", "model_not_found", "unknown model", "no such model", "invalid model",
      "is not a valid model", "issue with the selected model"}},
    {FailureKind::rate_limit,
     {"rate limit", "rate-limit", "ratelimit", "too many requests", "429"}},
    {FailureKind::quota,
     {"insufficient_quota", "quota", "credit balance", "out of credits", "billing"}},
    {FailureKind::auth,
     {"unauthorized", "authentication", "not authenticated", "invalid api key", "missing api key",
      "no api key", "credentials", "forbidden", "401", "403"}},
}};

std::optional<FailureKind> message_kind(std::string_view lower) {
  for (const MessageRule& rule : k_message_rules) {
    if (contains_any(lower, rule.phrases)) return rule.kind;
  }
  return std::nullopt;
}

// The first and second words (runs of alphanumeric characters) after `at`.
bool limit_within_two_words(std::string_view lower, std::size_t at) {
  // Any run of other characters separates words, and the word must be exactly "limit". After "hit
  // your", " weekly limit" matches at the second word, while " own spending limit" has it third
  // and does not. A text that ends before the second word gives false.
  support::CodePoints characters(lower.substr(at));
  auto it = characters.begin();
  for (int word = 0; word < 2; ++word) {
    while (it != characters.end() && !support::is_alphanumeric(*it)) ++it;
    if (it == characters.end()) return false;
    std::size_t start = it.offset();
    while (it != characters.end() && support::is_alphanumeric(*it)) ++it;
    // The iterator's offsets count from the cut-off start, so `at` is added to get back to
    // positions in `lower`.
    if (lower.substr(at + start, it.offset() - start) == "limit") return true;
  }
  return false;
}

// "hit your" has to stand as whole words: "hit yourself" is skipped, and the search goes on behind
// it. Texts without that phrase can still match one of the two fixed wordings at the end.
bool hits_usage_limit(std::string_view lower) {
  constexpr std::string_view k_hit_your = "hit your";
  for (std::size_t at = lower.find(k_hit_your); at != std::string_view::npos;
       at = lower.find(k_hit_your, at + 1)) {
    std::size_t end = at + k_hit_your.size();
    support::PreviousChar before = support::char_before(lower, at);
    if (before.present && support::is_alphanumeric(before.code_point)) continue;
    support::DecodedChar after = support::decode_at(lower, end);
    if (after.length > 0 && support::is_alphanumeric(after.code_point)) continue;
    if (limit_within_two_words(lower, end)) return true;
  }
  return contains_any(lower, {"weekly limit reached", "usage limit reached"});
}

// Three things must hold together: the Claude dialect, a limit wording, and no billed usage. Once
// usage was billed, the same words do not count as a used-up quota.
std::optional<FailureKind> limit_kind(FailureDialect dialect, std::string_view lower,
                                      bool no_billed) {
  if (dialect != FailureDialect::claude || !hits_usage_limit(lower) || !no_billed) {
    return std::nullopt;
  }
  return FailureKind::quota;
}

bool asks_for_login(std::string_view lower) {
  return contains_any(lower, {"not logged in", "please run /login"});
}

// The parameters are in a different order from the members, which are source, detail, kind.
ClassifiedFailure from(FailureKind kind, std::string_view source,
                       std::optional<std::string> detail = std::nullopt) {
  return ClassifiedFailure{std::string(source), std::move(detail), kind};
}

// The provider's own word that it is overloaded, as an error event carries
// it: Anthropic's HTTP status 529 or its error type "overloaded_error".
bool overloaded_status(const Json& value) {
  return as_int64(member(value, "api_error_status")) == 529 ||
         member_is(value, "api_error_type", "overloaded_error");
}

std::optional<ClassifiedFailure> classify_error_event(FailureDialect dialect, const Json& value) {
  const Json* is_error = member(value, "is_error");
  const Json* status = member(value, "api_error_status");
  // Any one of three signs makes an error event: is_error being true, the terminal reason
  // "api_error", or a numeric status. Other values stop here, so words in an ordinary message
  // never reach the phrase rules.
  bool error_event = (is_error != nullptr && is_error->is_boolean() && is_error->get<bool>()) ||
                     member_is(value, "terminal_reason", "api_error") ||
                     (status != nullptr && status->is_number());
  if (!error_event) return std::nullopt;
  // The whole event is searched as JSON text, so a phrase counts in whichever member it stands,
  // and numeric codes are seen too.
  std::string lower = support::lower_case_full(support::to_json_text(value));
  bool no_billed = !shows_billed_usage(value);
  std::optional<FailureKind> kind = limit_kind(dialect, lower, no_billed);
  if (!kind && dialect == FailureDialect::claude && no_billed && asks_for_login(lower)) {
    kind = FailureKind::auth;
  }
  // Asked after the limit and login rules, but before the message table, whose broad phrases could
  // otherwise claim an overload event.
  if (!kind && overloaded_status(value)) kind = FailureKind::server_overloaded;
  if (!kind) {
    // Status 429 means two things here. Without billed usage it is a used-up quota; with billed
    // usage the event goes to the message table, where the "429" in its JSON text gives
    // rate_limit, unless a model phrase comes first.
    if (no_billed && as_int64(status) == 429) {
      kind = FailureKind::quota;
    } else {
      kind = message_kind(lower);
    }
  }
  // An error event that fits no rule gives nothing, so JsonErrorScanner keeps what an earlier
  // event told it.
  if (!kind) return std::nullopt;
  return from(*kind, "stdout");
}

// The error object of a Codex failure event, or null.
const Json* codex_error_object(const Json& value) {
  // Three shapes are known: "turn.failed" with the error at the top, "turn/completed" whose turn
  // has the status "failed", and an "error" notice. The last two carry their error under "params".
  // The result points into `value`.
  if (member_is(value, "type", "turn.failed") && member(value, "error") != nullptr) {
    return member(value, "error");
  }
  const Json* params = member(value, "params");
  const std::string* method = string_member(value, "method");
  if (params == nullptr || method == nullptr || !params->is_object()) return nullptr;
  if (*method == "turn/completed") {
    const Json* turn = member(*params, "turn");
    if (!is_object(turn) || !member_is(*turn, "status", "failed")) return nullptr;
    return member(*turn, "error");
  }
  if (*method == "error") {
    // An error that will be retried is not the end of the turn, so it is not reported. Without a
    // boolean here the error counts.
    const Json* will_retry = member(*params, "willRetry");
    if (will_retry != nullptr && will_retry->is_boolean() && will_retry->get<bool>())
      return nullptr;
    return member(*params, "error");
  }
  return nullptr;
}

std::optional<ClassifiedFailure> classify_codex_error(const Json* error) {
  if (!is_object(error)) return std::nullopt;
  // Overload is looked for under all three keys first, because the test of codexErrorInfo below
  // returns in every case where that member is a string.
  for (std::string_view key : {"codexErrorInfo", "codex_error_info", "input_error_code"}) {
    const Json* info = member(*error, key);
    if (string_is(info, "server_overloaded") || string_is(info, "serverOverloaded")) {
      return from(FailureKind::server_overloaded, "stdout");
    }
  }
  // A code settles the matter: any other code than usageLimitExceeded gives no kind, even if the
  // message speaks of a limit. The wording is only read when there is no such code.
  if (const std::string* info = string_member(*error, "codexErrorInfo")) {
    if (*info == "usageLimitExceeded") return from(FailureKind::quota, "stdout");
    return std::nullopt;
  }
  if (const std::string* message = string_member(*error, "message")) {
    std::string lower = support::lower_case_full(*message);
    if (contains_any(lower, {"hit your usage limit", "reached your usage limit",
                             "usage limit reached", "usage limit exceeded"})) {
      return from(FailureKind::quota, "stdout");
    }
  }
  return std::nullopt;
}

std::optional<ClassifiedFailure> classify_codex_event(const Json& value) {
  return classify_codex_error(codex_error_object(value));
}

// stderr comes first, so it wins when both streams match, and stdout is then not lowered for this
// rule.
std::optional<ClassifiedFailure> first_of_streams(
    LoweredText& stderr_text, LoweredText& stdout_text,
    const std::function<std::optional<ClassifiedFailure>(LoweredText&, std::string_view)>& rule) {
  if (auto found = rule(stderr_text, "stderr")) return found;
  return rule(stdout_text, "stdout");
}

}  // namespace

// An unknown id is not an error: it turns off the rules for Claude and Codex and leaves the
// general ones.
FailureDialect failure_dialect_for(std::string_view harness_id) noexcept {
  if (harness_id == "claude-code") return FailureDialect::claude;
  if (harness_id == "codex") return FailureDialect::codex;
  return FailureDialect::other;
}

std::optional<FailureKind> usage_limit_hit(FailureDialect dialect, std::string_view text,
                                           bool no_billed) {
  // limit_kind would refuse these dialects as well; returning here saves lowering the text.
  if (dialect != FailureDialect::claude) return std::nullopt;
  return limit_kind(dialect, support::lower_case_full(text), no_billed);
}

// Applies the table alone, without the limit, login or session rules.
std::optional<FailureKind> classify_message(std::string_view text) {
  return message_kind(support::lower_case_full(text));
}

std::optional<FailureKind> classify_answer_error(FailureDialect dialect,
                                                 const nlohmann::json& error) {
  if (dialect == FailureDialect::codex) {
    // A Codex error that gives no kind by its codes is not finished: it goes on to the text rules
    // below.
    if (auto found = classify_codex_error(&error)) return found->kind;
  }
  const std::string* message = string_member(error, "message");
  // An error without a message is searched as its whole JSON text.
  const std::string text = message != nullptr ? *message : support::to_json_text(error);
  // The text is passed as stderr with an empty stdout and as not billed, so that the Claude limit
  // and login rules can apply. Only the kind is used; the source would mean nothing here.
  if (auto found = classify_failure(dialect, {}, text, true)) return found->kind;
  return std::nullopt;
}

std::optional<std::string> input_error_detail(std::string_view text) {
  std::size_t key = text.find("\"input_error_code\"");
  if (key == std::string_view::npos) return std::nullopt;
  // Cuts out the object around the key, from the nearest "{" before it to the first "}" after that
  // brace. This suits a flat object; one with a nested object is cut short, does not parse and
  // gives no detail.
  std::size_t open = text.rfind('{', key);
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t close = text.find('}', open);
  // The limit is on the distance between the braces, so the object itself may have up to 512
  // bytes.
  if (close == std::string_view::npos || close - open > 511) return std::nullopt;
  std::string_view candidate = text.substr(open, close - open + 1);
  std::optional<nlohmann::json> value = parse_exact_value(candidate);
  if (!value || !member_is(*value, "input_error_code", "input_too_large")) return std::nullopt;
  return support::decode_lossy(candidate);
}

// The last failure found wins, and values that match nothing leave it in place. For Codex, its own
// event shapes are tried only when the general error event gave nothing.
void JsonErrorScanner::on_value(const nlohmann::json& value) {
  if (!value.is_object()) return;
  std::optional<ClassifiedFailure> found = classify_error_event(m_dialect, value);
  if (!found && m_dialect == FailureDialect::codex) found = classify_codex_event(value);
  if (found) m_last = std::move(found);
}

void DeferredToolScanner::on_value(const nlohmann::json& value) {
  if (!value.is_object()) return;
  bool flagged = member_is(value, "stop_reason", "tool_deferred") ||
                 member_is(value, "terminal_reason", "tool_deferred");
  const Json* record = member(value, "deferred_tool_use");
  // Anything but an object counts as no record, so the tests below need only compare with null.
  if (!is_object(record)) record = nullptr;
  bool deferral = false;
  // A deferred_tool_use record beside a result text that is not empty does not count alone; it
  // then needs one of the "tool_deferred" flags. With an empty result, or none, the record is
  // enough.
  if (const std::string* result = string_member(value, "result")) {
    deferral = flagged || (record != nullptr && result->empty());
  } else {
    deferral = flagged || record != nullptr;
  }
  if (!deferral) return;
  DeferredToolUse found;
  // A deferral is reported even without a usable name; the name is then left at its default.
  if (record != nullptr) {
    const std::string* name = string_member(*record, "name");
    if (name != nullptr && !name->empty()) found.name = *name;
  }
  m_last = std::move(found);
}

void BilledUsageScanner::on_value(const nlohmann::json& value) {
  // Once billed, the answer stays, and later values are no longer examined.
  if (!m_billed && shows_billed_usage(value)) m_billed = true;
}

std::optional<DeferredToolUse> detect_deferred_tool_use(std::string_view stdout_text) {
  DeferredToolScanner scanner;
  OutputReading(stdout_text).for_each_json_line([&scanner](const Json& value) {
    scanner.on_value(value);
  });
  return scanner.result();
}

std::optional<ClassifiedFailure> classify_json_error(FailureDialect dialect,
                                                     std::string_view stdout_text) {
  JsonErrorScanner scanner(dialect);
  OutputReading(stdout_text).for_each_json_line([&scanner](const Json& value) {
    scanner.on_value(value);
  });
  return scanner.result();
}

std::optional<ClassifiedFailure> classify_failure(FailureDialect dialect,
                                                  std::string_view stdout_text,
                                                  std::string_view stderr_text) {
  // Walks the whole of stdout once just to learn whether usage was billed. A caller that already
  // knows can use the other overload and save that pass.
  BilledUsageScanner billed;
  OutputReading(stdout_text).for_each_json_line([&billed](const Json& value) {
    billed.on_value(value);
  });
  return classify_failure(dialect, stdout_text, stderr_text, !billed.billed());
}

// Each rule is tried on both streams before the next one starts, so the rule's rank counts more
// than the stream: a Claude limit text on stdout beats a "401" on stderr. The order runs from
// narrow wordings to the broad table.
std::optional<ClassifiedFailure> classify_failure(FailureDialect dialect,
                                                  std::string_view stdout_text,
                                                  std::string_view stderr_text, bool no_billed) {
  LoweredText out(stdout_text);
  LoweredText err(stderr_text);
  using Found = std::optional<ClassifiedFailure>;

  if (Found found =
          first_of_streams(err, out, [&](LoweredText& text, std::string_view source) -> Found {
            if (auto kind = limit_kind(dialect, text.lower(), no_billed))
              return from(*kind, source);
            return std::nullopt;
          })) {
    return found;
  }
  // With billed usage a login text is not taken as a failed login, just as limit_kind ignores
  // limit texts then.
  if (dialect == FailureDialect::claude && no_billed) {
    if (Found found =
            first_of_streams(err, out, [](LoweredText& text, std::string_view source) -> Found {
              if (asks_for_login(text.lower())) return from(FailureKind::auth, source);
              return std::nullopt;
            })) {
      return found;
    }
  }
  if (Found found =
          first_of_streams(err, out, [](LoweredText& text, std::string_view source) -> Found {
            if (contains_phrase(text.lower(), "not inside a trusted directory")) {
              return from(FailureKind::untrusted_directory, source);
            }
            if (contains_any(text.lower(),
                             {"input_too_large", "input exceeds the maximum length"})) {
              // The detail is cut from the raw text, so the JSON keeps its original letters. It
              // may be absent, for instance when only the sentence about the maximum length was
              // found.
              return from(FailureKind::input_too_large, source, input_error_detail(text.raw()));
            }
            return std::nullopt;
          })) {
    return found;
  }
  // Must come before the message table, since such a text could also contain one of its words,
  // such as "credentials".
  if (Found found =
          first_of_streams(err, out, [](LoweredText& text, std::string_view source) -> Found {
            if (contains_any(text.lower(), {"no conversation found with session id",
                                            "no rollout found for thread id", "session not found",
                                            "no saved session found with title"})) {
              return from(FailureKind::session_not_found, source);
            }
            return std::nullopt;
          })) {
    return found;
  }
  // Comes last because words like "billing" or "forbidden" turn up in many texts and would hide
  // the more exact kinds above.
  return first_of_streams(err, out, [](LoweredText& text, std::string_view source) -> Found {
    if (auto kind = message_kind(text.lower())) return from(*kind, source);
    return std::nullopt;
  });
}

}  // namespace tallyforge::domain
