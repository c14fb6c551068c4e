// The configuration records and their key tables.
//
// FileConfig is the top level of one configuration file (28 keys), and the
// same record holds the environment layer and the merged configuration that
// every command reads. HarnessConfig is one `[harness.<id>]` table (16 keys),
// VariantConfig one `[harness.<id>.variant.<name>]` table (18 keys); the 15
// keys they share live in HarnessSettings. HookEntry is one top-level
// `[[hooks]]` entry. Every field is optional: an engaged optional is a value
// some layer set (an empty list, an empty text and false are set values);
// the maps are empty when nothing was set.
//
// The key tables list every key once, in declaration order, with a typed
// reference to its field and the value the key counts as when no layer sets
// it. Decoding, the environment layer, the merge, the per-key origins and the
// configuration view all walk these tables instead of naming the fields one
// by one, so a key added here reaches all of them; every reader of a key's
// built-in value (`run`, the per-selector lookups, the view) takes it from
// the table through config_default, so each default is written once. The
// order of a table is also the order in which an unknown-key message lists
// the accepted keys.
//
// Leaves out: reading TOML (config_decode), checks (config_checks), the merge
// (config_merge), lookups (config_lookup) and file discovery (core/io).
// Plain values; thread-safe to read.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/domain/config/setting_enums.hpp"
#include "core/domain/history/history_labels.hpp"
#include "core/support/toml/toml.hpp"

