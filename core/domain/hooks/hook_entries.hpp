// Hook entries: the `[[hooks]]` entries that apply to one harness, and the
// JSON fragment one entry becomes in that harness's hook file.
//
// A pre-tool hook is configured once and installed into every harness it
// targets; each harness wants it in its own shape (nested matcher groups,
// flat entries, a bare command under several event names, or a command for
// two shells). The shape, its event names and the key path come from the
// harness's registry row (HookLayout); this module only builds values.
//
// Leaves out: reading and writing hook files (io/hooks/hook_install.hpp) and
// the JavaScript plugin (hook_plugin.hpp). Nothing here fails; every
// function is pure and safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/config/config.hpp"
#include "core/domain/harness/harness_registry.hpp"

namespace tallyforge::domain {

// One hook as it is installed into one harness: the configured entry with
// "{harness}" filled in and its harness list dropped.
struct HookInstall {
  std::string command{};
  std::optional<std::string> matcher{};
  std::optional<std::uint64_t> timeout{};
  std::optional<std::string> plugin_name{};
};

// The hook name used for file names and plugin names when the entry has no
// plugin_name.
inline constexpr std::string_view k_default_hook_name = "tallyforge";

// The entry's plugin_name, else "tallyforge".
std::string_view hook_name(const HookInstall& entry);

// The entries that apply to `harness_id`, in configuration order: those
// without a harness list and those whose list holds the id exactly (an empty
// list applies to no harness).
std::vector<HookInstall> hooks_for_harness(std::span<const HookEntry> entries,
                                           std::string_view harness_id);

// The entry with every "{harness}" of its command replaced by `harness_id`.
HookInstall substitute_harness_placeholder(const HookEntry& entry, std::string_view harness_id);

// An object mapping each event name of `shape` to a one-element array that
// holds the entry in that shape; every event gets its own copy.
nlohmann::json hook_entry_json(const HookInstall& entry, const HookEntryShape& shape);

// An object mapping every event name to its own copy of `value`.
nlohmann::json hooks_by_event(std::span<const std::string_view> events,
                              const nlohmann::json& value);

// `value` wrapped in one object per key, the first key outermost; an empty
// key path gives `value` itself.
nlohmann::json nest_at_key_path(KeyPath key_path, nlohmann::json value);

}  // namespace tallyforge::domain
