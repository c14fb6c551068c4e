// JsonBox: an optional JSON value kept behind a pointer, so that a record
// header can hold a JSON member while including only json_fwd.hpp.
//
// It reads like std::optional<nlohmann::json>: empty or holding one value,
// tested with has_value() or in a condition, read with * and ->, compared by
// value (two empty boxes are equal; an empty box equals std::nullopt), and set
// from a value, an optional value or std::nullopt. Copies are deep. The full
// JSON header is needed only where a value goes in or is read out, which is
// where the caller includes it anyway.
//
// Thread-safe as a value type.
#pragma once

#include <concepts>
#include <iosfwd>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace tallyforge::support {

class JsonBox {
 public:
  JsonBox() noexcept;
  JsonBox(std::nullopt_t) noexcept;
  JsonBox(const nlohmann::json& value);
  JsonBox(nlohmann::json&& value);
  // From std::optional<nlohmann::json>. These two are templates so that
  // overload resolution on a JsonBox never instantiates std::optional of the
  // incomplete JSON type.
  template <class Optional>
  requires std::same_as<std::remove_cvref_t<Optional>, std::optional<nlohmann::json>> JsonBox(
      Optional&& value)
      : JsonBox(value ? JsonBox(*std::forward<Optional>(value)) : JsonBox()) {}
  JsonBox(const JsonBox& other);
  JsonBox(JsonBox&& other) noexcept;
  JsonBox& operator=(const JsonBox& other);
  JsonBox& operator=(JsonBox&& other) noexcept;
  ~JsonBox();

  bool has_value() const noexcept { return m_value != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  void reset() noexcept;

  // Reading an empty box is a broken invariant, as with std::optional.
  const nlohmann::json& operator*() const noexcept { return *m_value; }
  nlohmann::json& operator*() noexcept { return *m_value; }
  const nlohmann::json* operator->() const noexcept { return m_value.get(); }
  nlohmann::json* operator->() noexcept { return m_value.get(); }

  // The value moved out into an optional; the box is empty afterwards.
  std::optional<nlohmann::json> take();

  friend bool operator==(const JsonBox& a, const JsonBox& b);
  friend bool operator==(const JsonBox& a, const nlohmann::json& b);
  template <class Json>
  requires std::same_as<Json, nlohmann::json>
  friend bool operator==(const JsonBox& a, const std::optional<Json>& b) {
    return b ? a == *b : !a.has_value();
  }
  // Spelled out, or std::optional's own template would win and call an empty
  // box unequal to an empty optional.
  template <class Json>
  requires std::same_as<Json, nlohmann::json>
  friend bool operator==(const std::optional<Json>& a, const JsonBox& b) { return b == a; }
  friend bool operator==(const JsonBox& a, std::nullopt_t) noexcept { return !a.has_value(); }

 private:
  std::unique_ptr<nlohmann::json> m_value;
};

// The value's compact text, or "nullopt" (for test failure messages).
std::ostream& operator<<(std::ostream& out, const JsonBox& box);

}  // namespace tallyforge::support
