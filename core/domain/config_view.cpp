// The fold behind `tallyforge config`.
//
// Every single-valued setting follows one rule: walk the layers that can hold
// it, first to last, and let each layer that sets it replace value and source;
// a setting still unset at the end takes its built-in default, if it has one.
// Maps of texts go entry by entry under the same rule, so a key that any
// layer sets shows the last layer that set it. `all` and `harnesses` are the
// one pair decided together: the last layer that sets either supplies both,
// so a project that names harnesses hides a user file's `all`.
//
// Harness and variant blocks use the same rules over the tables of the layers
// that configure that harness (or that variant); the top level never fills
// them in. The generic value is the written document read back, which keeps
// the JSON text and the text view from ever disagreeing.
#include "core/domain/config_view.hpp"

#include <nlohmann/json.hpp>

#include "core/support/enum_names.hpp"
#include "core/support/toml_json.hpp"

namespace tallyforge::domain {
namespace {

// Compared byte for byte with the harness id; a match gives that harness the extra Codex block in
// its view.
constexpr std::string_view k_codex_id = "codex";

// One table that takes part in a fold, with the name of its layer.
template <class Record>
struct Table {
  // Both pointers borrow from the caller's layers, so a table must not outlive them. The folds
  // copy values and layer names into the view.
  const Record* record;
  const std::string* layer;
};

// Record and Base are deduced separately because a field such as HarnessSettings::model is named
// through the base while the tables hold HarnessConfig or VariantConfig records. With `model` set
// to "a" in the first layer and "b" in the third, the result is "b" with the third layer's name.
template <class Record, class T, class Base>
Sourced<T> last_setter(std::span<const Table<Record>> tables, std::optional<T> Base::*field) {
  Sourced<T> sourced;
  for (const Table<Record>& table : tables) {
    const std::optional<T>& value = table.record->*field;
    // This tests whether the field is present, not what it holds: an explicit false or an empty
    // list in a later layer still replaces an earlier value.
    if (!value) continue;
    sourced.value = *value;
    sourced.source = *table.layer;
  }
  return sourced;
}

// T is deduced from both arguments, so the fallback must have the field's exact type. That is why
// the callers spell out `std::uint64_t{3600}` and `std::uint32_t{2}`; a bare 3600 would not
// compile.
template <class T>
Sourced<T> or_default(Sourced<T> sourced, T fallback) {
  if (!sourced.value) {
    sourced.value = std::move(fallback);
    sourced.source = std::string(k_default_source);
  }
  return sourced;
}

// Later calls overwrite earlier entries key by key. After {A=1, B=2} from one layer and {B=3} from
// the next, A keeps the first layer as its source and B shows 3 from the second.
void put_entries(SourcedMap& map, const std::map<std::string, std::string>& entries,
                 const std::string& layer) {
  for (const auto& [key, value] : entries) {
    map.insert_or_assign(key, Sourced<std::string>{value, layer});
  }
}

// An empty table adds nothing, so a later layer can replace an inherited entry but cannot remove
// it.
template <class Record, class Base>
SourcedMap per_key(std::span<const Table<Record>> tables, EnvTable Base::*field) {
  SourcedMap map;
  for (const Table<Record>& table : tables) put_entries(map, table.record->*field, *table.layer);
  return map;
}

// The Codex-only settings of a harness block, defaults included.
template <class Record>
CodexSettingsView codex_settings(std::span<const Table<Record>> tables) {
  // These initialisers are positional and several share the type Sourced<bool>, so swapping two of
  // them would compile and show values under the wrong names.
  return CodexSettingsView{
      or_default(last_setter(tables, &HarnessSettings::plugins), false),
      or_default(last_setter(tables, &HarnessSettings::apps), false),
      or_default(last_setter(tables, &HarnessSettings::shared_model_catalog), true),
      or_default(last_setter(tables, &HarnessSettings::model_catalog_refresh_seconds),
                 std::uint64_t{3600}),
      or_default(last_setter(tables, &HarnessSettings::analytics), false),
      or_default(last_setter(tables, &HarnessSettings::app_server), AppServerMode::shared),
  };
}

// A variant's own value where one of its tables sets it, else what its
// harness block shows.
template <class T>
Sourced<T> own_or_harness(Sourced<T> own, const Sourced<T>& harness) {
  // Falling back copies the harness's source along with its value, so an inherited setting names
  // the layer it came from, or the built-in default.
  return own.value ? std::move(own) : harness;
}

// Serves both harness and variant views. No defaults are applied here, so a field that none of the
// tables sets stays without a value.
template <class Record>
void fold_shared_settings(HarnessSettingsView& view, std::span<const Table<Record>> tables) {
  view.model = last_setter(tables, &HarnessSettings::model);
  view.reasoning = last_setter(tables, &HarnessSettings::reasoning);
  view.bin = last_setter(tables, &HarnessSettings::bin);
  view.args = last_setter(tables, &HarnessSettings::args);
  view.allowed_tools = last_setter(tables, &HarnessSettings::allowed_tools);
  view.denied_tools = last_setter(tables, &HarnessSettings::denied_tools);
  view.hooks = last_setter(tables, &HarnessSettings::hooks);
  view.settings = last_setter(tables, &HarnessSettings::settings);
  view.env = per_key(tables, &HarnessSettings::env);
}

// Settings shared with the harness come from the variant's own tables alone: a harness `model` is
// not copied into a variant that lacks one. The Codex settings are the exception and fall back to
// the harness.
VariantView build_variant_view(std::span<const Table<VariantConfig>> tables,
                               const HarnessView& harness) {
  VariantView view;
  fold_shared_settings(view, tables);
  // The harness's Codex block must already be filled in when this runs; without it the variant
  // gets no Codex block either.
  if (harness.codex) {
    const CodexSettingsView& inherited = *harness.codex;
    // Takes the same positional order as codex_settings. If neither the variant nor its harness
    // sets `analytics`, the variant shows false, because the harness view already holds the
    // default.
    view.codex = CodexSettingsView{
        own_or_harness(last_setter(tables, &HarnessSettings::plugins), inherited.plugins),
        own_or_harness(last_setter(tables, &HarnessSettings::apps), inherited.apps),
        own_or_harness(last_setter(tables, &HarnessSettings::shared_model_catalog),
                       inherited.shared_model_catalog),
        own_or_harness(last_setter(tables, &HarnessSettings::model_catalog_refresh_seconds),
                       inherited.model_catalog_refresh_seconds),
        own_or_harness(last_setter(tables, &HarnessSettings::analytics), inherited.analytics),
        own_or_harness(last_setter(tables, &HarnessSettings::app_server), inherited.app_server),
    };
  }
  view.env_file = last_setter(tables, &VariantConfig::env_file);
  view.env_from = per_key(tables, &VariantConfig::env_from);
  view.unset_env = last_setter(tables, &VariantConfig::unset_env);
  return view;
}

HarnessView build_harness_view(std::span<const ConfigLayer> layers, const std::string& id) {
  std::vector<Table<HarnessConfig>> tables;
  for (const ConfigLayer& layer : layers) {
    if (const auto found = layer.config.harness.find(id); found != layer.config.harness.end()) {
      // `layer` has to stay a reference: the stored addresses must point into the caller's layers,
      // not at a loop copy. Pushing in layer order is what lets the last setter win.
      tables.push_back({&found->second, &layer.name});
    }
  }
  // The fold templates deduce Record from a span, and deduction does not look through the
  // conversion from a vector, so the span is made explicitly.
  const std::span<const Table<HarnessConfig>> harness_tables(tables);

  HarnessView view;
  fold_shared_settings(view, harness_tables);
  // This must come before the variants are built, since build_variant_view reads view.codex.
  if (id == k_codex_id) view.codex = codex_settings(harness_tables);

  // The map of each table already holds names in ascending byte order; the
  // union keeps that order and each name once.
  std::map<std::string, std::vector<Table<VariantConfig>>> variants;
  for (const Table<HarnessConfig>& table : tables) {
    for (const auto& [name, variant] : table.record->variant) {
      // Tables gather under their variant name in layer order, so a variant that two layers define
      // is folded from both.
      variants[name].push_back({&variant, table.layer});
    }
  }
  for (const auto& [name, variant_tables] : variants) {
    // The view is passed while still being filled; build_variant_view reads nothing from it but
    // the Codex block.
    view.variant.emplace(name, build_variant_view(variant_tables, view));
  }
  return view;
}

// `all` and `harnesses` come from the last layer that sets either.
void fold_selection(ConfigView& view, std::span<const ConfigLayer> layers) {
  // Walks from the last layer back and stops at the first one that sets either field. If a user
  // layer sets `all` and a later project layer sets `harnesses`, `harnesses` comes from the
  // project and `all` stays unset. With no such layer, both stay unset.
  for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer) {
    const FileConfig& config = layer->config;
    if (!config.all && !config.harnesses) continue;
    if (config.all) view.all = {config.all, layer->name};
    if (config.harnesses) view.harnesses = {config.harnesses, layer->name};
    return;
  }
}

// Writing

void write_value(support::JsonWriter& writer, const std::string& text) { writer.value(text); }
// Keep these overloads above write_sourced. Its call depends on T, and for types such as bool,
// integers and std::string, an overload declared later in this namespace would not be found.
void write_value(support::JsonWriter& writer, bool flag) { writer.value(flag); }
void write_value(support::JsonWriter& writer, std::uint64_t count) { writer.value(count); }
void write_value(support::JsonWriter& writer, std::uint32_t count) { writer.value(count); }
template <class E>
  requires std::is_enum_v<E>
void write_value(support::JsonWriter& writer, E value) {
  // Enums are written by their spelling, so RunMode::fallback becomes "fallback" and not a number.
  writer.value(support::enum_name(value));
}
void write_value(support::JsonWriter& writer, const TextList& list) {
  writer.begin_array();
  for (const std::string& item : list) writer.value(item);
  writer.end_array();
}
void write_value(support::JsonWriter& writer, const support::TomlValue& value) {
  writer.value(support::toml_to_json(value));
}
// Each hook becomes an object with the same five keys, whether or not its harness list is present.
void write_value(support::JsonWriter& writer, const std::vector<HookEntry>& hooks) {
  writer.begin_array();
  for (const HookEntry& hook : hooks) {
    writer.begin_object()
        .member("command", hook.command)
        .member("matcher", hook.matcher)
        .member("timeout", hook.timeout)
        .member("plugin_name", hook.plugin_name)
        .key("harnesses");
    // An absent list is written as null and an empty one as [], which keeps the two apart for a
    // reader.
    if (hook.harnesses) {
      write_value(writer, *hook.harnesses);
    } else {
      writer.null();
    }
    writer.end_object();
  }
  writer.end_array();
}

// Writes exactly the two keys `value` and `source`, even for an unset setting, whose value is
// null. The text view recognises a setting by that shape, so a third key here would make it walk
// the setting as a branch.
template <class T>
void write_sourced(support::JsonWriter& writer, std::string_view key, const Sourced<T>& sourced) {
  writer.key(key).begin_object().key("value");
  if (sourced.value) {
    write_value(writer, *sourced.value);
  } else {
    writer.null();
  }
  writer.member("source", sourced.source).end_object();
}

// An empty map still appears, as {}, which the text view shows as `env: none`.
void write_map(support::JsonWriter& writer, std::string_view key, const SourcedMap& map) {
  writer.key(key).begin_object();
  for (const auto& [name, sourced] : map) write_sourced(writer, name, sourced);
  writer.end_object();
}

// Keys 1 to 14 of a harness or variant block.
void write_shared_settings(support::JsonWriter& writer, const HarnessSettingsView& view) {
  write_sourced(writer, "model", view.model);
  write_sourced(writer, "reasoning", view.reasoning);
  write_sourced(writer, "bin", view.bin);
  write_sourced(writer, "args", view.args);
  // Without a Codex block these six keys are left out altogether instead of being written as null.
  if (view.codex) {
    write_sourced(writer, "plugins", view.codex->plugins);
    write_sourced(writer, "apps", view.codex->apps);
    write_sourced(writer, "shared_model_catalog", view.codex->shared_model_catalog);
    write_sourced(writer, "model_catalog_refresh_seconds",
                  view.codex->model_catalog_refresh_seconds);
    write_sourced(writer, "analytics", view.codex->analytics);
    write_sourced(writer, "app_server", view.codex->app_server);
  }
  write_sourced(writer, "allowed_tools", view.allowed_tools);
  write_sourced(writer, "denied_tools", view.denied_tools);
  write_sourced(writer, "hooks", view.hooks);
  write_sourced(writer, "settings", view.settings);
}

void write_harness_view(support::JsonWriter& writer, const HarnessView& view) {
  writer.begin_object();
  write_shared_settings(writer, view);
  // `env` stays out of write_shared_settings because its place differs: here it follows the shared
  // settings directly, while in a variant it comes last, after `unset_env`.
  write_map(writer, "env", view.env);
  writer.key("variant").begin_object();
  for (const auto& [name, variant] : view.variant) {
    writer.key(name).begin_object();
    write_shared_settings(writer, variant);
    write_sourced(writer, "env_file", variant.env_file);
    write_map(writer, "env_from", variant.env_from);
    write_sourced(writer, "unset_env", variant.unset_env);
    write_map(writer, "env", variant.env);
    writer.end_object();
  }
  // Closes the variant map first, then the harness block.
  writer.end_object().end_object();
}

}  // namespace

