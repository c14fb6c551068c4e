#include "core/support/json/json_text.hpp"

#include <ostream>

#include <nlohmann/json.hpp>

#include "core/support/json/json_write.hpp"

namespace tallyforge::support {

JsonText::JsonText(const nlohmann::json& value) { write_json(m_text, value); }

// The text was written by JsonWriter, so it parses; the writer's shortest
// round-trip doubles read back as the same doubles.
nlohmann::json JsonText::value() const {
  if (m_text.empty()) return nullptr;
  return nlohmann::json::parse(m_text, nullptr, false);
}

bool operator==(const JsonText& a, const nlohmann::json& b) { return a.m_text == to_json_text(b); }

std::ostream& operator<<(std::ostream& out, const JsonText& text) {
  if (!text.has_value()) return out << "nullopt";
  return out << text.text();
}

}  // namespace tallyforge::support
