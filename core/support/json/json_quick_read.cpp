// A recursive descent over the bytes, building nlohmann values in place.
// Every rule here is a subset of nlohmann's: where nlohmann would accept
// something this reader does not handle, or would refuse something, the
// reader gives up (Decline) and the caller parses the text again with
// nlohmann. So the accepted cases are the only ones that must agree, and
// they agree by construction: the same grammar, the same UTF-8 table (the
// well-formed sequences of Unicode's table 3-7), the same escapes with
// surrogate pairs, and integers typed as nlohmann types them (unsigned when
// written without a sign, signed with one, "-0" a signed zero).

#include "core/support/json/json_quick_read.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace tallyforge::support {
namespace {

using Json = nlohmann::json;

struct Decline {};

class QuickReader {
 public:
  QuickReader(std::string_view text, std::size_t max_depth)
      : m_at(text.data()), m_end(text.data() + text.size()), m_max_depth(max_depth) {}

  // The whole text as one object or array, or a Decline thrown.
  Json document() {
    skip_space();
    if (m_at == m_end || (*m_at != '{' && *m_at != '[')) throw Decline{};
    Json value = container(1);
    skip_space();
    if (m_at != m_end) throw Decline{};
    return value;
  }

 private:
  static bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  void skip_space() noexcept {
    while (m_at != m_end && is_space(*m_at)) ++m_at;
  }

  char next_token() {
    skip_space();
    if (m_at == m_end) throw Decline{};
    return *m_at;
  }

  void expect(char c) {
    if (next_token() != c) throw Decline{};
    ++m_at;
  }

  Json container(std::size_t depth) {
    if (depth > m_max_depth) throw Decline{};
    if (*m_at == '{') return object(depth);
    return array(depth);
  }

  Json object(std::size_t depth) {
    ++m_at;  // '{'
    Json value(Json::value_t::object);
    auto& members = value.get_ref<Json::object_t&>();
    if (next_token() == '}') {
      ++m_at;
      return value;
    }
    while (true) {
      if (next_token() != '"') throw Decline{};
      std::string key = string();
      expect(':');
      // operator[] then assignment: a repeated key keeps its last value.
      members[std::move(key)] = element(depth);
      char c = next_token();
      ++m_at;
      if (c == '}') return value;
      if (c != ',') throw Decline{};
    }
  }

  Json array(std::size_t depth) {
    ++m_at;  // '['
    Json value(Json::value_t::array);
    auto& elements = value.get_ref<Json::array_t&>();
    if (next_token() == ']') {
      ++m_at;
      return value;
    }
    while (true) {
      elements.push_back(element(depth));
      char c = next_token();
      ++m_at;
      if (c == ']') return value;
      if (c != ',') throw Decline{};
    }
  }

  Json element(std::size_t depth) {
    switch (next_token()) {
      case '{':
      case '[':
        return container(depth + 1);
      case '"':
        return Json(string());
      case 't':
        literal("true");
        return Json(true);
      case 'f':
        literal("false");
        return Json(false);
      case 'n':
        literal("null");
        return Json(nullptr);
      default:
        return integer();
    }
  }

  void literal(std::string_view word) {
    if (static_cast<std::size_t>(m_end - m_at) < word.size() ||
        std::string_view(m_at, word.size()) != word) {
      throw Decline{};
    }
    m_at += word.size();
  }

