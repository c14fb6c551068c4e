/*
 * Finds the value that one selector gets for one key by searching the configuration's tables
 * directly. The settings lookups are thin: they pick a settings member, in some cases a top-level
 * fallback, and hand both to a helper for text, lists, plain values or raw TOML. Those helpers
 * share one search, find_setting, which splits the selector, tries the variant table and then the
 * harness table, and reports a miss as nullptr so that each helper can apply its own fallback.
 * Text, list and TOML results point into the configuration and not into the selector, so the
 * selector may be a temporary.
 */
#include "core/domain/config/config_lookup.hpp"

namespace tallyforge::domain {

namespace {

// Both views borrow from the selector's text and must not outlive it.
struct SelectorParts {
  std::string_view id;
  std::optional<std::string_view> variant;
};

// Cuts at the first colon: "codex" has no variant, "codex:fast" has "fast", and "codex:a:b" has
// "a:b". "codex:" yields a present but empty variant, which is then looked up like any other name.
SelectorParts split_selector(std::string_view selector) {
  const std::size_t colon = selector.find(':');
  if (colon == std::string_view::npos) return {selector, std::nullopt};
  return {selector.substr(0, colon), selector.substr(colon + 1)};
}

// The key is copied into a std::string for the map search, but the result points at the table
// inside `config`, so it stays valid after the copy is gone.
const HarnessConfig* find_harness_table(const FileConfig& config, std::string_view id) {
  const auto found = config.harness.find(std::string(id));
  return found == config.harness.end() ? nullptr : &found->second;
}

// The most specific of variant and harness table that sets `member`, or
// nullptr when neither does.
template <class T>
const std::optional<T>* find_setting(const FileConfig& config, std::string_view selector,
                                     std::optional<T> HarnessSettings::*member) {
  // One member pointer into HarnessSettings serves both the variant and the harness table. A
  // non-null result refers to an optional that holds a value; lookup_value and lookup_toml
  // dereference it without a further test.
  const SelectorParts parts = split_selector(selector);
  const HarnessConfig* harness = find_harness_table(config, parts.id);
  if (harness == nullptr) return nullptr;
  if (parts.variant) {
    const auto variant = harness->variant.find(std::string(*parts.variant));
    // This tests whether the key is set, not what it holds: a variant's `false` or empty list is
    // returned here. An undeclared variant, or one that leaves the key unset, falls through to the
    // harness table.
    if (variant != harness->variant.end() && variant->second.*member) {
      return &(variant->second.*member);
    }
  }
  return harness->*member ? &(harness->*member) : nullptr;
}

std::optional<std::string_view> lookup_text(const FileConfig& config, std::string_view selector,
                                            std::optional<std::string> HarnessSettings::*member,
                                            const std::optional<std::string>* top_level) {
  const std::optional<std::string>* found = find_setting(config, selector, member);
  if (found == nullptr) found = top_level;
  // The second test is for the top level: find_setting returns set optionals, but `top_level` may
  // point to an unset one.
  if (found == nullptr || !*found) return std::nullopt;
  return std::string_view(**found);
}

std::span<const std::string> lookup_list(const FileConfig& config, std::string_view selector,
                                         std::optional<TextList> HarnessSettings::*member,
                                         const std::optional<TextList>* top_level) {
  const std::optional<TextList>* found = find_setting(config, selector, member);
  if (found == nullptr) found = top_level;
  // An unset key and a list set to empty both come back as an empty span, so callers cannot tell
  // them apart.
  if (found == nullptr || !*found) return {};
  return **found;
}

// The setting of the most specific table, else the key's built-in value.
template <auto Member>
auto lookup_value(const FileConfig& config, std::string_view selector) {
  // `Member` is a template argument, so the same key selects both the field to search and its
  // built-in value. The result is returned by value.
  const auto* found = find_setting(config, selector, Member);
  return found == nullptr ? config_default(Member) : **found;
}

const support::TomlValue* lookup_toml(const FileConfig& config, std::string_view selector,
                                      std::optional<support::TomlValue> HarnessSettings::*member) {
  const std::optional<support::TomlValue>* found = find_setting(config, selector, member);
  return found == nullptr ? nullptr : &**found;
}

}  // namespace

// Does not fall back to the harness table, so a variant that no table declares stays visible here,
// while the settings lookups would quietly use the harness's values.
const VariantConfig* lookup_variant_config(const FileConfig& config, std::string_view selector) {
  const SelectorParts parts = split_selector(selector);
  if (!parts.variant) return nullptr;
  const HarnessConfig* harness = find_harness_table(config, parts.id);
  if (harness == nullptr) return nullptr;
  const auto variant = harness->variant.find(std::string(*parts.variant));
  return variant == harness->variant.end() ? nullptr : &variant->second;
}

std::optional<std::string_view> lookup_model(const FileConfig& config, std::string_view selector) {
  // With a top-level model "a" and "b" in the harness table, "codex:fast" gets "b" unless its
  // variant table sets a model; a harness without its own model gets "a".
  return lookup_text(config, selector, &HarnessSettings::model, &config.model);
}

std::optional<std::string_view> lookup_reasoning(const FileConfig& config,
                                                 std::string_view selector) {
  return lookup_text(config, selector, &HarnessSettings::reasoning, &config.reasoning);
}

std::optional<std::string_view> lookup_bin(const FileConfig& config, std::string_view selector) {
  // The nullptr means there is no top-level fallback: a `bin` set in neither table gives nullopt.
  return lookup_text(config, selector, &HarnessSettings::bin, nullptr);
}

std::span<const std::string> lookup_args(const FileConfig& config, std::string_view selector) {
  return lookup_list(config, selector, &HarnessSettings::args, nullptr);
}

bool lookup_plugins(const FileConfig& config, std::string_view selector) {
  return lookup_value<&HarnessSettings::plugins>(config, selector);
}

bool lookup_apps(const FileConfig& config, std::string_view selector) {
  return lookup_value<&HarnessSettings::apps>(config, selector);
}

bool lookup_shared_model_catalog(const FileConfig& config, std::string_view selector) {
  return lookup_value<&HarnessSettings::shared_model_catalog>(config, selector);
}

std::uint64_t lookup_model_catalog_refresh_seconds(const FileConfig& config,
                                                   std::string_view selector) {
  return lookup_value<&HarnessSettings::model_catalog_refresh_seconds>(config, selector);
}

bool lookup_analytics(const FileConfig& config, std::string_view selector) {
  return lookup_value<&HarnessSettings::analytics>(config, selector);
}

AppServerMode lookup_app_server(const FileConfig& config, std::string_view selector) {
  return lookup_value<&HarnessSettings::app_server>(config, selector);
}

std::span<const std::string> lookup_allowed_tools(const FileConfig& config,
                                                  std::string_view selector) {
  return lookup_list(config, selector, &HarnessSettings::allowed_tools, &config.allowed_tools);
}

std::span<const std::string> lookup_denied_tools(const FileConfig& config,
                                                 std::string_view selector) {
  return lookup_list(config, selector, &HarnessSettings::denied_tools, &config.denied_tools);
}

const support::TomlValue* lookup_hooks(const FileConfig& config, std::string_view selector) {
  return lookup_toml(config, selector, &HarnessSettings::hooks);
}

const support::TomlValue* lookup_settings(const FileConfig& config, std::string_view selector) {
  return lookup_toml(config, selector, &HarnessSettings::settings);
}

std::map<std::string, std::string> configured_bins(const FileConfig& config) {
  std::map<std::string, std::string> bins;
  for (const auto& [id, harness] : config.harness) {
    // Harnesses without a `bin` are left out rather than mapped to an empty string. The result
    // holds copies.
    if (harness.bin) bins.emplace(id, *harness.bin);
  }
  return bins;
}

}  // namespace tallyforge::domain
