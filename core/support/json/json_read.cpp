// The reader drives nlohmann's SAX parser with a builder of our own instead of
// calling json::parse, for three reasons: the builder can refuse a repeated
// key and an excessive nesting depth the moment it sees them (json::parse
// silently keeps the last key and only stops at stack exhaustion), it can
// note the exact text of number literals by their place (integers that
// overflow 64 bits, or every literal the writer would respell), and no exception is
// involved: nlohmann hands syntax errors to the handler as values.
//
// Positions. nlohmann's messages are worded around its own tokens ("syntax
// error while parsing object separator - unexpected ','"); ours use the
// plainer vocabulary users of JSON tools know ("expected `:`", "EOF while
// parsing a list", "trailing characters"), so the handler translates the
// context and the token kind of nlohmann's message. The position is
// recomputed from the text: nlohmann reports how many bytes its lexer read,
// which points at the offending byte for a malformed token and just past the
// end of an unexpected token, so the latter is moved back to the token's
// first byte. An error raised by the builder itself (duplicate key, depth)
// takes its position from the input iterator, which records how far the
// lexer has read.
//
// Invalid UTF-8 is repaired before parsing (nlohmann refuses it); positions
// then refer to the repaired text, which only differs on lines that held
// invalid bytes.
#include "core/support/json/json_read.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <unordered_set>
#include <vector>

#include "core/support/text/number_text.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::support {

namespace {

// What the lexer is shown in place of a NUL byte: a byte it refuses
// wherever it stands, inside a string (a control character) and outside one
// (no token starts with it), as it must refuse the NUL itself.
constexpr char k_nul_stand_in = '\x01';

// An input iterator over the text that tells how far the lexer has read.
// nlohmann's lexer takes a NUL byte for the end of the input (a habit from
// C strings), which would let "{}\0anything" pass as "{}"; the iterator
// hands the lexer a stand-in instead, so a NUL is an error at its position.
class TrackedInput {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  TrackedInput(const char* at, const char** furthest) : m_at(at), m_furthest(furthest) {}
  char operator*() const { return *m_at == '\0' ? k_nul_stand_in : *m_at; }
  TrackedInput& operator++() {
    ++m_at;
    *m_furthest = m_at;
    return *this;
  }
  TrackedInput operator++(int) {
    TrackedInput before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const TrackedInput& a, const TrackedInput& b) { return a.m_at == b.m_at; }

