// The configuration view behind `tallyforge config`: every setting of the
// layered configuration with its effective value and the layer it came from.
//
// build_config_view folds the layers (lowest precedence first, as discovery
// returns them) by these rules:
//   - a single value (lists and the `[[hooks]]` list included) comes from
//     the last layer that sets it, whole; the settings whose built-in
//     value the key table marks as shown (config.hpp) show it with the
//     source "default" when no layer sets them;
//   - `all` and `harnesses` come together from the last layer that sets
//     either;
//   - the text maps (`env`, `history_labels`, `env_from`) take each key from
//     the last layer that sets that key;
//   - each harness and variant block reads only the tables of that id (and
//     name); the top level never fills a harness setting, nor a harness table
//     a variant setting, except for the six codex-only settings, which exist
//     only under "codex" and which a codex variant inherits from its harness
//     view (defaults included) when no variant table sets them.
// Values are copies, never normalised or validated.
//
// serialize_config_view writes the JSON document (fixed key order, every key
// written, absent values as null); config_view_to_value gives the same
// document as a generic value with sorted keys, for the text view.
//
// Leaves out: discovery (core/io) and the text view (config_view_text.hpp).
// Cannot fail; pure; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/domain/config/config.hpp"
#include "core/domain/report/report_format.hpp"
#include "core/support/json/json_write.hpp"

namespace tallyforge::domain {

inline constexpr std::string_view k_config_view_schema_version = k_report_schema_version;
inline constexpr std::string_view k_default_source = "default";

// A setting's value as the view shows it; enum values are held by their
// spelling and every count as 64 bits.
using ViewValue = std::variant<bool, std::uint64_t, std::string, TextList, std::vector<HookEntry>,
                               support::TomlValue>;

// One setting with its origin: both absent, or both present.
struct Sourced {
  std::optional<ViewValue> value{};
  // A layer's name, or "default".
  std::optional<std::string> source{};
};

// A map whose entries each carry their own origin.
using SourcedMap = std::map<std::string, Sourced>;

// One key of a block: a setting or a map of settings.
struct ViewEntry {
  std::string_view key;
  std::variant<Sourced, SourcedMap> content;
};

struct VariantView {
  // In writing order; the codex-only settings only under "codex".
  std::vector<ViewEntry> entries{};
};

struct HarnessView {
  std::vector<ViewEntry> entries{};
  std::map<std::string, VariantView> variant{};
};

struct ConfigView {
  std::vector<std::string> config_files{};
  // `all` to `env`, in writing order.
  std::vector<ViewEntry> entries{};
  std::map<std::string, HarnessView> harness{};
};

ConfigView build_config_view(std::span<const ConfigLayer> layers);

// The entry `key` of a block; nullptr when the block has none.
const ViewEntry* find_view_entry(std::span<const ViewEntry> entries, std::string_view key);

// The JSON document without a final newline.
std::string serialize_config_view(const ConfigView& view, support::JsonLayout layout);

// The JSON document into `writer`, in the writer's layout.
void write_config_view(support::JsonWriter& writer, const ConfigView& view);

// The same document as a generic value (object keys in ascending byte order).
nlohmann::json config_view_to_value(const ConfigView& view);

}  // namespace tallyforge::domain
