/*
 * Turns the text of one configuration file into a typed record. The text is parsed as TOML,
 * unknown keys are refused, and decode_keys then pairs each field with the member its key table
 * names; the type of that member picks the decode_field overload that reads it. Harness and
 * variant tables take the same path one level further down. The first error passes up through the
 * TRY macros, so no half-filled record is returned, and validation runs only on a record that
 * decoded whole.
 */
#include "core/domain/config/config_decode.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include "core/domain/config/config_checks.hpp"
#include "core/support/toml/toml_decode.hpp"
#include "core/support/try.hpp"

namespace tallyforge::domain {

namespace {

using support::TomlError;
using support::TomlField;
using support::TomlFieldTable;
template <class T>
using Decoded = std::expected<T, TomlError>;

// Bridges a reader's result and an optional member: an error is passed on and leaves the member as
// it was, so only a value that was read marks the key as set.
template <class T>
Decoded<void> store(Decoded<T> value, std::optional<T>& field) {
  if (!value) return std::unexpected(std::move(value).error());
  field = std::move(*value);
  return {};
}

// The position of the matching spelling becomes the enum value by a plain cast, so the names from
// enum_names must stand in the order of the enumerators, counted from 0. Reordering one without
// the other would decode a valid spelling to the wrong value.
template <class E>
Decoded<void> decode_choice(const TomlField& field, std::optional<E>& out) {
  TRY_ASSIGN(const std::size_t index, field.choice(enum_names(E{})));
  out = static_cast<E>(index);
  return {};
}

Decoded<void> decode_field(const TomlField& field, std::optional<bool>& out) {
  return store(field.boolean(), out);
}

Decoded<void> decode_field(const TomlField& field, std::optional<std::string>& out) {
  return store(field.string(), out);
}

Decoded<void> decode_field(const TomlField& field, std::optional<TextList>& out) {
  return store(field.string_array(), out);
}

Decoded<void> decode_field(const TomlField& field, std::optional<std::uint64_t>& out) {
  // Only a refresh interval could mean nothing at 0; it is the one 64-bit
  // count with a lower bound, and its key says so.
  const std::uint64_t min = field.key() == "model_catalog_refresh_seconds" ? 1 : 0;
  return store(field.unsigned_integer(min), out);
}

Decoded<void> decode_field(const TomlField& field, std::optional<std::uint32_t>& out) {
  // The upper bound is what makes the narrowing cast below lossless: 4294967295 is stored, while
  // 4294967296 ends in an error instead of wrapping to 0.
  TRY_ASSIGN(const std::uint64_t value,
             field.unsigned_integer(0, std::numeric_limits<std::uint32_t>::max()));
  out = static_cast<std::uint32_t>(value);
  return {};
}

Decoded<void> decode_field(const TomlField& field, std::optional<PermissionMode>& out) {
  return decode_choice(field, out);
}
Decoded<void> decode_field(const TomlField& field, std::optional<OutputFormat>& out) {
  return decode_choice(field, out);
}
Decoded<void> decode_field(const TomlField& field, std::optional<RunMode>& out) {
  return decode_choice(field, out);
}
Decoded<void> decode_field(const TomlField& field, std::optional<AppServerMode>& out) {
  return decode_choice(field, out);
}

// Keeps the value as parsed, whatever its TOML type; nothing is checked at this point.
Decoded<void> decode_field(const TomlField& field, std::optional<support::TomlValue>& out) {
  out = field.value();
  return {};
}

Decoded<void> decode_field(const TomlField& field, EnvTable& out) {
  TRY_ASSIGN(out, field.string_map());
  return {};
}

// Labels are checked in key order, and a failure points at its entry.
Decoded<void> decode_field(const TomlField& field, std::optional<HistoryLabels>& out) {
  TRY_ASSIGN(HistoryLabels labels, field.string_map());
  // The same field is read a second time as a table because the map holds only the texts, while an
  // error needs the entry it belongs to. Both readings have the same keys, so the lookup in the
  // loop finds its entry.
  TRY_ASSIGN(const TomlFieldTable table, field.table());
  for (const auto& [key, value] : labels) {
    if (auto problem = label_error(key, value))
      return std::unexpected(table.find(key)->error(*problem));
  }
  out = std::move(labels);
  return {};
}

Decoded<HookEntry> decode_hook_entry(const TomlField& field) {
  TRY_ASSIGN(const TomlFieldTable table, field.table("a hook table"));
  // Unknown keys are refused before `command` is required, so a misspelt `comand` is reported as
  // an unknown key and not as a missing command.
  TRY(table.check_keys(k_hook_entry_key_names));
  TRY_ASSIGN(const TomlField command, table.require("command"));
  HookEntry hook;
  TRY_ASSIGN(hook.command, command.string());
  TRY_ASSIGN(hook.matcher, table.optional_string("matcher"));
  TRY_ASSIGN(hook.timeout, table.optional_unsigned("timeout"));
  TRY_ASSIGN(hook.plugin_name, table.optional_string("plugin_name"));
  TRY_ASSIGN(hook.harnesses, table.optional_string_array("harnesses"));
  return hook;
}

Decoded<void> decode_field(const TomlField& field, std::optional<std::vector<HookEntry>>& out) {
  TRY_ASSIGN(const std::vector<TomlField> items, field.array("an array of tables"));
  // Entries are gathered aside and moved out at the end, so one bad entry leaves the member unset.
  // An empty array still sets it, to an empty list.
  std::vector<HookEntry> hooks;
  for (const TomlField& item : items) {
    TRY_ASSIGN(HookEntry hook, decode_hook_entry(item));
    hooks.push_back(std::move(hook));
  }
  out = std::move(hooks);
  return {};
}

// Declared ahead because decode_keys must see this overload, while its definition needs
// decode_harness_table, which itself calls decode_keys.
Decoded<void> decode_field(const TomlField& field, std::map<std::string, HarnessConfig>& out);

// Decodes the fields of `table` that belong to `keys` into `record`; the
// caller has checked that no other key is present, and handles the keys of
// its own that the table does not list.
template <class Record, class Key, std::size_t N>
Decoded<void> decode_keys(const TomlFieldTable& table, const std::array<Key, N>& keys,
                          Record& record) {
  // Walks the fields of the table and not the key list, so absent keys leave their members
  // untouched. A field that matches no key is passed over in silence, which is why check_keys has
  // to run first.
  for (const TomlField& field : table.fields()) {
    for (const Key& key : keys) {
      if (key.name != field.key()) continue;
      TRY(std::visit([&](auto member) { return decode_field(field, record.*member); }, key.field));
    }
  }
  return {};
}

Decoded<VariantConfig> decode_variant_table(const TomlField& field) {
  TRY_ASSIGN(const TomlFieldTable table, field.table("a variant table"));
  TRY(table.check_keys(k_variant_config_key_names));
  VariantConfig variant;
  // The record type is named explicitly because the key table points at members of
  // HarnessSettings; the variant is passed as that base, and its own three keys are read
  // separately below.
  TRY(decode_keys<HarnessSettings>(table, k_harness_setting_keys, variant));
  TRY_ASSIGN(variant.env_file, table.optional_string("env_file"));
  if (const auto env_from = table.find("env_from")) {
    TRY_ASSIGN(variant.env_from, env_from->string_map());
  }
  TRY_ASSIGN(variant.unset_env, table.optional_string_array("unset_env"));
  return variant;
}

Decoded<HarnessConfig> decode_harness_table(const TomlField& field) {
  TRY_ASSIGN(const TomlFieldTable table, field.table("a harness table"));
  TRY(table.check_keys(k_harness_config_key_names));
  HarnessConfig harness;
  TRY(decode_keys<HarnessSettings>(table, k_harness_setting_keys, harness));
  const auto variants = table.find("variant");
  if (!variants) return harness;
  TRY_ASSIGN(const TomlFieldTable variant_tables, variants->table("a table of variant tables"));
  for (const TomlField& entry : variant_tables.fields()) {
    // The name is checked before the body is decoded, so a bad name is reported ahead of any
    // problem inside its table, and the error points at the key.
    if (auto name = check_variant_name(entry.key()); !name) {
      return std::unexpected(entry.key_error(std::move(name).error()));
    }
    TRY_ASSIGN(VariantConfig variant, decode_variant_table(entry));
    harness.variant.emplace(entry.key(), std::move(variant));
  }
  return harness;
}

// Harness ids are taken as written here; validate_config compares them with the registry later.
Decoded<void> decode_field(const TomlField& field, std::map<std::string, HarnessConfig>& out) {
  TRY_ASSIGN(const TomlFieldTable table, field.table("a table of harness tables"));
  for (const TomlField& entry : table.fields()) {
    TRY_ASSIGN(HarnessConfig harness, decode_harness_table(entry));
    out.emplace(entry.key(), std::move(harness));
  }
  return {};
}

}  // namespace

// A NUL is refused because system calls take paths as C strings and would stop at it, opening a
// different file than the one written. A path of blanks alone passes.
std::expected<std::string, std::string> check_extends_path(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) {
    return std::unexpected("`extends` must be a non-empty path without NUL");
  }
  return std::string(text);
}

std::expected<FileConfig, TomlError> decode_file_config(std::string_view text) {
  TRY_ASSIGN(const support::TomlTable document, support::parse_toml(text));
  const TomlFieldTable top = TomlFieldTable::top_level(document, text);
  // check_keys wants bare names, so they are copied out of the key table; the array takes its size
  // from that table and follows it when a key is added.
  std::array<std::string_view, k_file_config_keys.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = k_file_config_keys[i].name;
  TRY(top.check_keys(names));

  FileConfig config;
  TRY(decode_keys<FileConfig>(top, k_file_config_keys, config));
  if (config.extends) {
    if (auto path = check_extends_path(*config.extends); !path) {
      // The lookup can be dereferenced because config.extends is set only when the key was present
      // at the top level.
      return std::unexpected(top.find("extends")->error(std::move(path).error()));
    }
  }
  return config;
}

std::expected<FileConfig, std::string> parse_and_validate_config(std::string_view text) {
  auto config = decode_file_config(text);
  if (!config) return std::unexpected(config.error().text());
  if (auto checked = validate_config(*config); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  return std::move(*config);
}

}  // namespace tallyforge::domain
