// JsonText: an optional JSON value kept as its compact text, the way
// JsonWriter writes it (object keys in ascending byte order, no white space).
//
// A record that holds many generic values only to write them out again (the
// input of every tool call in a long run) keeps far less memory as text than
// as a tree of nodes, and writes it back with a copy: JsonWriter's
// compact_value takes the text as it stands in compact layout and lays it out
// again in pretty layout, byte for byte as the value itself would come out.
// value() parses it back for the few readers that look inside.
//
// No value is no text. Equal texts mean equal values, as the text is
// canonical. Sixteen bytes (the text is a CompactText). Plain value;
// thread-safe as a value type.
#pragma once

#include <concepts>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "core/support/text/compact_text.hpp"

namespace tallyforge::support {

class JsonText {
 public:
  JsonText() noexcept = default;
  JsonText(std::nullopt_t) noexcept {}
  JsonText(const nlohmann::json& value);
  // From std::optional<nlohmann::json>; a template so that overload
  // resolution never instantiates std::optional of the incomplete JSON type.
  template <class Optional>
  requires std::same_as<std::remove_cvref_t<Optional>, std::optional<nlohmann::json>> JsonText(
      const Optional& value)
      : JsonText(value ? JsonText(*value) : JsonText()) {}

  bool has_value() const noexcept { return m_text.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void reset() noexcept { m_text.reset(); }

  // The compact text; empty when there is no value.
  std::string_view text() const noexcept { return m_text.view(); }
  // The value parsed back; null when there is none.
  nlohmann::json value() const;

  bool operator==(const JsonText&) const = default;
  friend bool operator==(const JsonText& a, const nlohmann::json& b);
  friend bool operator==(const JsonText& a, std::nullopt_t) noexcept { return !a.has_value(); }

 private:
  CompactText m_text;
};

// The compact text, or "nullopt" (for test failure messages).
std::ostream& operator<<(std::ostream& out, const JsonText& text);

}  // namespace tallyforge::support
