// PackedMillis: an optional UnixMillis in seventeen bytes, aligned to one.
//
// std::optional<UnixMillis> takes thirty-two bytes, as the 128-bit value is
// aligned to sixteen; a record kept by the hundred thousand (the events of a
// long run each carry a duration) packs the value's bytes and a presence
// byte instead, next to its other small fields. Every value of the 128-bit
// range stays exact and distinct from no value. Read by value (there is no
// reference to the number inside). Plain value; thread-safe as a value type.
#pragma once

#include <cstring>
#include <optional>

#include "core/support/time/utc_time.hpp"

namespace tallyforge::support {

class PackedMillis {
 public:
  PackedMillis() noexcept = default;
  PackedMillis(std::nullopt_t) noexcept {}
  PackedMillis(UnixMillis value) noexcept : m_present(true) {
    std::memcpy(m_value, &value, sizeof(m_value));
  }
  PackedMillis(std::optional<UnixMillis> value) noexcept
      : PackedMillis(value ? PackedMillis(*value) : PackedMillis()) {}

  bool has_value() const noexcept { return m_present; }
  explicit operator bool() const noexcept { return m_present; }
  void reset() noexcept { *this = PackedMillis(); }

  // The value; 0 when there is none.
  UnixMillis operator*() const noexcept {
    UnixMillis value = 0;
    if (m_present) std::memcpy(&value, m_value, sizeof(m_value));
    return value;
  }
  UnixMillis value_or(UnixMillis fallback) const noexcept { return m_present ? **this : fallback; }
  operator std::optional<UnixMillis>() const noexcept {
    return m_present ? std::optional<UnixMillis>(**this) : std::nullopt;
  }

  friend bool operator==(const PackedMillis& a, const PackedMillis& b) noexcept {
    return a.m_present == b.m_present && *a == *b;
  }
  friend bool operator==(const PackedMillis& a, UnixMillis b) noexcept {
    return a.m_present && *a == b;
  }
  friend bool operator==(const PackedMillis& a, std::nullopt_t) noexcept { return !a.m_present; }

 private:
  unsigned char m_value[sizeof(UnixMillis)] = {};
  bool m_present = false;
};

static_assert(sizeof(PackedMillis) == sizeof(UnixMillis) + 1 && alignof(PackedMillis) == 1);

}  // namespace tallyforge::support
