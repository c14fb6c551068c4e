// Building and writing the configuration view.
//
// The fold walks the same key tables as decoding and the merge, so every key
// a file can set appears in the view with no list to keep in step. Each block
// (the top level, one harness id, one variant name) is folded over the
// "sources" that have it: every layer for the top level, the layers whose
// `harness` map has the id for a harness, and those whose table for the id
// has the name for a variant. Unlike the merge, nothing is inherited between
// levels except the codex-only settings of a codex variant.
//
// The document is built once as a JSON value generic in its object type:
// nlohmann::ordered_json keeps the writing order for the JSON text, and
// nlohmann::json sorts keys for the generic value of the text view.

#include "core/domain/config/config_view.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

namespace tallyforge::domain {

namespace {

// One place a block reads from: a layer's name and its record for the block.
template <class Record>
struct Source {
  // Both pointers borrow from the caller's layers, which must stay in place while the view is
  // built. The finished view copies the names and values it takes from them.
  const std::string* name;
  const Record* record;
};

ViewValue to_view(bool value) { return value; }
ViewValue to_view(std::uint64_t value) { return value; }
// ViewValue has a single count type, so 32-bit settings are widened here.
ViewValue to_view(std::uint32_t value) { return std::uint64_t{value}; }
ViewValue to_view(const std::string& value) { return value; }
ViewValue to_view(const TextList& value) { return value; }
ViewValue to_view(const std::vector<HookEntry>& value) { return value; }
ViewValue to_view(const support::TomlValue& value) { return value; }
// The constraint limits this template to enums, leaving the other setting types to the plain
// overloads above.
template <class E>
requires std::is_enum_v<E> ViewValue to_view(E value) {
  return std::string(support::enum_name(value));
}

// The last source that sets the field.
template <class Record, class Owner, class T>
Sourced last_setter(std::span<const Source<Record>> sources, std::optional<T> Owner::*member) {
  // Walks from lowest to highest precedence and overwrites on each hit, so the last setter
  // remains. Value and source are assigned together, which keeps them both present or both absent.
  // If layer "user" sets "a", "project" sets "b" and a third sets nothing, the result is "b" from
  // "project".
  Sourced sourced;
  for (const Source<Record>& source : sources) {
    const std::optional<T>& field = source.record->*member;
    if (!field) continue;
    sourced.value = to_view(*field);
    sourced.source = *source.name;
  }
  return sourced;
}

// Each key from the last source that sets it.
void put_entries(SourcedMap& map, const std::map<std::string, std::string>& entries,
                 const std::string& name) {
  // Must be called in layer order, since a later call replaces both the text and the source name
  // of a key it repeats. With A=1, B=2 from "user" and then B=3 from "project", A stays 1 from
  // "user" and B becomes 3 from "project".
  for (const auto& [key, text] : entries) map.insert_or_assign(key, Sourced{text, name});
}

template <class Record, class Owner>
SourcedMap per_key(std::span<const Source<Record>> sources, EnvTable Owner::*member) {
  SourcedMap map;
  // An environment table is a plain map, not an optional: a layer without entries adds nothing and
  // cannot clear earlier ones.
  for (const Source<Record>& source : sources)
    put_entries(map, source.record->*member, *source.name);
  return map;
}

template <class Record, class Owner>
SourcedMap per_key(std::span<const Source<Record>> sources,
                   std::optional<HistoryLabels> Owner::*member) {
  SourcedMap map;
  for (const Source<Record>& source : sources) {
    // Labels are optional, so layers that leave them unset are passed over; the others are
    // combined key by key.
    if (const auto& labels = source.record->*member) put_entries(map, *labels, *source.name);
  }
  return map;
}

template <class Record, class Owner, class T>
std::variant<Sourced, SourcedMap> entry_content(std::span<const Source<Record>> sources,
                                                std::optional<T> Owner::*member) {
  // The general case of an overload set that picks the folding rule from the field's type. The
  // overloads for labels and environment tables are more specialised and win for those types, so a
  // new key of an existing type needs no extra code here.
  return last_setter(sources, member);
}

template <class Record, class Owner>
std::variant<Sourced, SourcedMap> entry_content(std::span<const Source<Record>> sources,
                                                std::optional<HistoryLabels> Owner::*member) {
  return per_key(sources, member);
}

template <class Record, class Owner>
std::variant<Sourced, SourcedMap> entry_content(std::span<const Source<Record>> sources,
                                                EnvTable Owner::*member) {
  return per_key(sources, member);
}

// The harness map is a block of its own, never an entry.
template <class Record, class Owner>
std::variant<Sourced, SourcedMap> entry_content(std::span<const Source<Record>>,
                                                std::map<std::string, HarnessConfig> Owner::*) {
  // Needed because std::visit must compile for every member type in the key table.
  // build_config_view skips the `harness` key before it could get here.
  return SourcedMap{};
}

template <class Record, class Member>
std::variant<Sourced, SourcedMap> content_of(std::span<const Source<Record>> sources,
                                             Member member) {
  // Gives callers a place to name `Record` explicitly. build_config_view passes a vector, which
  // converts to a span once `Record` is fixed; template deduction alone would not make that
  // conversion.
  return entry_content(sources, member);
}

// A key's built-in value as the view shows it; none for a key without one
// and for one the view leaves out.
std::optional<ViewValue> shown_default(const KeyDefault& fallback) {
  // Two cases give nothing: a default marked as not shown, and a key whose default is
  // std::monostate. The key's value then stays absent in the view.
  if (!fallback.shown) return std::nullopt;
  return std::visit(
      [](auto value) -> std::optional<ViewValue> {
        if constexpr (std::is_same_v<decltype(value), std::monostate>) {
          return std::nullopt;
        } else {
          return to_view(value);
        }
      },
      fallback.value);
}

void apply_default(std::variant<Sourced, SourcedMap>& content, std::optional<ViewValue> fallback) {
  auto* sourced = std::get_if<Sourced>(&content);
  // Leaves maps alone, keeps a value that some layer set, and does nothing without a default. Only
  // a setting that is still absent receives the fallback, and its source is filled in the same
  // step.
  if (sourced == nullptr || sourced->value || !fallback) return;
  sourced->value = std::move(fallback);
  sourced->source = std::string(k_default_source);
}

bool is_codex_only(std::string_view name) {
  // Searches by name because a ViewEntry carries its key's name but not the codex-only flag.
  return std::any_of(
      k_harness_setting_keys.begin(), k_harness_setting_keys.end(),
      [&](const HarnessSettingKey& key) { return key.codex_only && key.name == name; });
}

// The writable counterpart of find_view_entry. The pointer goes into the vector and is invalid
// once the vector reallocates.
std::variant<Sourced, SourcedMap>* find_content(std::vector<ViewEntry>& entries,
                                                std::string_view key) {
  for (ViewEntry& entry : entries) {
    if (entry.key == key) return &entry.content;
  }
  return nullptr;
}

// The fifteen shared settings of a harness or variant block, the codex-only
// ones only for codex.
template <class Record>
std::vector<ViewEntry> settings_entries(std::span<const Source<Record>> sources, bool codex) {
  std::vector<ViewEntry> entries;
  for (const HarnessSettingKey& key : k_harness_setting_keys) {
    // For other harnesses these keys are left out of the block altogether instead of appearing
    // with an absent value. The order of the key table becomes the order of the entries.
    if (key.codex_only && !codex) continue;
    entries.push_back(
        {key.name,
         std::visit([&](auto member) { return content_of(sources, member); }, key.field)});
  }
  return entries;
}

// `codex_view` is both the flag for a codex variant and the source of inherited values; it is null
// for other harnesses. Its entries must already be complete, defaults included, because they are
// copied from here.
VariantView build_variant_view(std::span<const Source<VariantConfig>> sources,
                               const HarnessView* codex_view) {
  std::vector<ViewEntry> shared = settings_entries(sources, codex_view != nullptr);
  VariantView view;
  for (ViewEntry& entry : shared) {
    // The skip must also come before the next statement: `env` holds a SourcedMap, and
    // std::get<Sourced> would throw on it. The remaining shared settings have to be single values
    // for the same reason.
    if (entry.key == "env") continue;  // written last in a variant block
    const bool unset = !std::get<Sourced>(entry.content).value;
    if (codex_view != nullptr && unset && is_codex_only(entry.key)) {
      // The whole content is copied, so the inherited value keeps the source shown for the
      // harness, be it a layer's name or "default". The lookup finds an entry because a codex
      // harness view contains every codex-only key.
      entry.content = find_view_entry(codex_view->entries, entry.key)->content;
    }
    view.entries.push_back(std::move(entry));
  }
  // These three keys belong to the variant record and not to the shared settings table, so they
  // are added by hand. The order of the calls is the order in the output, ending with the `env`
  // held back above.
  view.entries.push_back({"env_file", last_setter(sources, &VariantConfig::env_file)});
  view.entries.push_back({"env_from", per_key(sources, &VariantConfig::env_from)});
  view.entries.push_back({"unset_env", last_setter(sources, &VariantConfig::unset_env)});
  view.entries.push_back({"env", per_key(sources, &HarnessSettings::env)});
  return view;
}

HarnessView build_harness_view(const std::string& id,
                               std::span<const Source<HarnessConfig>> sources) {
  const bool codex = id == "codex";
  HarnessView view;
  view.entries = settings_entries(sources, codex);
  // Defaults go in before the variants are built, since codex variants copy from these entries;
  // done later, an unset variant setting would inherit an absent value. Dereferencing find_content
  // is sound because settings_entries added every codex-only key for codex.
  if (codex) {
    for (const HarnessSettingKey& key : k_harness_setting_keys) {
      if (key.codex_only)
        apply_default(*find_content(view.entries, key.name), shown_default(key.fallback));
    }
  }
  // Regroups the variants by name. Sources are visited in layer order, so each list keeps lowest
  // precedence first, as last_setter and per_key need. A layer that lacks a variant adds no source
  // to it.
  std::map<std::string, std::vector<Source<VariantConfig>>> variants;
  for (const Source<HarnessConfig>& source : sources) {
    for (const auto& [name, variant] : source.record->variant) {
      variants[name].push_back({source.name, &variant});
    }
  }
  for (const auto& [name, variant_sources] : variants) {
    // The half-built view is passed while its variant map grows; build_variant_view reads only
    // `entries`, which no longer change at this point.
    view.variant.emplace(name, build_variant_view(variant_sources, codex ? &view : nullptr));
  }
  return view;
}

// `all` and `harnesses` from the last layer that sets either of them.
void fold_selection(std::span<const Source<FileConfig>> sources, std::vector<ViewEntry>& entries) {
  Sourced all;
  Sourced harnesses;
  // Walks backwards and stops at the first layer that sets either key, so the two never come from
  // different layers. If "user" sets `all` and the later "project" sets only `harnesses`, `all` is
  // shown as absent.
  for (auto source = sources.rbegin(); source != sources.rend(); ++source) {
    const FileConfig& config = *source->record;
    if (!config.all && !config.harnesses) continue;
    if (config.all) all = {ViewValue(*config.all), *source->name};
    if (config.harnesses) harnesses = {ViewValue(*config.harnesses), *source->name};
    break;
  }
  // Both entries are added even when no layer set them, so the keys still appear in the document.
  entries.push_back({"all", std::move(all)});
  entries.push_back({"harnesses", std::move(harnesses)});
}

// ---- writing ----

template <class Json>
Json toml_image(const support::TomlValue& value) {
  switch (value.kind()) {
    case support::TomlKind::string:
      return value.as_string();
    case support::TomlKind::integer:
      return value.as_integer();
    case support::TomlKind::floating:
      // JSON has no infinity or NaN, so those floats become null.
      return std::isfinite(value.as_float()) ? Json(value.as_float()) : Json(nullptr);
    case support::TomlKind::boolean:
      return value.as_boolean();
    case support::TomlKind::array: {
      Json array = Json::array();
      for (const support::TomlValue& item : value.as_array())
        array.push_back(toml_image<Json>(item));
      return array;
    }
    case support::TomlKind::table: {
      // Sorts pointers to avoid copying the values. The sort matters for ordered_json, which keeps
      // insertion order; it makes the output independent of the order of keys in the TOML table.
      std::vector<const support::TomlEntry*> entries;
      for (const support::TomlEntry& entry : value.as_table()) entries.push_back(&entry);
      std::sort(entries.begin(), entries.end(),
                [](const auto* a, const auto* b) { return a->key < b->key; });
      Json object = Json::object();
      for (const support::TomlEntry* entry : entries)
        object[entry->key] = toml_image<Json>(entry->value);
      return object;
    }
    // Handles the kind not named above: a date-time becomes an object with one marker key, which
    // sets it apart from a plain string.
    default: {
      Json object = Json::object();
      object["$__toml_private_datetime"] = value.as_date_time();
      return object;
    }
  }
}

template <class Json>
Json optional_json(const auto& value) {
  // Parentheses matter here: brace initialisation of an nlohmann value can produce an array around
  // the element.
  return value ? Json(*value) : Json(nullptr);
}

template <class Json>
Json hook_json(const HookEntry& hook) {
  // Absent optional fields are written as null, so each hook object has the same five keys in the
  // same order.
  Json object = Json::object();
  object["command"] = hook.command;
  object["matcher"] = optional_json<Json>(hook.matcher);
  object["timeout"] = optional_json<Json>(hook.timeout);
  object["plugin_name"] = optional_json<Json>(hook.plugin_name);
  object["harnesses"] = optional_json<Json>(hook.harnesses);
  return object;
}

template <class Json>
Json value_json(const ViewValue& value) {
  return std::visit(
      [](const auto& held) -> Json {
        using Held = std::decay_t<decltype(held)>;
        // Raw TOML and hook lists need their own conversion, since nlohmann has no built-in one
        // for these types. The other alternatives are booleans, counts, strings and string lists,
        // which it converts directly.
        if constexpr (std::is_same_v<Held, support::TomlValue>) {
          return toml_image<Json>(held);
        } else if constexpr (std::is_same_v<Held, std::vector<HookEntry>>) {
          Json hooks = Json::array();
          for (const HookEntry& hook : held) hooks.push_back(hook_json<Json>(hook));
          return hooks;
        } else {
          return Json(held);
        }
      },
      value);
}

template <class Json>
Json sourced_json(const Sourced& sourced) {
  Json object = Json::object();
  // An unset setting becomes {"value": null, "source": null} rather than being dropped.
  object["value"] = sourced.value ? value_json<Json>(*sourced.value) : Json(nullptr);
  object["source"] = optional_json<Json>(sourced.source);
  return object;
}

template <class Json>
void put_entries_json(Json& object, std::span<const ViewEntry> entries) {
  for (const ViewEntry& entry : entries) {
    // A single setting is written as one value/source object. A map gets an object with one such
    // pair per key, and an empty map is written as {}.
    if (const auto* sourced = std::get_if<Sourced>(&entry.content)) {
      object[std::string(entry.key)] = sourced_json<Json>(*sourced);
      continue;
    }
    Json map = Json::object();
    for (const auto& [key, sourced] : std::get<SourcedMap>(entry.content)) {
      map[key] = sourced_json<Json>(sourced);
    }
    object[std::string(entry.key)] = std::move(map);
  }
}

template <class Json>
Json view_json(const ConfigView& view) {
  // With ordered_json the order of these assignments is the order of the document, so moving a
  // statement changes the text output. With nlohmann::json the order has no effect, as the keys
  // are sorted.
  Json document = Json::object();
  document["schema_version"] = k_config_view_schema_version;
  document["config_files"] = view.config_files;
  put_entries_json(document, view.entries);
  Json harnesses = Json::object();
  for (const auto& [id, harness] : view.harness) {
    Json block = Json::object();
    put_entries_json(block, harness.entries);
    Json variants = Json::object();
    for (const auto& [name, variant] : harness.variant) {
      Json variant_block = Json::object();
      put_entries_json(variant_block, variant.entries);
      variants[name] = std::move(variant_block);
    }
    // Added after the block's settings, and written as {} when the harness has no variants.
    block["variant"] = std::move(variants);
    harnesses[id] = std::move(block);
  }
  document["harness"] = std::move(harnesses);
  return document;
}

}  // namespace

ConfigView build_config_view(std::span<const ConfigLayer> layers) {
  ConfigView view;
  std::vector<Source<FileConfig>> sources;
  for (const ConfigLayer& layer : layers) {
    view.config_files.push_back(layer.name);
    sources.push_back({&layer.name, &layer.config});
  }

  // Runs before the key loop so that `all` and `harnesses` lead the entries.
  fold_selection(sources, view.entries);
  for (const FileConfigKey& key : k_file_config_keys) {
    // `extends` is not shown, the selection pair was added above, and `harness` gets its own
    // blocks below.
    if (key.name == "extends" || key.name == "all" || key.name == "harnesses" ||
        key.name == "harness") {
      continue;
    }
    view.entries.push_back(
        {key.name, std::visit([&](auto member) { return content_of<FileConfig>(sources, member); },
                              key.field)});
    // Works on the entry just pushed. Map keys such as `env` pass through unchanged, because
    // apply_default acts on single settings.
    apply_default(view.entries.back().content, shown_default(key.fallback));
  }

  // Collects, for each id, the layers that have a table for it, in precedence order. An id found
  // in one layer still gets a full block, and std::map yields the ids sorted.
  std::map<std::string, std::vector<Source<HarnessConfig>>> harnesses;
  for (const ConfigLayer& layer : layers) {
    for (const auto& [id, table] : layer.config.harness)
      harnesses[id].push_back({&layer.name, &table});
  }
  for (const auto& [id, harness_sources] : harnesses) {
    view.harness.emplace(id, build_harness_view(id, harness_sources));
  }
  return view;
}

// A linear scan that returns a pointer into the caller's entries, valid while they stay in place.
const ViewEntry* find_view_entry(std::span<const ViewEntry> entries, std::string_view key) {
  for (const ViewEntry& entry : entries) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

std::string serialize_config_view(const ConfigView& view, support::JsonLayout layout) {
  // Uses the same ordered document type as write_config_view, so both give the same key order.
  return support::to_json_text(view_json<nlohmann::ordered_json>(view), layout);
}

void write_config_view(support::JsonWriter& writer, const ConfigView& view) {
  writer.value(view_json<nlohmann::ordered_json>(view));
}

nlohmann::json config_view_to_value(const ConfigView& view) {
  // The plain json type keeps object keys sorted, at every depth of the document.
  return view_json<nlohmann::json>(view);
}

}  // namespace tallyforge::domain
