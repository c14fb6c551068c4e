// The reader walks the line with a cursor and matches each expected token
// literally: `{"kind":"run"`, then `,"schema_version":` and a string, and so
// on down the writer's table. The first byte that is not what the writer
// would have put there ends the attempt. That keeps the question "does this
// read exactly as the general reader reads it?" small enough to answer by
// looking at the few places where a value is taken:
//
// - Strings are taken only when they hold no backslash and no control byte,
//   so their text is their bytes. A line whose strings hold a byte above
//   0x7F is checked as a whole for valid UTF-8 (the general reader replaces
//   invalid sequences); after that non-ASCII text is taken as it stands.
// - Numbers are plain decimal digits without a leading zero, within 64 bits.
//   Everything else (a sign, a fraction, an exponent, an overflow) is left to
//   the general reader, which also knows what a bad locator means.
// - Every field check is the one the general reader applies (parse_history_id,
//   parse_session_path, validate_labels, parse_utc_instant); a value that
//   fails one is handed over too, so its error keeps its text and position.
// - A label key repeated inside "labels" keeps its last value, as there.

#include "core/domain/history/history_index_fast.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "core/domain/history/history_time.hpp"
#include "core/support/assert.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::domain {
namespace {

class WrittenLine {
 public:
  explicit WrittenLine(std::string_view text) : m_text(text) {}

  // Consumes the literal `token` when the text goes on with it. The length
  // is known at compile time, so the comparison needs no library call.
  template <std::size_t N>
  bool take(const char (&token)[N]) {
    constexpr std::size_t size = N - 1;
    if (m_text.size() - m_at < size || std::memcmp(m_text.data() + m_at, token, size) != 0) {
      return false;
    }
    m_at += size;
    return true;
  }

  bool next_is(char c) const { return m_at < m_text.size() && m_text[m_at] == c; }

  // A string with no escape and no control byte: its bytes.
  std::optional<std::string_view> string() {
    if (!take("\"")) return std::nullopt;
    const std::size_t start = m_at;
    for (; m_at < m_text.size(); ++m_at) {
      const auto c = static_cast<unsigned char>(m_text[m_at]);
      if (c == '"') {
        const std::string_view text = m_text.substr(start, m_at - start);
        ++m_at;
        return text;
      }
      if (c == '\\' || c < 0x20) return std::nullopt;
      m_non_ascii |= c >= 0x80;
    }
    return std::nullopt;
  }