namespace tallyforge::domain {

using TextList = std::vector<std::string>;
// An `env` or `env_from` table, ordered by the bytes of the variable name.
using EnvTable = std::map<std::string, std::string>;

// One `[[hooks]]` entry.
struct HookEntry {
  std::string command{};
  std::optional<std::string> matcher{};
  std::optional<std::uint64_t> timeout{};
  std::optional<std::string> plugin_name{};
  std::optional<TextList> harnesses{};
};

// The keys that a harness table and a variant table share, in table order.
struct HarnessSettings {
  std::optional<std::string> model{};
  std::optional<std::string> reasoning{};
  std::optional<std::string> bin{};
  std::optional<TextList> args{};
  // The six codex-only keys: decoded anywhere, refused by validation on
  // every harness but codex.
  std::optional<bool> plugins{};
  std::optional<bool> apps{};
  std::optional<bool> shared_model_catalog{};
  std::optional<std::uint64_t> model_catalog_refresh_seconds{};  // never 0
  std::optional<bool> analytics{};
  std::optional<AppServerMode> app_server{};
  std::optional<TextList> allowed_tools{};
  std::optional<TextList> denied_tools{};
  // Raw values in the harness's own format; validation requires tables.
  std::optional<support::TomlValue> hooks{};
  std::optional<support::TomlValue> settings{};
  EnvTable env{};
};

struct VariantConfig : HarnessSettings {
  std::optional<std::string> env_file{};
  EnvTable env_from{};
  // An empty list given in a file is kept as set; the merge treats it as
  // absent (a later layer cannot empty an earlier list).
  std::optional<TextList> unset_env{};
};

struct HarnessConfig : HarnessSettings {
  // By variant name, ordered by bytes.
  std::map<std::string, VariantConfig> variant{};
};

struct FileConfig {
  std::optional<std::string> extends{};
  std::optional<bool> all{};
  std::optional<TextList> harnesses{};
  std::optional<TextList> exclude{};
  std::optional<std::string> model{};
  std::optional<TextList> models{};
  std::optional<std::string> system{};
  std::optional<std::string> reasoning{};
  std::optional<bool> bypass{};
  std::optional<PermissionMode> mode{};
  std::optional<std::uint64_t> timeout{};
  std::optional<OutputFormat> output_format{};
  std::optional<bool> stream{};
  std::optional<std::string> schema_file{};
  std::optional<std::uint32_t> schema_max_retries{};
  std::optional<std::uint32_t> server_overloaded_max_retries{};
  std::optional<std::uint64_t> max_parallel{};
  std::optional<RunMode> run_mode{};
  std::optional<bool> require_available{};
  std::optional<bool> history{};
  std::optional<std::string> history_dir{};
  std::optional<std::string> history_pointer_file{};
  std::optional<HistoryLabels> history_labels{};
  std::optional<TextList> allowed_tools{};
  std::optional<TextList> denied_tools{};
  std::optional<std::vector<HookEntry>> hooks{};
  EnvTable env{};
  // By harness id as written, ordered by bytes.
  std::map<std::string, HarnessConfig> harness{};
};

// One configuration layer: a file's path as text (or "environment") and
// what that layer sets.
struct ConfigLayer {
  std::string name{};
  FileConfig config{};
};

inline constexpr std::string_view k_environment_layer_name = "environment";

// A typed reference to one field of `Record`. The alternatives are the value
// kinds a configuration key can have.
template <class Record>
using FieldRef = std::variant<
    std::optional<bool> Record::*, std::optional<std::string> Record::*,
    std::optional<TextList> Record::*, std::optional<std::uint64_t> Record::*,
    std::optional<std::uint32_t> Record::*, std::optional<PermissionMode> Record::*,
    std::optional<OutputFormat> Record::*, std::optional<RunMode> Record::*,
    std::optional<AppServerMode> Record::*, std::optional<support::TomlValue> Record::*,
    std::optional<HistoryLabels> Record::*, std::optional<std::vector<HookEntry>> Record::*,
    EnvTable Record::*, std::map<std::string, HarnessConfig> Record::*>;

// What a key counts as when no layer sets it. A key without a built-in value
// (the monostate) then means nothing: no value, an empty list, an empty map.
// A built-in value has exactly the type of the key's field, and the
// configuration view shows it with the source "default" only when `shown`:
// a few keys act on a value that the view leaves out (`all` is false,
// `mode` is default, `schema_max_retries` is 2).
struct KeyDefault {
  std::variant<std::monostate, bool, std::uint32_t, std::uint64_t, PermissionMode, RunMode,
               AppServerMode>
      value{};
  bool shown = false;
};

// A built-in value that the configuration view shows, and one it leaves out.
inline constexpr KeyDefault shown_default(auto value) { return {value, true}; }
inline constexpr KeyDefault unshown_default(auto value) { return {value, false}; }

struct FileConfigKey {
  std::string_view name;
  FieldRef<FileConfig> field;
  // TALLYFORGE_<KEY>, or empty for the six keys without a variable.
  std::string_view env_variable;
  KeyDefault fallback = {};
};

struct HarnessSettingKey {
  std::string_view name;
  FieldRef<HarnessSettings> field;
  bool codex_only;
  KeyDefault fallback = {};
};

// The 28 top-level keys in declaration order.
inline constexpr std::array<FileConfigKey, 28> k_file_config_keys = {{
    {"extends", &FileConfig::extends, ""},
    {"all", &FileConfig::all, "TALLYFORGE_ALL", unshown_default(false)},
    {"harnesses", &FileConfig::harnesses, "TALLYFORGE_HARNESSES"},
    {"exclude", &FileConfig::exclude, "TALLYFORGE_EXCLUDE"},
    {"model", &FileConfig::model, "TALLYFORGE_MODEL"},
    {"models", &FileConfig::models, "TALLYFORGE_MODELS"},
    {"system", &FileConfig::system, "TALLYFORGE_SYSTEM"},
    {"reasoning", &FileConfig::reasoning, "TALLYFORGE_REASONING"},
    {"bypass", &FileConfig::bypass, "TALLYFORGE_BYPASS", shown_default(false)},
    {"mode", &FileConfig::mode, "TALLYFORGE_MODE", unshown_default(PermissionMode::default_)},
    {"timeout", &FileConfig::timeout, "TALLYFORGE_TIMEOUT"},
    {"output_format", &FileConfig::output_format, "TALLYFORGE_OUTPUT_FORMAT"},
    {"stream", &FileConfig::stream, "TALLYFORGE_STREAM", shown_default(false)},
    {"schema_file", &FileConfig::schema_file, "TALLYFORGE_SCHEMA_FILE"},
    {"schema_max_retries", &FileConfig::schema_max_retries, "TALLYFORGE_SCHEMA_MAX_RETRIES",
     unshown_default(std::uint32_t{2})},
    {"server_overloaded_max_retries", &FileConfig::server_overloaded_max_retries,
     "TALLYFORGE_SERVER_OVERLOADED_MAX_RETRIES", shown_default(std::uint32_t{2})},
    {"max_parallel", &FileConfig::max_parallel, "TALLYFORGE_MAX_PARALLEL"},
    {"run_mode", &FileConfig::run_mode, "TALLYFORGE_RUN_MODE", shown_default(RunMode::fallback)},
    {"require_available", &FileConfig::require_available, "TALLYFORGE_REQUIRE_AVAILABLE",
     shown_default(false)},
    {"history", &FileConfig::history, "TALLYFORGE_HISTORY", shown_default(false)},
    {"history_dir", &FileConfig::history_dir, "TALLYFORGE_HISTORY_DIR"},
    {"history_pointer_file", &FileConfig::history_pointer_file, "TALLYFORGE_HISTORY_POINTER_FILE"},
    {"history_labels", &FileConfig::history_labels, "TALLYFORGE_HISTORY_LABELS"},
    {"allowed_tools", &FileConfig::allowed_tools, ""},
    {"denied_tools", &FileConfig::denied_tools, ""},
    {"hooks", &FileConfig::hooks, ""},
    {"env", &FileConfig::env, ""},
    {"harness", &FileConfig::harness, ""},
}};

// The 15 keys shared by harness and variant tables, in table order.
inline constexpr std::array<HarnessSettingKey, 15> k_harness_setting_keys = {{
    {"model", &HarnessSettings::model, false},
    {"reasoning", &HarnessSettings::reasoning, false},
    {"bin", &HarnessSettings::bin, false},
    {"args", &HarnessSettings::args, false},
    {"plugins", &HarnessSettings::plugins, true, shown_default(false)},
    {"apps", &HarnessSettings::apps, true, shown_default(false)},
    {"shared_model_catalog", &HarnessSettings::shared_model_catalog, true, shown_default(true)},
    {"model_catalog_refresh_seconds", &HarnessSettings::model_catalog_refresh_seconds, true,
     shown_default(std::uint64_t{3600})},
    {"analytics", &HarnessSettings::analytics, true, shown_default(false)},
    {"app_server", &HarnessSettings::app_server, true, shown_default(AppServerMode::shared)},
    {"allowed_tools", &HarnessSettings::allowed_tools, false},
    {"denied_tools", &HarnessSettings::denied_tools, false},
    {"hooks", &HarnessSettings::hooks, false},
    {"settings", &HarnessSettings::settings, false},
    {"env", &HarnessSettings::env, false},
}};

// The accepted keys of each table, in table order, as messages list them.
inline constexpr std::array<std::string_view, 16> k_harness_config_key_names = {
    "model",
    "reasoning",
    "bin",
    "args",
    "plugins",
    "apps",
    "shared_model_catalog",
    "model_catalog_refresh_seconds",
    "analytics",
    "app_server",
    "allowed_tools",
    "denied_tools",
    "hooks",
    "settings",
    "env",
    "variant"};
inline constexpr std::array<std::string_view, 18> k_variant_config_key_names = {
    "model",
    "reasoning",
    "bin",
    "args",
    "plugins",
    "apps",
    "shared_model_catalog",
    "model_catalog_refresh_seconds",
    "analytics",
    "app_server",
    "allowed_tools",
    "denied_tools",
    "hooks",
    "settings",
    "env",
    "env_file",
    "env_from",
    "unset_env"};
inline constexpr std::array<std::string_view, 5> k_hook_entry_key_names = {
    "command", "matcher", "timeout", "plugin_name", "harnesses"};

// Whether a field holds a value: an engaged optional, a non-empty map.
template <class T>
bool field_is_set(const std::optional<T>& value) {
  return value.has_value();
}
template <class K, class V>
bool field_is_set(const std::map<K, V>& value) {
  return !value.empty();
}

template <class Record>
bool key_is_set(const Record& record, const FieldRef<Record>& field) {
  return std::visit([&](auto member) { return field_is_set(record.*member); }, field);
}

// The entry of `k_file_config_keys` named `name`; nullptr for any other name.
const FileConfigKey* find_file_config_key(std::string_view name);

// True when no key of the record is set.
bool is_empty_config(const FileConfig& config);

// The built-in value of the key whose field is `member`, looked up in the
// key table at compile time: a key without one, or a type other than the
// field's, does not compile. Readers write
// `config.stream.value_or(config_default(&FileConfig::stream))`.
template <class T>
consteval T config_default(std::optional<T> FileConfig::*member) {
  for (const FileConfigKey& key : k_file_config_keys) {
    using Field = std::optional<T> FileConfig::*;
    if (std::holds_alternative<Field>(key.field) && std::get<Field>(key.field) == member) {
      return std::get<T>(key.fallback.value);
    }
  }
  throw "not a top-level configuration key";
}

template <class T>
consteval T config_default(std::optional<T> HarnessSettings::*member) {
  for (const HarnessSettingKey& key : k_harness_setting_keys) {
    using Field = std::optional<T> HarnessSettings::*;
    if (std::holds_alternative<Field>(key.field) && std::get<Field>(key.field) == member) {
      return std::get<T>(key.fallback.value);
    }
  }
  throw "not a harness setting";
}

}  // namespace tallyforge::domain
