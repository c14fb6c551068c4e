/*
 * Holds the box operations that allocate, copy, compare or delete the JSON value, which need its
 * complete type. A null pointer means empty, so copying, taking, comparing and printing test for
 * it before dereferencing.
 */
#include "core/support/json/json_box.hpp"

#include <ostream>
#include <utility>

#include <nlohmann/json.hpp>

namespace tallyforge::support {

JsonBox::JsonBox() noexcept = default;

JsonBox::JsonBox(std::nullopt_t) noexcept {}

JsonBox::JsonBox(const nlohmann::json& value) : m_value(std::make_unique<nlohmann::json>(value)) {}

JsonBox::JsonBox(nlohmann::json&& value)
    : m_value(std::make_unique<nlohmann::json>(std::move(value))) {}

JsonBox::JsonBox(const JsonBox& other) {
  if (other.m_value) m_value = std::make_unique<nlohmann::json>(*other.m_value);
}

JsonBox::JsonBox(JsonBox&& other) noexcept = default;

JsonBox& JsonBox::operator=(const JsonBox& other) {
  if (this != &other) {
    // The copy is built before the old value is freed, so a throwing allocation leaves this box
    // unchanged.
    m_value = other.m_value ? std::make_unique<nlohmann::json>(*other.m_value) : nullptr;
  }
  return *this;
}

JsonBox& JsonBox::operator=(JsonBox&& other) noexcept = default;

JsonBox::~JsonBox() = default;

void JsonBox::reset() noexcept { m_value.reset(); }

std::optional<nlohmann::json> JsonBox::take() {
  if (!m_value) return std::nullopt;
  std::optional<nlohmann::json> out(std::move(*m_value));
  // The move leaves a JSON null behind the pointer; without this reset the box would still report
  // a value.
  m_value.reset();
  return out;
}

bool operator==(const JsonBox& a, const JsonBox& b) {
  if (!a.has_value() || !b.has_value()) return a.has_value() == b.has_value();
  return *a == *b;
}

// An empty box differs even from a JSON null.
bool operator==(const JsonBox& a, const nlohmann::json& b) { return a.has_value() && *a == b; }

std::ostream& operator<<(std::ostream& out, const JsonBox& box) {
  return out << (box.has_value() ? box->dump() : std::string("nullopt"));
}

}  // namespace tallyforge::support