 private:
  const char* m_at;
  const char** m_furthest;
};

// Line and column once `consumed` bytes of the text have been read: the
// column is the number of bytes read on the current line.
JsonError error_after(std::string_view text, std::size_t consumed, std::string message) {
  consumed = std::min(consumed, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError{std::move(message), line, consumed - line_start};
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The message for a malformed token, from nlohmann's lexer message. `at` is
// the index of the byte where the lexer stopped.
std::string lexer_error_message(std::string_view text, std::size_t at,
                                std::string_view lexer_message) {
  if (at >= text.size()) {
    return starts_with(lexer_message, "invalid string: missing closing quote")
               ? "EOF while parsing a string"
               : "EOF while parsing a value";
  }
  if (starts_with(lexer_message, "invalid string: control character")) {
    return "control character (\\u0000-\\u001F) found while parsing a string";
  }
  if (starts_with(lexer_message, "invalid string: forbidden character after backslash") ||
      starts_with(lexer_message, "invalid string: '\\u' must be followed")) {
    return "invalid escape";
  }
  if (starts_with(lexer_message, "invalid string: surrogate U+D800")) {
    return "lone leading surrogate in hex escape";
  }
  if (starts_with(lexer_message, "invalid string: surrogate")) return "invalid unicode code point";
  if (starts_with(lexer_message, "invalid number")) return "invalid number";
  if (starts_with(lexer_message, "invalid literal")) {
    // A word that began like true, false or null is a misspelt identifier;
    // anything else is no value at all.
    std::size_t start = at;
    while (start > 0 && text[start - 1] >= 'a' && text[start - 1] <= 'z') --start;
    const char first = text[start];
    return first == 't' || first == 'f' || first == 'n' ? "expected ident" : "expected value";
  }
  return "expected value";
}

// The last byte before `end` that is not JSON white space; 0 when none.
char last_significant_byte(std::string_view text, std::size_t end) {
  while (end > 0) {
    const char c = text[--end];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
  }
  return 0;
}

// Length of an unexpected (well-formed) token, by nlohmann's name for it.
std::size_t token_length(std::string_view token_name, std::size_t scanned_length) {
  if (token_name == "true literal" || token_name == "null literal") return 4;
  if (token_name == "false literal") return 5;
  if (token_name == "string literal" || token_name == "number literal") return scanned_length;
  return 1;  // a structural character
}

// The message for a token that cannot stand where it was found, by what
// nlohmann was parsing (`context`) and what it expected (in `detail`).
std::string misplaced_token_message(std::string_view detail, std::string_view context) {
  if (detail.find("expected end of input") != std::string_view::npos) return "trailing characters";
  if (context == "object key") return "key must be a string";
  if (context == "object separator") return "expected `:`";
  if (context == "object") return "expected `,` or `}`";
  if (context == "array") return "expected `,` or `]`";
  return "expected value";
}

// Whether the byte at `at` cut off a true, false or null after its first
// letters (else it stands where a token would start).
bool cuts_a_literal(std::string_view text, std::size_t at) {
  std::size_t start = at;
  while (start > 0 && text[start - 1] >= 'a' && text[start - 1] <= 'z') --start;
  const std::string_view word = text.substr(start, at - start);
  if (word.empty()) return false;
  for (const std::string_view literal : {"true", "false", "null"}) {
    if (word.size() < literal.size() && literal.starts_with(word)) return true;
  }
  return false;
}

// Translates an error nlohmann reports through the SAX interface.
JsonError translate_parse_error(std::string_view text, std::size_t bytes_read,
                                const std::string& last_token,
                                const nlohmann::detail::exception& error) {
  if (error.id == 406) {  // a number too large for a double
    return error_after(text, bytes_read, "number out of range");
  }
  const std::string_view what = error.what();
  std::string_view context;
  std::string_view detail = what;
  if (const auto at = what.find("while parsing "); at != std::string_view::npos) {
    context = what.substr(at + 14);
    context = context.substr(0, context.find(" - "));
  }
  if (const auto at = what.find(" - "); at != std::string_view::npos) detail = what.substr(at + 3);

  if (!starts_with(detail, "unexpected ")) {
    const std::size_t at = bytes_read == 0 ? 0 : bytes_read - 1;
    // A NUL byte where a token would start is a misplaced one-byte token,
    // as a stray bracket there would be.
    if (at < text.size() && text[at] == '\0' && starts_with(detail, "invalid literal") &&
        !cuts_a_literal(text, at)) {
      return error_after(text, bytes_read, misplaced_token_message(detail, context));
    }
    return error_after(text, bytes_read, lexer_error_message(text, at, detail));
  }
  std::string_view token_name = detail.substr(11);
  token_name = token_name.substr(0, token_name.find(';'));
  if (token_name == "end of input") {
    std::string message = "EOF while parsing a value";
    if (context == "array" || last_significant_byte(text, text.size()) == '[') {
      message = "EOF while parsing a list";
    }
    if (starts_with(context, "object")) message = "EOF while parsing an object";
    return error_after(text, text.size(), std::move(message));
  }
  std::string message = misplaced_token_message(detail, context);
  const std::size_t length = token_length(token_name, last_token.size());
  const std::size_t first_byte = bytes_read >= length ? bytes_read - length + 1 : 1;
  const bool closes = (token_name == "']'" && context == "value") ||
                      (token_name == "'}'" && context == "object key");
  if (closes && last_significant_byte(text, first_byte - 1) == ',') {
    message = "trailing comma";
  }
  return error_after(text, first_byte, std::move(message));
}

bool is_integer_literal(std::string_view literal) {
  if (!literal.empty() && literal.front() == '-') literal.remove_prefix(1);
  if (literal.empty()) return false;
  for (char c : literal) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Which number literals a builder notes, by their place.
enum class NumberNotes : std::uint8_t {
  none,
  big_integers,  // integers beyond 64 bits (held as the nearest double)
  respelled,     // every literal the writer would spell otherwise
};

// The SAX handler that builds the value. Json is nlohmann::json or
// nlohmann::ordered_json.
template <class Json>
class StrictBuilder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  StrictBuilder(std::string_view text, const char** furthest, const JsonReadOptions& options,
                NumberNotes notes, JsonNumberTexts* numbers)
      : m_text(text),
        m_furthest(furthest),
        m_options(options),
        m_notes(notes),
        m_numbers(numbers) {}

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool flag) { return place(Json(flag)); }
  bool number_integer(number_integer_t number) {
    // nlohmann reads a literal with a minus sign as a signed integer, so a
    // signed zero was spelt "-0"; the value holds a plain 0.
    if (number == 0 && m_notes == NumberNotes::respelled) {
      m_numbers->emplace(current_pointer(), "-0");
    }
    return place(Json(number));
  }
  bool number_unsigned(number_unsigned_t number) { return place(Json(number)); }
  bool number_float(number_float_t number, const string_t& literal) {
    // Integers within 64 bits come as number_integer or number_unsigned
    // and are written back as they were read (but for "-0", above); only
    // these can be respelled.
    const bool noted =
        m_notes == NumberNotes::big_integers
            ? is_integer_literal(literal)
            : m_notes == NumberNotes::respelled && format_json_double(number) != literal;
    if (noted) m_numbers->emplace(current_pointer(), literal);
    return place(Json(number));
  }
  bool string(string_t& text) { return place(Json(std::move(text))); }
  bool binary(binary_t& bytes) { return place(Json::binary(std::move(bytes))); }

  bool start_object(std::size_t /*unknown size*/) { return open(Json::object()); }
  bool start_array(std::size_t /*unknown size*/) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    Frame& frame = m_frames.back();
    if (m_notes != NumberNotes::none) frame.key = name;
    auto& members = frame.container->template get_ref<typename Json::object_t&>();
    if constexpr (!std::is_same_v<Json, nlohmann::json>) {
      if (frame.seen_keys) {
        if (!frame.seen_keys->insert(name).second) return duplicate(name);
        // A new key: append without ordered_map's linear search.
        auto& in_order = static_cast<typename Json::object_t::Container&>(members);
        in_order.emplace_back(std::move(name), Json());
        m_slot = &in_order.back().second;
        return true;
      }
    }
    auto [member, inserted] = members.emplace(std::move(name), Json());
    if (!inserted) {
      if (!m_options.allow_duplicate_keys) return duplicate(member->first);
      member->second = Json();
    }
    m_slot = &member->second;
    return true;
  }

  bool parse_error(std::size_t bytes_read, const std::string& last_token,
                   const nlohmann::detail::exception& error) {
    m_error = translate_parse_error(m_text, bytes_read, last_token, error);
    return false;
  }

  Json take_value() { return std::move(m_root); }
  std::optional<JsonError> take_error() { return std::move(m_error); }

 private:
  struct Frame {
    Json* container;
    // ordered_json finds keys by linear search; objects read into it keep a
    // set of their keys so a large object stays linear to check.
    std::unique_ptr<std::unordered_set<std::string>> seen_keys;
    std::string key;  // the current member's key, kept only when numbers are noted
  };

  std::size_t bytes_read() const { return static_cast<std::size_t>(*m_furthest - m_text.data()); }

  bool fail_here(std::string message) {
    m_error = error_after(m_text, bytes_read(), std::move(message));
    return false;
  }

  bool duplicate(std::string_view name) {
    return fail_here("duplicate field `" + std::string(name) + "`");
  }

  Json* place_slot(Json&& v) {
    if (m_frames.empty()) {
      m_root = std::move(v);
      return &m_root;
    }
    Json& container = *m_frames.back().container;
    if (container.is_array()) {
      auto& elements = container.template get_ref<typename Json::array_t&>();
      elements.push_back(std::move(v));
      return &elements.back();
    }
    *m_slot = std::move(v);
    return m_slot;
  }

  bool place(Json&& v) {
    place_slot(std::move(v));
    return true;
  }

  bool open(Json&& empty) {
    if (m_frames.size() >= m_options.max_depth) return fail_here("recursion limit exceeded");
    Json* container = place_slot(std::move(empty));
    Frame frame{container, nullptr, {}};
    if constexpr (!std::is_same_v<Json, nlohmann::json>) {
      if (container->is_object() && !m_options.allow_duplicate_keys) {
        frame.seen_keys = std::make_unique<std::unordered_set<std::string>>();
      }
    }
    m_frames.push_back(std::move(frame));
    return true;
  }

  bool close() {
    m_frames.pop_back();
    return true;
  }

  // The JSON pointer of the value about to be placed.
  std::string current_pointer() const {
    std::string pointer;
    for (std::size_t i = 0; i < m_frames.size(); ++i) {
      const Frame& frame = m_frames[i];
      if (frame.container->is_object()) {
        append_json_pointer_token(pointer, frame.key);
      } else {
        // Open children sit last in their array; the new value goes after it.
        const bool innermost = i + 1 == m_frames.size();
        const std::size_t size = frame.container->size();
        append_json_pointer_token(pointer, std::to_string(innermost ? size : size - 1));
      }
    }
    return pointer;
  }

  std::string_view m_text;
  const char** m_furthest;
  const JsonReadOptions& m_options;
  NumberNotes m_notes;
  JsonNumberTexts* m_numbers;
  Json m_root;
  std::vector<Frame> m_frames;
  Json* m_slot = nullptr;
  std::optional<JsonError> m_error;
};

template <class Json>
std::expected<Json, JsonError> parse_unchecked(std::string_view text,
                                               const JsonReadOptions& options, NumberNotes notes,
                                               JsonNumberTexts* numbers) {
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = decode_lossy(text);
    text = repaired;
  }
  const char* furthest = text.data();
  StrictBuilder<Json> builder(text, &furthest, options, notes, numbers);
  const bool ok = Json::sax_parse(TrackedInput(text.data(), &furthest),
                                  TrackedInput(text.data() + text.size(), &furthest), &builder,
                                  nlohmann::json::input_format_t::json, /*strict=*/true,
                                  /*ignore_comments=*/false);
  if (!ok) {
    if (auto error = builder.take_error()) return std::unexpected(std::move(*error));
    return std::unexpected(error_after(text, text.size(), "invalid JSON"));
  }
  return builder.take_value();
}

