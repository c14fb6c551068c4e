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
// reference to its field. Decoding, the environment layer, the merge, the
// per-key origins and the configuration view all walk these tables instead
// of naming the fields one by one, so a key added here reaches all of them.
// The order of a table is also the order in which an unknown-key message
// lists the accepted keys.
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

#include "core/domain/history/history_labels.hpp"
#include "core/domain/config/setting_enums.hpp"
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
using FieldRef =
    std::variant<std::optional<bool> Record::*, std::optional<std::string> Record::*,
                 std::optional<TextList> Record::*, std::optional<std::uint64_t> Record::*,
                 std::optional<std::uint32_t> Record::*, std::optional<PermissionMode> Record::*,
                 std::optional<OutputFormat> Record::*, std::optional<RunMode> Record::*,
                 std::optional<AppServerMode> Record::*, std::optional<support::TomlValue> Record::*,
                 std::optional<HistoryLabels> Record::*,
                 std::optional<std::vector<HookEntry>> Record::*, EnvTable Record::*,
                 std::map<std::string, HarnessConfig> Record::*>;

struct FileConfigKey {
  std::string_view name;
  FieldRef<FileConfig> field;
  // TALLYFORGE_<KEY>, or empty for the six keys without a variable.
  std::string_view env_variable;
};

struct HarnessSettingKey {
  std::string_view name;
  FieldRef<HarnessSettings> field;
  bool codex_only;
};

// The 28 top-level keys in declaration order.
inline constexpr std::array<FileConfigKey, 28> k_file_config_keys = {{
    {"extends", &FileConfig::extends, ""},
    {"all", &FileConfig::all, "TALLYFORGE_ALL"},
    {"harnesses", &FileConfig::harnesses, "TALLYFORGE_HARNESSES"},
    {"exclude", &FileConfig::exclude, "TALLYFORGE_EXCLUDE"},
    {"model", &FileConfig::model, "TALLYFORGE_MODEL"},
    {"models", &FileConfig::models, "TALLYFORGE_MODELS"},
    {"system", &FileConfig::system, "TALLYFORGE_SYSTEM"},
    {"reasoning", &FileConfig::reasoning, "TALLYFORGE_REASONING"},
    {"bypass", &FileConfig::bypass, "TALLYFORGE_BYPASS"},
    {"mode", &FileConfig::mode, "TALLYFORGE_MODE"},
    {"timeout", &FileConfig::timeout, "TALLYFORGE_TIMEOUT"},
    {"output_format", &FileConfig::output_format, "TALLYFORGE_OUTPUT_FORMAT"},
    {"stream", &FileConfig::stream, "TALLYFORGE_STREAM"},
    {"schema_file", &FileConfig::schema_file, "TALLYFORGE_SCHEMA_FILE"},
    {"schema_max_retries", &FileConfig::schema_max_retries, "TALLYFORGE_SCHEMA_MAX_RETRIES"},
    {"server_overloaded_max_retries", &FileConfig::server_overloaded_max_retries,
     "TALLYFORGE_SERVER_OVERLOADED_MAX_RETRIES"},
    {"max_parallel", &FileConfig::max_parallel, "TALLYFORGE_MAX_PARALLEL"},
    {"run_mode", &FileConfig::run_mode, "TALLYFORGE_RUN_MODE"},
    {"require_available", &FileConfig::require_available, "TALLYFORGE_REQUIRE_AVAILABLE"},
    {"history", &FileConfig::history, "TALLYFORGE_HISTORY"},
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
    {"plugins", &HarnessSettings::plugins, true},
    {"apps", &HarnessSettings::apps, true},
    {"shared_model_catalog", &HarnessSettings::shared_model_catalog, true},
    {"model_catalog_refresh_seconds", &HarnessSettings::model_catalog_refresh_seconds, true},
    {"analytics", &HarnessSettings::analytics, true},
    {"app_server", &HarnessSettings::app_server, true},
    {"allowed_tools", &HarnessSettings::allowed_tools, false},
    {"denied_tools", &HarnessSettings::denied_tools, false},
    {"hooks", &HarnessSettings::hooks, false},
    {"settings", &HarnessSettings::settings, false},
    {"env", &HarnessSettings::env, false},
}};

// The accepted keys of each table, in table order, as messages list them.
inline constexpr std::array<std::string_view, 16> k_harness_config_key_names = {
    "model",         "reasoning",    "bin",   "args",     "plugins",
    "apps",          "shared_model_catalog",  "model_catalog_refresh_seconds",
    "analytics",     "app_server",   "allowed_tools",     "denied_tools",
    "hooks",         "settings",     "env",   "variant"};
inline constexpr std::array<std::string_view, 18> k_variant_config_key_names = {
    "model",         "reasoning",    "bin",   "args",     "plugins",
    "apps",          "shared_model_catalog",  "model_catalog_refresh_seconds",
    "analytics",     "app_server",   "allowed_tools",     "denied_tools",
    "hooks",         "settings",     "env",   "env_file", "env_from",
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

}  // namespace tallyforge::domain
