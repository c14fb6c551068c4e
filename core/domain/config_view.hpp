// The configuration view: the document behind `tallyforge config`, every
// setting of the layered configuration with its effective value and the
// layer that supplied it.
//
// build_config_view folds the ordered layers (lowest precedence first) into
// a ConfigView; the JSON writer prints it in the document's fixed key order,
// and config_view_to_value gives the same document as a generic value (keys
// in ascending byte order), which the text view walks.
//
// The view shows each level as configured: a later layer wins and names its
// source, a harness field is never filled from the top level nor a variant
// field from its harness table (the six Codex-only settings of a variant are
// the one exception: unset in every variant table, they show the harness
// view's value and source). Only a fixed set of settings show a built-in
// default, with the source "default". The Codex-only settings exist only in
// the "codex" harness block and its variants; other blocks leave their keys
// out.
//
// Leaves out: discovering and reading the layers (core/io/
// config_discovery.hpp) and the text view (config_view_text.hpp).
//
// Nothing fails but the JSON writer on a value it cannot write. Pure;
// thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/config.hpp"
#include "core/domain/report_format.hpp"
#include "core/domain/setting_enums.hpp"
#include "core/support/json_write.hpp"
#include "core/support/toml.hpp"

namespace tallyforge::domain {

// One setting with its origin: both absent when nothing sets it and it has
// no built-in default; otherwise the value and the name of the layer that
// set it (a file's path as text, "environment") or "default".
template <class T>
struct Sourced {
  std::optional<T> value{};
  std::optional<std::string> source{};
};

inline constexpr std::string_view k_default_source = "default";

// A map of text settings (`env`, `env_from`, `history_labels`), keyed in
// ascending byte order, each entry with the layer that set it last.
using SourcedMap = std::map<std::string, Sourced<std::string>>;

// The six settings that only the Codex blocks carry.
struct CodexSettingsView {
  Sourced<bool> plugins{};
  Sourced<bool> apps{};
  Sourced<bool> shared_model_catalog{};
  Sourced<std::uint64_t> model_catalog_refresh_seconds{};
  Sourced<bool> analytics{};
  Sourced<AppServerMode> app_server{};
};

// The settings a harness block and a variant block share.
struct HarnessSettingsView {
  Sourced<std::string> model{};
  Sourced<std::string> reasoning{};
  Sourced<std::string> bin{};
  Sourced<TextList> args{};
  // Present exactly in the "codex" block and its variants.
  std::optional<CodexSettingsView> codex{};
  Sourced<TextList> allowed_tools{};
  Sourced<TextList> denied_tools{};
  Sourced<support::TomlValue> hooks{};
  Sourced<support::TomlValue> settings{};
  SourcedMap env{};
};

struct VariantView : HarnessSettingsView {
  Sourced<std::string> env_file{};
  SourcedMap env_from{};
  Sourced<TextList> unset_env{};
};

struct HarnessView : HarnessSettingsView {
  std::map<std::string, VariantView> variant{};
};

struct ConfigView {
  // Every layer's name, lowest precedence first.
  std::vector<std::string> config_files{};
  Sourced<bool> all{};
  Sourced<TextList> harnesses{};
  Sourced<TextList> exclude{};
  Sourced<std::string> model{};
  Sourced<TextList> models{};
  Sourced<std::string> system{};
  Sourced<std::string> reasoning{};
  Sourced<bool> bypass{};
  Sourced<PermissionMode> mode{};
  Sourced<std::uint64_t> timeout{};
  Sourced<OutputFormat> output_format{};
  Sourced<bool> stream{};
  Sourced<std::string> schema_file{};
  Sourced<std::uint32_t> schema_max_retries{};
  Sourced<std::uint32_t> server_overloaded_max_retries{};
  Sourced<std::uint64_t> max_parallel{};
  Sourced<RunMode> run_mode{};
  Sourced<bool> require_available{};
  Sourced<bool> history{};
  Sourced<std::string> history_dir{};
  Sourced<std::string> history_pointer_file{};
  SourcedMap history_labels{};
  Sourced<TextList> allowed_tools{};
  Sourced<TextList> denied_tools{};
  Sourced<std::vector<HookEntry>> hooks{};
  SourcedMap env{};
  // One block per harness id that any layer configures, in ascending byte
  // order; registry ids nobody configures are not added.
  std::map<std::string, HarnessView> harness{};
};

ConfigView build_config_view(std::span<const ConfigLayer> layers);

// The document, keys in its fixed order.
void write_config_view(support::JsonWriter& writer, const ConfigView& view);

// The same document as a generic value: every object's keys in ascending
// byte order. Null only if the document could not be written.
nlohmann::json config_view_to_value(const ConfigView& view);

}  // namespace tallyforge::domain
