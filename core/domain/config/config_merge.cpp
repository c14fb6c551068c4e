// How layers fold.
//
// The merge walks the key tables of config.hpp rather than naming fields, so
// the rule for each key follows from its value kind:
//   - an optional value: the layer's when set, else the base's (lists and raw
//     TOML tables are replaced whole, never appended or merged key by key);
//   - `history_labels`: merged key by key when both sides have labels;
//   - a text map (`env`, `env_from`): the layer's entries inserted over the
//     base's;
//   - the harness map: id by id, each table merged by the same rules, and its
//     variant map name by name.
// Three keys break the pattern and are handled by name: `extends` (dropped),
// the `all`/`harnesses` pair (a layer that sets either replaces both), and a
// variant's `unset_env` (an empty list leaves the base's list).
//
// Origins are recorded by the same "does the layer set it" test, so the
// name remembered for a key is always the layer whose value survived.

#include "core/domain/config/config_merge.hpp"

#include <utility>

namespace tallyforge::domain {

namespace {

template <class T>
void merge_field(std::optional<T>& base, std::optional<T>&& layer) {
  if (layer) base = std::move(layer);
}

void merge_field(std::optional<HistoryLabels>& base, std::optional<HistoryLabels>&& layer) {
  if (!layer) return;
  base = base ? merge_labels(std::move(*base), *layer) : std::move(*layer);
}

void merge_field(EnvTable& base, EnvTable&& layer) {
  for (auto& [name, value] : layer) base.insert_or_assign(name, std::move(value));
}

void merge_field(std::map<std::string, HarnessConfig>& base,
                 std::map<std::string, HarnessConfig>&& layer);

template <class Record, std::size_t N, class Key>
void merge_by_table(Record& base, Record&& layer, const std::array<Key, N>& keys) {
  for (const Key& key : keys) {
    std::visit([&](auto member) { merge_field(base.*member, std::move(layer.*member)); },
               key.field);
  }
}

void merge_variant(VariantConfig& base, VariantConfig&& layer) {
  merge_by_table<HarnessSettings>(base, std::move(layer), k_harness_setting_keys);
  merge_field(base.env_file, std::move(layer.env_file));
  merge_field(base.env_from, std::move(layer.env_from));
  if (layer.unset_env && !layer.unset_env->empty()) base.unset_env = std::move(layer.unset_env);
}

void merge_harness(HarnessConfig& base, HarnessConfig&& layer) {
  merge_by_table<HarnessSettings>(base, std::move(layer), k_harness_setting_keys);
  for (auto& [name, variant] : layer.variant) merge_variant(base.variant[name], std::move(variant));
}

void merge_field(std::map<std::string, HarnessConfig>& base,
                 std::map<std::string, HarnessConfig>&& layer) {
  for (auto& [id, harness] : layer) merge_harness(base[id], std::move(harness));
}

bool is_selection_key(std::string_view name) { return name == "all" || name == "harnesses"; }

}  // namespace

FileConfig merge_layer(FileConfig base, FileConfig layer) {
  if (layer.all || layer.harnesses) {
    base.all = std::move(layer.all);
    base.harnesses = std::move(layer.harnesses);
  }
  for (const FileConfigKey& key : k_file_config_keys) {
    if (key.name == "extends" || is_selection_key(key.name)) continue;
    std::visit([&](auto member) { merge_field(base.*member, std::move(layer.*member)); },
               key.field);
  }
  base.extends.reset();
  return base;
}

std::optional<std::string_view> LoadedConfig::origin(std::string_view key) const {
  const auto found = origins.find(key);
  if (found == origins.end()) return std::nullopt;
  return std::string_view(found->second);
}

LoadedConfig fold_layers(std::vector<ConfigLayer> layers) {
  LoadedConfig loaded;
  for (ConfigLayer& layer : layers) {
    const bool sets_selection = layer.config.all || layer.config.harnesses;
    for (const FileConfigKey& key : k_file_config_keys) {
      if (key.name == "extends") continue;
      const bool set = key_is_set(layer.config, key.field);
      if (set) {
        loaded.origins.insert_or_assign(std::string(key.name), layer.name);
      } else if (sets_selection && is_selection_key(key.name)) {
        loaded.origins.erase(std::string(key.name));
      }
    }
    loaded.config = merge_layer(std::move(loaded.config), std::move(layer.config));
    loaded.config_files.push_back(std::move(layer.name));
  }
  return loaded;
}

}  // namespace tallyforge::domain
