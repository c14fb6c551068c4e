/*
 * Turns selector texts into harness records by cutting each at its first colon and looking up the
 * front part with find_harness. The strict path, parse_harness_selector, also checks the variant's
 * spelling, and the two JSON readers build on it, turning its empty result into an error text.
 * resolve_harness_selection takes the looser path: it validates the names and exclusions first and
 * only then builds the list, so an unknown name fails before anything is selected.
 */
#include "core/domain/harness/selection.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/domain/config/config_checks.hpp"

namespace tallyforge::domain {
namespace {

constexpr std::string_view k_variant_pattern = "[A-Za-z0-9][A-Za-z0-9_-]{0,63}";

// Without a colon, find gives npos and substr(0, npos) is the whole text; ":work" gives an empty
// base. The result is a view into `text`, so it must not outlive it.
std::string_view base_of(std::string_view text) { return text.substr(0, text.find(':')); }

}  // namespace

std::string_view HarnessSelector::base_id() const noexcept { return base_of(m_text); }

// The view points into m_text and is valid only while this selector lives unchanged.
std::optional<std::string_view> HarnessSelector::variant() const noexcept {
  const std::size_t colon = m_text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::string_view(m_text).substr(colon + 1);
}

std::optional<HarnessSelector> parse_harness_selector(std::string_view text) {
  const std::size_t colon = text.find(':');
  // Everything after the first colon counts as the variant, so "codex:a:b" is tested with "a:b". A
  // text without a colon skips this test.
  if (colon != std::string_view::npos && !is_variant_name(text.substr(colon + 1))) {
    return std::nullopt;
  }
  const HarnessSpec* spec = find_harness(base_of(text));
  if (!spec) return std::nullopt;
  return HarnessSelector(std::string(text), *spec);
}

std::string harness_ids() {
  std::string out;
  for (const HarnessSpec& spec : harness_registry()) {
    if (!out.empty()) out += ", ";
    out += spec.id;
  }
  return out;
}

std::string harness_spec_error_message() {
  return "expected a harness id, optionally qualified by `:<variant>` (`" + harness_ids() +
         "`; variant " + std::string(k_variant_pattern) + ")";
}

std::expected<HarnessSelector, std::string> deserialize_harness_selector(
    const nlohmann::json& value) {
  if (!value.is_string()) {
    return std::unexpected(std::string("invalid type: ") + value.type_name() +
                           ", expected a string");
  }
  // get_ref throws on a value of another type, so the is_string test has to come first.
  if (auto selector = parse_harness_selector(value.get_ref<const std::string&>())) {
    return std::move(*selector);
  }
  return std::unexpected(harness_spec_error_message());
}

std::expected<std::optional<HarnessSelector>, std::string> deserialize_optional_harness_selector(
    const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  auto selector = deserialize_harness_selector(value);
  if (!selector) return std::unexpected(std::move(selector).error());
  return std::optional<HarnessSelector>(std::move(*selector));
}

std::vector<std::string> dedup_selectors(std::span<const std::string> selectors) {
  std::vector<std::string> out;
  for (const std::string& text : selectors) {
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  return out;
}

Result<HarnessSelection> resolve_harness_selection(bool all, std::span<const std::string> selectors,
                                                   std::span<const std::string> exclusions) {
  // Only the base id is checked here; a variant's spelling and whether it is
  // declared are the business of the configuration lookups.
  HarnessSelection named;
  // Filled in step with `selectors`, repeats included, because named[i] is read by the same index
  // below. The check runs under `all` too, where the names are otherwise unused.
  for (const std::string& text : selectors) {
    const HarnessSpec* spec = find_harness(base_of(text));
    if (!spec) return std::unexpected(CoreError::unknown_harness(text, harness_ids()));
    named.push_back(spec);
  }
  for (const std::string& text : exclusions) {
    if (!find_harness(base_of(text))) {
      return std::unexpected(CoreError::unknown_harness(text, harness_ids()));
    }
  }

  HarnessSelection selection;
  if (all) {
    for (const HarnessSpec& spec : harness_registry()) {
      if (std::find(exclusions.begin(), exclusions.end(), spec.id) == exclusions.end()) {
        selection.push_back(&spec);
      }
    }
  } else {
    // Keep the record of each selector's first occurrence.
    for (std::size_t i = 0; i < selectors.size(); ++i) {
      // An entry stays only if the first equal text is itself. For "codex", "codex:work", "codex",
      // index 2 finds index 0 and is dropped, while both others stay and point to the same record.
      const auto first = std::find(selectors.begin(), selectors.end(), selectors[i]);
      if (first == selectors.begin() + static_cast<std::ptrdiff_t>(i))
        selection.push_back(named[i]);
    }
  }
  // Reached with nothing when no selector was given without `all`, or when the exclusions cover
  // the whole registry.
  if (selection.empty()) return std::unexpected(CoreError::no_harness_selected());
  return selection;
}

}  // namespace tallyforge::domain