  // Decimal digits as JSON writes an unsigned integer, within 64 bits.
  std::optional<std::uint64_t> number() {
    const std::size_t start = m_at;
    std::uint64_t value = 0;
    for (; m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9'; ++m_at) {
      const auto digit = static_cast<std::uint64_t>(m_text[m_at] - '0');
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    const std::size_t digits = m_at - start;
    if (digits == 0 || (digits > 1 && m_text[start] == '0')) return std::nullopt;
    return value;
  }

  // Whether a string taken so far held a byte above 0x7F.
  bool saw_non_ascii() const { return m_non_ascii; }

  // Nothing but the white space a JSON reader allows after a value.
  bool at_end() const {
    return std::all_of(m_text.begin() + static_cast<std::ptrdiff_t>(m_at), m_text.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  }

 private:
  std::string_view m_text;
  std::size_t m_at = 0;
  bool m_non_ascii = false;
};

template <std::size_t N>
bool text_member(WrittenLine& line, const char (&key_token)[N], std::string_view& text) {
  if (!line.take(key_token)) return false;
  std::optional<std::string_view> taken = line.string();
  if (!taken) return false;
  text = *taken;
  return true;
}

template <std::size_t N>
bool id_member(WrittenLine& line, const char (&key_token)[N], HistoryId& id) {
  std::string_view text;
  if (!text_member(line, key_token, text)) return false;
  std::optional<HistoryId> parsed = parse_history_id(text);
  if (!parsed) return false;
  id = *parsed;
  return true;
}

// `,"labels":{...}` when the line has it (absent reads as no labels, as in
// the general reader); none when it is there but not in the writer's shape.
std::optional<HistoryLabels> labels_member(WrittenLine& line) {
  HistoryLabels labels;
  if (!line.take(R"(,"labels":{)")) return labels;
  if (line.take("}")) return labels;
  do {
    std::optional<std::string_view> key = line.string();
    if (!key || !line.take(":")) return std::nullopt;
    std::optional<std::string_view> value = line.string();
    if (!value) return std::nullopt;
    labels.insert_or_assign(std::string(*key), std::string(*value));
  } while (line.take(","));
  if (!line.take("}")) return std::nullopt;
  std::expected<HistoryLabels, std::string> valid = validate_labels(std::move(labels));
  if (!valid) return std::nullopt;
  return std::move(*valid);
}

// The optional locator and the closing brace. The locator is taken only in
// the writer's form, both keys in order with valid values; anything else
// about it is the general reader's to sort out.
bool locator_and_end(WrittenLine& line, std::optional<LineLocator>& locator) {
  if (line.take(R"(,"offset":)")) {
    std::optional<std::uint64_t> offset = line.number();
    if (!offset || !line.take(R"(,"length":)")) return false;
    std::optional<std::uint64_t> length = line.number();
    if (!length || *length == 0) return false;
    locator = LineLocator{*offset, *length};
  }
  return line.take("}") && line.at_end();
}

bool read_run(WrittenLine& line, WrittenIndexLine& out) {
  out.kind = WrittenIndexLine::Kind::run;
  if (!text_member(line, R"(,"schema_version":)", out.schema_version) ||
      !id_member(line, R"(,"history_id":)", out.id) ||
      !text_member(line, R"(,"session_path":)", out.session_path) ||
      !check_session_path(out.session_path) || !text_member(line, R"(,"session":)", out.session) ||
      !text_member(line, R"(,"name":)", out.name) ||
      !text_member(line, R"(,"project_slug":)", out.project_slug) ||
      !text_member(line, R"(,"harness_id":)", out.harness_id)) {
    return false;
  }
  std::optional<HistoryLabels> labels = labels_member(line);
  std::string_view recorded;
  if (!labels || !text_member(line, R"(,"recorded_at":)", recorded)) return false;
  out.labels = std::move(*labels);
  std::expected<std::string, UtcInstantError> instant = parse_utc_instant(recorded);
  if (!instant) return false;
  out.recorded_at = std::move(*instant);
  return locator_and_end(line, out.locator);
}

bool read_event(WrittenLine& line, WrittenIndexLine& out) {
  out.kind = WrittenIndexLine::Kind::event;
  if (!text_member(line, R"(,"schema_version":)", out.schema_version) ||
      !id_member(line, R"(,"run_id":)", out.id) || !line.take(R"(,"event_index":)")) {
    return false;
  }
  std::optional<std::uint64_t> index = line.number();
  if (!index) return false;
  out.event_index = *index;
  if (!text_member(line, R"(,"session_path":)", out.session_path) ||
      !check_session_path(out.session_path) ||
      !text_member(line, R"(,"project_slug":)", out.project_slug) ||
      !text_member(line, R"(,"harness_id":)", out.harness_id)) {
    return false;
  }
  std::optional<HistoryLabels> labels = labels_member(line);
  if (!labels) return false;
  out.labels = std::move(*labels);
  return locator_and_end(line, out.locator);
}

SessionPath checked_session_path(std::string_view text) {
  std::expected<SessionPath, support::JsonError> path = parse_session_path(text);
  TALLYFORGE_ASSERT(path.has_value(), "a written index line's session path was checked");
  return std::move(*path);
}

}  // namespace

std::optional<WrittenIndexLine> scan_written_index_line(std::string_view text) {
  WrittenLine line(text);
  WrittenIndexLine out;
  bool read = false;
  if (line.take(R"({"kind":"run")")) {
    read = read_run(line, out);
  } else if (line.take(R"({"kind":"event")")) {
    read = read_event(line, out);
  }
  if (!read) return std::nullopt;
  // UTF-8 sequences never hold an ASCII byte, so checking the whole line is
  // checking each string; the general reader replaces invalid sequences.
  if (line.saw_non_ascii() && !support::is_valid_utf8(text)) return std::nullopt;
  return out;
}

HistoryIndexEntry written_index_entry(WrittenIndexLine line) {
  if (line.kind == WrittenIndexLine::Kind::run) {
    return RunIndexEntry{
        .schema_version = std::string(line.schema_version),
        .history_id = line.id,
        .session_path = checked_session_path(line.session_path),
        .session = std::string(line.session),
        .name = std::string(line.name),
        .project_slug = std::string(line.project_slug),
        .harness_id = std::string(line.harness_id),
        .labels = std::move(line.labels),
        .recorded_at = std::move(line.recorded_at),
        .locator = line.locator,
    };
  }
  return EventIndexEntry{
      .schema_version = std::string(line.schema_version),
      .run_id = line.id,
      .event_index = line.event_index,
      .session_path = checked_session_path(line.session_path),
      .project_slug = std::string(line.project_slug),
      .harness_id = std::string(line.harness_id),
      .labels = std::move(line.labels),
      .locator = line.locator,
  };
}

std::optional<HistoryIndexEntry> read_written_index_entry(std::string_view text) {
  std::optional<WrittenIndexLine> line = scan_written_index_line(text);
  if (!line) return std::nullopt;
  return written_index_entry(std::move(*line));
}

}  // namespace tallyforge::domain