// The order of `layers` is the order of precedence, with later layers winning. An empty span is
// fine: most settings stay unset, and those with a default show it.
ConfigView build_config_view(std::span<const ConfigLayer> layers) {
  std::vector<Table<FileConfig>> tables;
  tables.reserve(layers.size());
  for (const ConfigLayer& layer : layers) tables.push_back({&layer.config, &layer.name});
  // An explicit span for template deduction, as in build_harness_view.
  const std::span<const Table<FileConfig>> all(tables);

  ConfigView view;
  for (const ConfigLayer& layer : layers) view.config_files.push_back(layer.name);
  fold_selection(view, layers);
  view.exclude = last_setter(all, &FileConfig::exclude);
  view.model = last_setter(all, &FileConfig::model);
  view.models = last_setter(all, &FileConfig::models);
  view.system = last_setter(all, &FileConfig::system);
  view.reasoning = last_setter(all, &FileConfig::reasoning);
  view.bypass = or_default(last_setter(all, &FileConfig::bypass), false);
  view.mode = last_setter(all, &FileConfig::mode);
  view.timeout = last_setter(all, &FileConfig::timeout);
  view.output_format = last_setter(all, &FileConfig::output_format);
  view.stream = or_default(last_setter(all, &FileConfig::stream), false);
  view.schema_file = last_setter(all, &FileConfig::schema_file);
  view.schema_max_retries = last_setter(all, &FileConfig::schema_max_retries);
  // With no layer setting it this shows 2; a layer that sets 0 keeps 0, since the default depends
  // on presence alone.
  view.server_overloaded_max_retries =
      or_default(last_setter(all, &FileConfig::server_overloaded_max_retries), std::uint32_t{2});
  view.max_parallel = last_setter(all, &FileConfig::max_parallel);
  view.run_mode = or_default(last_setter(all, &FileConfig::run_mode), RunMode::fallback);
  view.require_available = or_default(last_setter(all, &FileConfig::require_available), false);
  view.history = or_default(last_setter(all, &FileConfig::history), false);
  view.history_dir = last_setter(all, &FileConfig::history_dir);
  view.history_pointer_file = last_setter(all, &FileConfig::history_pointer_file);
  // These labels are an optional map, which per_key cannot take because it expects a plain
  // EnvTable member. The loop applies the same per-key rule and skips layers without labels.
  for (const ConfigLayer& layer : layers) {
    if (layer.config.history_labels) {
      put_entries(view.history_labels, *layer.config.history_labels, layer.name);
    }
  }
  view.allowed_tools = last_setter(all, &FileConfig::allowed_tools);
  view.denied_tools = last_setter(all, &FileConfig::denied_tools);
  view.hooks = last_setter(all, &FileConfig::hooks);
  view.env = per_key(all, &FileConfig::env);
  for (const ConfigLayer& layer : layers) {
    for (const auto& entry : layer.config.harness) {
      // build_harness_view scans all layers itself, so the first sighting of an id is enough. If
      // layers one and three both configure `codex`, it is built once, while visiting layer one,
      // and already includes both tables.
      if (!view.harness.contains(entry.first)) {
        view.harness.emplace(entry.first, build_harness_view(layers, entry.first));
      }
    }
  }
  return view;
}

