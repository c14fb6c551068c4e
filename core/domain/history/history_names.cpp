// A session name is defined as a fixed point of session_slug rather than by
// its own grammar, so the two can never drift apart: every name the store
// composes from a slug validates, and every valid name is its own slug.
//
// A session id is read from its end, because the name in front of it holds
// dashes itself: the last two dashes split off the pid and the compact
// second. The second is checked by rebuilding RFC 3339 text from its digits
// and asking the lenient reader to give back the very same text, which
// refuses every impossible date or time without a table of its own (a
// second of 60 reads as 59 and so does not come back).

#include "core/domain/history/history_names.hpp"

#include "core/support/text/utf8.hpp"
#include "core/support/time/timestamp.hpp"

namespace tallyforge::domain {
namespace {

constexpr std::size_t k_default_name_words = 6;
constexpr std::size_t k_default_name_max_bytes = 48;

bool is_ascii_alnum(char32_t c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_project_slug_char(char32_t c) noexcept { return is_ascii_alnum(c) || c == '_' || c == '.'; }

char ascii_lower(char32_t c) noexcept {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

std::string join_kept(std::string_view text, bool (*keep)(char32_t) noexcept) {
  std::string out;
  bool after_separator = false;
  for (char32_t c : support::code_points(text)) {
    if (!keep(c)) {
      after_separator = true;
      continue;
    }
    if (after_separator && !out.empty()) out.push_back('-');
    after_separator = false;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

struct SessionIdParts {
  std::string_view name;
  std::string_view timestamp;
  std::string_view pid;
};

std::optional<SessionIdParts> split_session_id(std::string_view text) {
  std::size_t last = text.rfind('-');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  std::size_t second_last = text.rfind('-', last - 1);
  if (second_last == std::string_view::npos) return std::nullopt;
  return SessionIdParts{text.substr(0, second_last),
                        text.substr(second_last + 1, last - second_last - 1),
                        text.substr(last + 1)};
}

bool all_digits(std::string_view text) noexcept {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

struct SessionNameCheck {
  static SessionName make(std::string_view text) { return SessionName(std::string(text)); }
};
struct SessionIdCheck {
  static SessionId make(std::string_view text) { return SessionId(std::string(text)); }
};
struct BoundedTextCheck {
  static BoundedText make(std::string_view text) { return BoundedText(std::string(text)); }
};

std::string project_slug(std::string_view text) {
  std::string slug = join_kept(text, is_project_slug_char);
  // "." and ".." would name the directory itself or its parent when the slug
  // is joined onto a store (a path such as "/.." gives ".."), so they count
  // as nothing kept.
  if (slug.empty() || slug == "." || slug == "..") return "project";
  return slug;
}

std::string session_slug(std::string_view text) {
  std::string slug = join_kept(text, is_ascii_alnum);
  for (char& c : slug) c = ascii_lower(static_cast<unsigned char>(c));
  return slug.empty() ? "session" : slug;
}

std::string default_session_name(std::string_view prompt) {
  std::string name;
  std::size_t words = 0;
  bool word_has_text = false;
  for (char32_t c : support::code_points(prompt)) {
    if (support::is_white_space(c)) {
      if (word_has_text && ++words == k_default_name_words) break;
      word_has_text = false;
      continue;
    }
    if (!is_ascii_alnum(c)) continue;
    if (!word_has_text && !name.empty()) name.push_back('-');
    word_has_text = true;
    name.push_back(ascii_lower(c));
  }
  if (name.size() > k_default_name_max_bytes) {
    name.resize(k_default_name_max_bytes);
    while (name.ends_with('-')) name.pop_back();
  }
  return name.empty() ? "session" : name;
}

std::optional<SessionName> validate_session_name(std::string_view text) {
  if (text.empty() || session_slug(text) != text) return std::nullopt;
  return SessionNameCheck::make(text);
}

std::optional<std::string> session_id_instant(std::string_view text) {
  std::optional<SessionIdParts> parts = split_session_id(text);
  if (!parts || parts->pid.empty() || !all_digits(parts->pid)) return std::nullopt;

  std::string_view stamp = parts->timestamp;
  if (stamp.size() != 16 || stamp[8] != 'T' || stamp[15] != 'Z') return std::nullopt;
  if (!all_digits(stamp.substr(0, 8)) || !all_digits(stamp.substr(9, 6))) return std::nullopt;

  std::string rebuilt;
  rebuilt.reserve(20);
  rebuilt.append(stamp.substr(0, 4)).append("-").append(stamp.substr(4, 2));
  rebuilt.append("-").append(stamp.substr(6, 2)).append("T").append(stamp.substr(9, 2));
  rebuilt.append(":").append(stamp.substr(11, 2)).append(":").append(stamp.substr(13, 2));
  rebuilt.append("Z");
  if (support::normalize_timestamp(rebuilt) != rebuilt) return std::nullopt;
  return rebuilt;
}

std::optional<SessionId> parse_session_id(std::string_view text) {
  std::optional<SessionIdParts> parts = split_session_id(text);
  if (!parts || !validate_session_name(parts->name) || !session_id_instant(text)) {
    return std::nullopt;
  }
  return SessionIdCheck::make(text);
}

std::expected<HistorySessionSelector, HistorySessionSelectorError> parse_session_ref(
    std::string_view text) {
  if (std::optional<SessionId> id = parse_session_id(text)) return HistorySessionSelector(*id);
  if (std::optional<SessionName> name = validate_session_name(text)) {
    return HistorySessionSelector(*name);
  }
  return std::unexpected(HistorySessionSelectorError{});
}

std::optional<BoundedText> validate_bounded_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Counting stops at the limit, so a huge text costs no more than one at
  // the limit.
  if (support::take_code_points(text, k_bounded_text_max_chars).size() != text.size()) {
    return std::nullopt;
  }
  return BoundedTextCheck::make(text);
}

}  // namespace tallyforge::domain
