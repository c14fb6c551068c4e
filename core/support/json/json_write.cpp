// Why our own writer rather than nlohmann's dump(): dump() prints 1e-05 where
// users expect 0.00001, cannot tell 1 from 1.0 on output once built from
// doubles, has no 128-bit integers, and throws on invalid UTF-8. The writer
// below appends straight into the caller's string with no intermediate
// values: a document is built whole in memory with one growing buffer, or,
// for a streaming writer, passes through it a chunk at a time.
//
// Layout state is a stack of open containers, each remembering whether it has
// members yet (which decides the comma and, in pretty layout, where the
// closing bracket goes). Pretty layout is the conventional one: a container
// with members opens on the current line, each member sits on its own line
// one indentation unit (two spaces) deeper, and the closing bracket returns
// to the outer indentation; an empty container stays "{}" or "[]".
#include "core/support/json/json_write.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/support/text/utf8.hpp"

namespace tallyforge::support {

namespace {

constexpr char k_hex_digits[] = "0123456789abcdef";

// The escaped form of each byte, empty for a byte written as it is. Built
// once; the writer spends most of a large report's time in here, on the
// quotes of a harness's JSON output.
struct EscapeTable {
  std::array<std::array<char, 6>, 256> text{};
  std::array<std::uint8_t, 256> size{};

  constexpr EscapeTable() {
    for (unsigned c = 0; c < 0x20; ++c) {
      text[c] = {'\\', 'u', '0', '0', k_hex_digits[c >> 4], k_hex_digits[c & 0xF]};
      size[c] = 6;
    }
    const std::pair<unsigned char, char> shorts[] = {
        {'"', '"'}, {'\\', '\\'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}, {'\b', 'b'}, {'\f', 'f'}};
    for (auto [c, letter] : shorts) {
      text[c] = {'\\', letter, 0, 0, 0, 0};
      size[c] = 2;
    }
  }
};

constexpr EscapeTable k_escapes;

// Two passes: the first sizes the result, so the second writes into place
// without a capacity check per escape.
void append_escaped(std::string& out, std::string_view text) {
  std::size_t extra = 0;
  for (char c : text) {
    const std::uint8_t size = k_escapes.size[static_cast<unsigned char>(c)];
    if (size != 0) extra += size - 1;
  }
  if (extra == 0) {
    out.append(text);
    return;
  }
  const std::size_t old_size = out.size();
  out.resize(old_size + text.size() + extra);
  char* at = out.data() + old_size;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const std::uint8_t size = k_escapes.size[byte];
    if (size == 0) {
      *at++ = c;
    } else {
      std::memcpy(at, k_escapes.text[byte].data(), size);
      at += size;
    }
  }
}

template <class Integer>
void append_integer(std::string& out, Integer number) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out.append(buffer, result.ptr);
}

// A string's text without its quotes.
// Printable ASCII other than the quote and the backslash: written as it is.
constexpr bool is_plain(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\';
}