// The order of calls is the key order of the written document. The writer is not finished here;
// that is left to the caller, as config_view_to_value does.
void write_config_view(support::JsonWriter& writer, const ConfigView& view) {
  writer.begin_object().member("schema_version", k_report_schema_version);
  // key() returns the writer, so the names go straight under `config_files` as a bare array with
  // no value and source pair.
  write_value(writer.key("config_files"), view.config_files);
  write_sourced(writer, "all", view.all);
  write_sourced(writer, "harnesses", view.harnesses);
  write_sourced(writer, "exclude", view.exclude);
  write_sourced(writer, "model", view.model);
  write_sourced(writer, "models", view.models);
  write_sourced(writer, "system", view.system);
  write_sourced(writer, "reasoning", view.reasoning);
  write_sourced(writer, "bypass", view.bypass);
  write_sourced(writer, "mode", view.mode);
  write_sourced(writer, "timeout", view.timeout);
  write_sourced(writer, "output_format", view.output_format);
  write_sourced(writer, "stream", view.stream);
  write_sourced(writer, "schema_file", view.schema_file);
  write_sourced(writer, "schema_max_retries", view.schema_max_retries);
  write_sourced(writer, "server_overloaded_max_retries", view.server_overloaded_max_retries);
  write_sourced(writer, "max_parallel", view.max_parallel);
  write_sourced(writer, "run_mode", view.run_mode);
  write_sourced(writer, "require_available", view.require_available);
  write_sourced(writer, "history", view.history);
  write_sourced(writer, "history_dir", view.history_dir);
  write_sourced(writer, "history_pointer_file", view.history_pointer_file);
  write_map(writer, "history_labels", view.history_labels);
  write_sourced(writer, "allowed_tools", view.allowed_tools);
  write_sourced(writer, "denied_tools", view.denied_tools);
  write_sourced(writer, "hooks", view.hooks);
  write_map(writer, "env", view.env);
  writer.key("harness").begin_object();
  for (const auto& [id, harness] : view.harness) {
    writer.key(id);
    write_harness_view(writer, harness);
  }
  writer.end_object().end_object();
}

// Goes through text, so the result holds what write_config_view wrote. The parsed object sorts its
// keys, so the written order is not kept. The result is null when finish() reports failure.
nlohmann::json config_view_to_value(const ConfigView& view) {
  std::string text;
  support::JsonWriter writer(text);
  write_config_view(writer, view);
  if (!writer.finish()) return nullptr;
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a failed parse yields a discarded value. It is turned into null so that
  // callers need a single is_object() test for either failure.
  return value.is_discarded() ? nlohmann::json() : value;
}

}  // namespace tallyforge::domain