template <class Json>
std::expected<Json, JsonError> parse_with(std::string_view text, const JsonReadOptions& options,
                                          NumberNotes notes = NumberNotes::none,
                                          JsonNumberTexts* numbers = nullptr) {
  try {
    return parse_unchecked<Json>(text, options, notes, numbers);
  } catch (const std::exception& e) {
    // nlohmann hands syntax errors to the handler as values; only resource
    // failures such as std::bad_alloc get here, and they must not escape.
    return std::unexpected(JsonError{std::string("could not read JSON: ") + e.what()});
  }
}

}  // namespace

std::expected<nlohmann::json, JsonError> parse_json(std::string_view text,
                                                    const JsonReadOptions& options) {
  return parse_with<nlohmann::json>(text, options);
}

std::expected<nlohmann::ordered_json, JsonError> parse_ordered_json(
    std::string_view text, const JsonReadOptions& options) {
  return parse_with<nlohmann::ordered_json>(text, options);
}

std::expected<JsonWithBigIntegers, JsonError> parse_json_with_big_integers(
    std::string_view text, const JsonReadOptions& options) {
  JsonWithBigIntegers result;
  auto value =
      parse_with<nlohmann::json>(text, options, NumberNotes::big_integers, &result.big_integers);
  if (!value) return std::unexpected(std::move(value).error());
  result.value = std::move(*value);
  return result;
}

std::expected<JsonWithNumberTexts, JsonError> parse_json_keeping_number_texts(
    std::string_view text, const JsonReadOptions& options) {
  JsonWithNumberTexts result;
  auto value = parse_with<nlohmann::json>(text, options, NumberNotes::respelled, &result.numbers);
  if (!value) return std::unexpected(std::move(value).error());
  result.value = std::move(*value);
  return result;
}

std::optional<nlohmann::json> parse_json_line(std::string_view line) {
  JsonReadOptions options;
  options.allow_duplicate_keys = true;
  auto value = parse_with<nlohmann::json>(line, options);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace tallyforge::support
