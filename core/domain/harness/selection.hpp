// Harness selectors and selection.
//
// A user names a harness by selector: a registry id ("codex"), optionally
// followed by ":" and a variant name ("codex:work"), a separately configured
// identity of the same harness. This module parses selectors, renders the
// message used when a stored selector does not parse, and turns `--all`, the
// named selectors and the exclusions into the ordered list of harnesses a
// command works on.
//
// Leaves out: whether a variant is declared in the configuration (that is
// checked where the variant is looked up). Failures are CoreError values
// (UnknownHarness, NoHarnessSelected) or, for stored records, the message
// text that the JSON reader wraps with its position. Pure and thread-safe.
#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/errors.hpp"
#include "core/domain/harness/harness_registry.hpp"

namespace tallyforge::domain {

// A selector text that passed parse_harness_selector, kept exactly as
// written (no case folding, no trimming).
class HarnessSelector {
 public:
  const std::string& text() const noexcept { return m_text; }
  // The part before the first ":", the whole text when there is none.
  std::string_view base_id() const noexcept;
  // The part after the first ":".
  std::optional<std::string_view> variant() const noexcept;
  // The record of the base id; a parsed selector always has one.
  const HarnessSpec& spec() const noexcept { return *m_spec; }

  friend bool operator==(const HarnessSelector& a, const HarnessSelector& b) noexcept {
    return a.m_text == b.m_text;
  }

 private:
  friend std::optional<HarnessSelector> parse_harness_selector(std::string_view text);
  HarnessSelector(std::string text, const HarnessSpec& spec)
      : m_text(std::move(text)), m_spec(&spec) {}

  std::string m_text;
  const HarnessSpec* m_spec;
};

// The ordered harness records a command works on; one record may appear more
// than once when several of its variants are selected.
using HarnessSelection = std::vector<const HarnessSpec*>;

// The selector, or none when `text` is not a registry id optionally followed
// by ":" and a variant name of the variant-name rule.
std::optional<HarnessSelector> parse_harness_selector(std::string_view text);

// The record a parsed selector names.
inline const HarnessSpec& spec_of_selector(const HarnessSelector& selector) noexcept {
  return selector.spec();
}

// The eight registry ids in registry order, joined by ", ".
std::string harness_ids();

// The message for a stored selector that does not parse:
// "expected a harness id, optionally qualified by `:<variant>` (`{ids}`;
// variant [A-Za-z0-9][A-Za-z0-9_-]{0,63})".
std::string harness_spec_error_message();

// Reads a selector from a JSON record: a string that parses, else the
// reader's type error for a non-string or harness_spec_error_message().
std::expected<HarnessSelector, std::string> deserialize_harness_selector(
    const nlohmann::json& value);
// The same for an optional field: null reads as no selector.
std::expected<std::optional<HarnessSelector>, std::string> deserialize_optional_harness_selector(
    const nlohmann::json& value);

// The texts with repeats removed, each kept at its first occurrence. Texts
// are compared whole: "codex" and "codex:work" are different.
std::vector<std::string> dedup_selectors(std::span<const std::string> selectors);

// The harnesses a command works on.
// - Every selector, then every exclusion, must have a registry id before its
//   first ":", else UnknownHarness with the text as written.
// - With `all`: every record in registry order whose id is not one of the
//   exclusions (compared whole, so "codex:work" excludes nothing).
// - Else the deduplicated selectors, in the order given; exclusions do not
//   apply.
// - An empty result is NoHarnessSelected.
Result<HarnessSelection> resolve_harness_selection(bool all, std::span<const std::string> selectors,
                                                   std::span<const std::string> exclusions);

}  // namespace tallyforge::domain