  Json integer() {
    const bool negative = *m_at == '-';
    if (negative) ++m_at;
    if (m_at == m_end || *m_at < '0' || *m_at > '9') throw Decline{};
    std::uint64_t magnitude = 0;
    if (*m_at == '0') {
      ++m_at;
    } else {
      while (m_at != m_end && *m_at >= '0' && *m_at <= '9') {
        const auto digit = static_cast<std::uint64_t>(*m_at - '0');
        if (magnitude > (UINT64_MAX - digit) / 10) throw Decline{};
        magnitude = magnitude * 10 + digit;
        ++m_at;
      }
    }
    if (m_at != m_end &&
        (*m_at == '.' || *m_at == 'e' || *m_at == 'E' || (*m_at >= '0' && *m_at <= '9'))) {
      throw Decline{};
    }
    if (!negative) return Json(static_cast<Json::number_unsigned_t>(magnitude));
    constexpr std::uint64_t k_most_negative = std::uint64_t{1} << 63;
    if (magnitude > k_most_negative) throw Decline{};
    if (magnitude == k_most_negative) return Json(INT64_MIN);
    return Json(-static_cast<Json::number_integer_t>(magnitude));
  }

  static bool continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

  // One well-formed UTF-8 sequence starting at m_at (a byte >= 0x80),
  // appended whole.
  void multibyte(std::string& out) {
    const auto first = static_cast<unsigned char>(*m_at);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) {
      length = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      length = 3;
      if (first == 0xE0) low = 0xA0;
      if (first == 0xED) high = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
      length = 4;
      if (first == 0xF0) low = 0x90;
      if (first == 0xF4) high = 0x8F;
    } else {
      throw Decline{};
    }
    if (static_cast<std::size_t>(m_end - m_at) < length) throw Decline{};
    const auto second = static_cast<unsigned char>(m_at[1]);
    if (second < low || second > high) throw Decline{};
    for (std::size_t i = 2; i < length; ++i) {
      if (!continuation(static_cast<unsigned char>(m_at[i]))) throw Decline{};
    }
    out.append(m_at, length);
    m_at += length;
  }

  unsigned hex4() {
    if (m_end - m_at < 4) throw Decline{};
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *m_at++;
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        throw Decline{};
      }
    }
    return value;
  }

  static void append_code_point(std::string& out, unsigned code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  void escape(std::string& out) {
    ++m_at;  // '\\'
    if (m_at == m_end) throw Decline{};
    const char c = *m_at++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out.push_back(c);
        return;
      case 'b':
        out.push_back('\b');
        return;
      case 'f':
        out.push_back('\f');
        return;
      case 'n':
        out.push_back('\n');
        return;
      case 'r':
        out.push_back('\r');
        return;
      case 't':
        out.push_back('\t');
        return;
      case 'u':
        break;
      default:
        throw Decline{};
    }
    unsigned code = hex4();
    if (code >= 0xDC00 && code <= 0xDFFF) throw Decline{};
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (m_end - m_at < 2 || m_at[0] != '\\' || m_at[1] != 'u') throw Decline{};
      m_at += 2;
      const unsigned low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) throw Decline{};
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    append_code_point(out, code);
  }

  // A string starting at its opening quote; m_at ends past the closing one.
  std::string string() {
    ++m_at;  // '"'
    std::string out;
    while (true) {
      const char* run = m_at;
      while (m_at != m_end) {
        const auto c = static_cast<unsigned char>(*m_at);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++m_at;
      }
      out.append(run, static_cast<std::size_t>(m_at - run));
      if (m_at == m_end) throw Decline{};
      const auto c = static_cast<unsigned char>(*m_at);
      if (c == '"') {
        ++m_at;
        return out;
      }
      if (c == '\\') {
        escape(out);
      } else if (c >= 0x80) {
        multibyte(out);
      } else {
        throw Decline{};  // a control character
      }
    }
  }

  const char* m_at;
  const char* m_end;
  std::size_t m_max_depth;
};

}  // namespace

std::optional<nlohmann::json> quick_read_json(std::string_view text, std::size_t max_depth) {
  // Turned away before any work: most declined texts are not containers.
  std::size_t start = text.find_first_not_of(" \t\n\r");
  if (start == std::string_view::npos || (text[start] != '{' && text[start] != '[')) {
    return std::nullopt;
  }
  try {
    return QuickReader(text, max_depth).document();
  } catch (const Decline&) {
    return std::nullopt;
  }
}

}  // namespace tallyforge::support