void append_string_body(std::string& out, std::string_view text) {
  // Keys and most short values are plain text: one look at each byte and one
  // copy, rather than the UTF-8 check and the escaping's two passes. Long
  // texts go the general way at once, so a late escape never costs them a
  // third pass.
  constexpr std::size_t k_short_text = 128;
  if (text.size() <= k_short_text && std::ranges::all_of(text, is_plain)) {
    out.append(text);
    return;
  }
  if (is_valid_utf8(text)) {
    append_escaped(out, text);
  } else {
    append_escaped(out, decode_lossy(text));
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  append_string_body(out, text);
  out.push_back('"');
}

JsonWriter::JsonWriter(std::string& out, JsonLayout layout) : m_out(out), m_layout(layout) {}

void JsonWriter::stream_to(JsonDrain& drain, std::size_t chunk) {
  m_drain = &drain;
  m_chunk = chunk;
}

void JsonWriter::drain_if_full() {
  if (m_drain == nullptr || m_out.size() < m_chunk) return;
  m_drain->take(m_out);
  m_out.clear();
}

// A long string value goes out in pieces of about a chunk. Each piece ends
// just before an ASCII byte: no UTF-8 sequence, valid or not, reaches across
// one, so escaping and repairing the pieces one by one gives the same text
// as doing it for the whole.
void JsonWriter::append_long_string(std::string_view text) {
  m_out.push_back('"');
  while (!text.empty()) {
    std::size_t cut = std::min(m_chunk, text.size());
    while (cut < text.size() && static_cast<unsigned char>(text[cut]) >= 0x80) ++cut;
    append_string_body(m_out, text.substr(0, cut));
    text.remove_prefix(cut);
    drain_if_full();
  }
  m_out.push_back('"');
}

void JsonWriter::misuse(const char* what) {
  if (!m_error) m_error = JsonError{std::string("invalid JSON document: ") + what};
}

void JsonWriter::fail(std::string message) {
  if (!m_error) m_error = JsonError{std::move(message)};
}

void JsonWriter::new_line_and_indent() {
  m_out.push_back('\n');
  m_out.append(2 * m_frames.size(), ' ');
}

// Writes what goes before a value at the current place and says whether a
// value may go there at all.
bool JsonWriter::before_value() {
  if (m_error) return false;
  drain_if_full();
  if (m_frames.empty()) {
    if (m_root_written) {
      misuse("a second top-level value");
      return false;
    }
    m_root_written = true;
    return true;
  }
  Frame& frame = m_frames.back();
  if (frame.is_object) {
    if (!m_key_pending) {
      misuse("an object member without a key");
      return false;
    }
    m_key_pending = false;
    return true;
  }
  if (frame.has_members) m_out.push_back(',');
  frame.has_members = true;
  if (m_layout == JsonLayout::pretty) new_line_and_indent();
  return true;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  if (m_error) return *this;
  drain_if_full();
  if (m_frames.empty() || !m_frames.back().is_object || m_key_pending) {
    misuse("a key outside an object or without its value");
    return *this;
  }
  Frame& frame = m_frames.back();
  if (frame.has_members) m_out.push_back(',');
  frame.has_members = true;
  if (m_layout == JsonLayout::pretty) new_line_and_indent();
  append_json_string(m_out, name);
  m_out += m_layout == JsonLayout::pretty ? ": " : ":";
  m_key_pending = true;
  return *this;
}

JsonWriter& JsonWriter::begin_object() {
  if (!before_value()) return *this;
  m_out.push_back('{');
  m_frames.push_back({true, false});
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  if (!before_value()) return *this;
  m_out.push_back('[');
  m_frames.push_back({false, false});
  return *this;
}

JsonWriter& JsonWriter::close(bool object) {
  if (m_error) return *this;
  if (m_frames.empty() || m_frames.back().is_object != object || m_key_pending) {
    misuse(object ? "an end of object that closes no object"
                  : "an end of array that closes no array");
    return *this;
  }
  drain_if_full();
  const bool had_members = m_frames.back().has_members;
  m_frames.pop_back();
  if (had_members && m_layout == JsonLayout::pretty) new_line_and_indent();
  m_out.push_back(object ? '}' : ']');
  return *this;
}

JsonWriter& JsonWriter::end_object() { return close(true); }
JsonWriter& JsonWriter::end_array() { return close(false); }

JsonWriter& JsonWriter::null() {
  if (before_value()) m_out += "null";
  return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
  if (before_value()) m_out += flag ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  if (!before_value()) return *this;
  if (m_drain != nullptr && text.size() > m_chunk) {
    append_long_string(text);
  } else {
    append_json_string(m_out, text);
  }
  return *this;
}

JsonWriter& JsonWriter::value(std::int64_t number) {
  if (before_value()) append_integer(m_out, number);
  return *this;
}

JsonWriter& JsonWriter::value(std::uint64_t number) {
  if (before_value()) append_integer(m_out, number);
  return *this;
}

JsonWriter& JsonWriter::value(Int128 number) {
  if (before_value()) append_decimal(m_out, number);
  return *this;
}

JsonWriter& JsonWriter::value(Uint128 number) {
  if (before_value()) append_decimal(m_out, number);
  return *this;
}

JsonWriter& JsonWriter::value(double number) {
  if (!before_value()) return *this;
  if (std::isfinite(number)) {
    append_json_double(m_out, number);
  } else {
    m_out += "null";
  }
  return *this;
}

// Generic values go through the same member logic as hand-written documents,
// so they indent correctly wherever they are embedded. Object iteration order
// is the container's: std::map (byte order) for nlohmann::json, insertion
// order for nlohmann::ordered_json.
template <class Json>
void JsonWriter::write_generic(const Json& v) {
  using Type = nlohmann::json::value_t;
  switch (v.type()) {
    case Type::object:
      begin_object();
      for (auto it = v.cbegin(); it != v.cend(); ++it) {
        key(it.key());
        const std::size_t outer = m_pointer.size();
        if (m_numbers != nullptr) append_json_pointer_token(m_pointer, it.key());
        write_generic(it.value());
        m_pointer.resize(outer);
      }
      end_object();
      return;
    case Type::array: {
      begin_array();
      std::size_t index = 0;
      for (const auto& element : v) {
        const std::size_t outer = m_pointer.size();
        if (m_numbers != nullptr) append_json_pointer_token(m_pointer, std::to_string(index));
        write_generic(element);
        m_pointer.resize(outer);
        ++index;
      }
      end_array();
      return;
    }
    case Type::string:
      value(std::string_view(v.template get_ref<const std::string&>()));
      return;
    case Type::boolean:
      value(v.template get<bool>());
      return;
    case Type::number_integer:
      if (v.template get<std::int64_t>() != 0 || !write_negative_zero_text()) {
        value(v.template get<std::int64_t>());
      }
      return;
    case Type::number_unsigned:
      value(v.template get<std::uint64_t>());
      return;
    case Type::number_float:
      if (!write_number_text(v.template get<double>())) value(v.template get<double>());
      return;
    case Type::binary:
      // Never produced by reading JSON; written the way a byte vector
      // serializes: an array of numbers.
      begin_array();
      for (std::uint8_t byte : v.get_binary()) value(std::uint64_t{byte});
      end_array();
      return;
    case Type::null:
    case Type::discarded:
      null();
      return;
  }
}

JsonWriter& JsonWriter::value(const nlohmann::json& generic) {
  write_generic(generic);
  return *this;
}

const std::string* JsonWriter::noted_number_text() const {
  if (m_numbers == nullptr) return nullptr;
  const auto text = m_numbers->find(m_pointer);
  return text == m_numbers->end() ? nullptr : &text->second;
}

// Doubles are looked up, and the integer 0: a literal is noted only when it
// was read as a double or as the integer "-0", and a place that now holds
// another type holds another value.
bool JsonWriter::write_number_text(double number) {
  const std::string* text = noted_number_text();
  if (text == nullptr || !number_text_reads_as(*text, number)) return false;
  if (before_value()) m_out += *text;
  return true;
}

bool JsonWriter::write_negative_zero_text() {
  const std::string* text = noted_number_text();
  if (text == nullptr || *text != "-0") return false;
  if (before_value()) m_out += *text;
  return true;
}

JsonWriter& JsonWriter::value(const nlohmann::json& generic, const JsonNumberTexts& numbers) {
  if (numbers.empty()) return value(generic);
  m_numbers = &numbers;
  m_pointer.clear();
  write_generic(generic);
  m_numbers = nullptr;
  return *this;
}

JsonWriter& JsonWriter::value(const nlohmann::ordered_json& ordered) {
  write_generic(ordered);
  return *this;
}

JsonWriter& JsonWriter::compact_value(std::string_view text) {
  if (!before_value()) return *this;
  if (m_layout == JsonLayout::pretty) {
    append_pretty(text);
  } else {
    m_out.append(text);
  }
  return *this;
}

// Compact text has white space only inside strings, so outside them each
// bracket, comma and colon is a token boundary where pretty layout puts its
// line breaks and spaces; strings are copied whole (a backslash always
// escapes the byte after it). An empty container stays "{}" or "[]".
void JsonWriter::append_pretty(std::string_view compact) {
  std::size_t depth = m_frames.size();
  auto indent = [&] {
    m_out.push_back('\n');
    m_out.append(2 * depth, ' ');
  };
  std::size_t at = 0;
  while (at < compact.size()) {
    const std::size_t special = compact.find_first_of("\"{}[],:", at);
    if (special == std::string_view::npos) {
      m_out.append(compact.substr(at));
      return;
    }
    m_out.append(compact.substr(at, special - at));
    const char c = compact[special];
    at = special + 1;
    switch (c) {
      case '"': {
        std::size_t end = at;
        while (end < compact.size() && compact[end] != '"')
          end += compact[end] == '\\' ? std::size_t{2} : std::size_t{1};
        end = std::min(end + 1, compact.size());
        m_out.push_back('"');
        m_out.append(compact.substr(at, end - at));
        at = end;
        break;
      }
      case '{':
      case '[':
        m_out.push_back(c);
        if (at < compact.size() && (compact[at] == '}' || compact[at] == ']')) {
          m_out.push_back(compact[at++]);
        } else {
          ++depth;
          indent();
        }
        break;
      case '}':
      case ']':
        --depth;
        indent();
        m_out.push_back(c);
        break;
      case ',':
        m_out.push_back(',');
        indent();
        break;
      default:  // ':'
        m_out += ": ";
        break;
    }
  }
}

std::expected<void, JsonError> JsonWriter::finish() const {
  if (m_error) return std::unexpected(*m_error);
  if (!m_root_written) return std::unexpected(JsonError{"invalid JSON document: no value"});
  if (!m_frames.empty() || m_key_pending) {
    return std::unexpected(JsonError{"invalid JSON document: unclosed object or array"});
  }
  return {};
}

void write_json(std::string& out, const nlohmann::json& value, JsonLayout layout) {
  JsonWriter(out, layout).value(value);
}

void write_json(std::string& out, const nlohmann::ordered_json& value, JsonLayout layout) {
  JsonWriter(out, layout).value(value);
}

std::string to_json_text(const nlohmann::json& value, JsonLayout layout) {
  std::string out;
  write_json(out, value, layout);
  return out;
}

std::string to_json_text(const nlohmann::json& value, const JsonNumberTexts& numbers,
                         JsonLayout layout) {
  std::string out;
  JsonWriter(out, layout).value(value, numbers);
  return out;
}

std::string to_json_text(const nlohmann::ordered_json& value, JsonLayout layout) {
  std::string out;
  write_json(out, value, layout);
  return out;
}

}  // namespace tallyforge::support
