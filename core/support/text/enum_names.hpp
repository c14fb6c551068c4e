// Names of small closed value sets, read and written exactly.
//
// A value set opts in by declaring, next to the enum, an overload
//   constexpr std::span<const std::string_view> enum_names(MyEnum);
// (found by argument-dependent lookup) that lists one name per member in
// declaration order. enum_name and enum_from_name then translate both ways;
// reading is byte-exact: no case folding, no trimming, no aliases.
// unknown_variant_text renders the reader's message for a name it does not
// know, and read_enum_name combines the two. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tallyforge::support {

template <class E>
constexpr std::string_view enum_name(E value) {
  return enum_names(E{})[static_cast<std::size_t>(value)];
}

template <class E>
constexpr std::optional<E> enum_from_name(std::string_view text) {
  const std::span<const std::string_view> names = enum_names(E{});
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// "unknown variant `{value}`, expected ..." where the expected part is
// "`a` or `b`" for two names and "one of `a`, `b`, `c`" for more.
std::string unknown_variant_text(std::string_view value, std::span<const std::string_view> names);

template <class E>
std::string unknown_variant_text(std::string_view value) {
  return unknown_variant_text(value, enum_names(E{}));
}

// The member named exactly `text`, else unknown_variant_text: what a TOML
// file or a JSON record reader reports for a name it does not know.
template <class E>
std::expected<E, std::string> read_enum_name(std::string_view text) {
  if (const auto member = enum_from_name<E>(text)) return *member;
  return std::unexpected(unknown_variant_text<E>(text));
}

// The names joined by ", ", each wrapped in `quote` on both sides (pass ""
// for bare names).
std::string join_names(std::span<const std::string_view> names, std::string_view quote);

}  // namespace tallyforge::support
