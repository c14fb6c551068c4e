// Names in the run history: the project and session slugs that make free
// text safe as one path segment, the default session name made from a
// prompt, and the small validated values built on them: `SessionName`,
// `SessionId` ("<name>-<YYYYMMDDThhmmssZ>-<pid>"), the selector that
// `history watch --session` takes, and `BoundedText` (a run's error text).
//
// Leaves out: history record ids (UUIDs) and reading these values from JSON;
// the JSON readers' messages are given here as constants. Checks return
// nothing on refusal; parse_session_ref returns an error value whose
// message() the command line shows as a usage error. Pure functions, safe on
// any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tallyforge::domain {

// Slugs walk the text one code point at a time. Kept characters are copied;
// each run of other characters between two kept ones becomes one "-", runs at
// either end vanish.
// project_slug keeps ASCII letters (case kept), digits, "_" and "."; "project"
// when nothing is kept or the slug would be "." or "..".
std::string project_slug(std::string_view text);
// session_slug keeps ASCII letters and digits, lowered; "session" when
// nothing is kept.
std::string session_slug(std::string_view text);
// The first six words of the prompt (split at Unicode white space), each
// reduced to its lowered ASCII letters and digits, joined by "-", cut to 48
// bytes without a trailing "-"; "session" when no word is left. Always a
// valid session name.
std::string default_session_name(std::string_view prompt);

// A text that passed one check. Only the check can make one (Check is a
// type private to the checking code), so holding one means it passed.
template <class Check>
class CheckedText {
 public:
  const std::string& text() const noexcept { return m_text; }
  friend bool operator==(const CheckedText&, const CheckedText&) = default;

 private:
  friend Check;
  explicit CheckedText(std::string text) : m_text(std::move(text)) {}

  std::string m_text;
};

struct SessionNameCheck;
struct SessionIdCheck;
struct BoundedTextCheck;
using SessionName = CheckedText<SessionNameCheck>;
using SessionId = CheckedText<SessionIdCheck>;
using BoundedText = CheckedText<BoundedTextCheck>;

inline constexpr std::size_t k_bounded_text_max_chars = 2048;

// A SessionName is a non-empty text equal to its own session slug.
std::optional<SessionName> validate_session_name(std::string_view text);

// A SessionId: a valid session name, "-", a real UTC second in the compact
// form, "-", decimal digits.
std::optional<SessionId> parse_session_id(std::string_view text);

// The second of a session id as "YYYY-MM-DDThh:mm:ssZ", or nothing. The name
// part is not examined (it may be empty).
std::optional<std::string> session_id_instant(std::string_view text);

// A non-empty text of at most 2048 code points, kept unchanged.
std::optional<BoundedText> validate_bounded_text(std::string_view text);

// What the JSON readers say when a string fails these checks.
inline constexpr std::string_view k_session_name_json_error =
    "must be a non-empty session name of lowercase ASCII letters and digits joined by single "
    "dashes";
inline constexpr std::string_view k_bounded_text_json_error =
    "must be non-empty and at most 2048 characters";

// What `history watch --session` follows: one session file, or every
// session of a name.
using HistorySessionSelector = std::variant<SessionId, SessionName>;

struct HistorySessionSelectorError {
  static constexpr std::string_view k_message =
      "must be a session id (`<name>-<YYYYMMDDThhmmssZ>-<pid>`, as `history list` prints it) or "
      "a session name of lowercase ASCII letters and digits joined by single dashes";
  std::string message() const { return std::string(k_message); }
};

// A session id when the text is one, else a session name, else the error.
std::expected<HistorySessionSelector, HistorySessionSelectorError> parse_session_ref(
    std::string_view text);

}  // namespace tallyforge::domain
