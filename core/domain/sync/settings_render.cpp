// The desired settings of a harness are built in a fixed order so that the
// configured lists always win: first the raw `settings` table, then the
// allowed and denied lists at the registry's key paths (replacing whatever
// the table put there, never joined with it), then the schema seed merged
// under the keys already present (a seed never makes an otherwise empty
// rendering write a file), and last the `hooks` table at the hooks path.
//
// Files are merged, never replaced: merge_json unites arrays and objects so
// that a key or list entry the user wrote survives every sync. Only --exact
// takes list entries away, and only at the allow and deny paths.
#include "core/domain/sync/settings_render.hpp"

#include <cmath>

#include "core/domain/config/config_lookup.hpp"
#include "core/support/assert.hpp"
#include "core/support/json/json_read.hpp"

namespace tallyforge::domain {
namespace {

using nlohmann::json;

bool is_integer(const json& value) {
  return value.is_number_integer();  // signed or unsigned
}

json strings_array(std::span<const std::string> rules) {
  json array = json::array();
  for (const std::string& rule : rules) array.push_back(rule);
  return array;
}

// The value at `path` inside `root`, every step an object that has the key.
const json* walk(const json& root, KeyPath path) {
  // The result points into `root` and lives only as long as it does. An empty path gives `root`
  // itself.
  const json* current = &root;
  for (std::string_view key : path) {
    if (!current->is_object()) return nullptr;
    const auto found = current->find(std::string(key));
    if (found == current->end()) return nullptr;
    current = &*found;
  }
  return current;
}

// Strings are reported bare, without JSON quotes; any other element is shown as its JSON text.
std::string rule_text(const json& element) {
  if (element.is_string()) return element.get<std::string>();
  return support::to_json_text(element);
}

bool contains_equal(const json& array, const json& element) {
  for (const json& item : array) {
    if (json_deep_equal(item, element)) return true;
  }
  return false;
}

// Differences are taken against `base`, not `outcome.merged`, because the merge has already united
// both lists. With `a`, `b` in the file and `b`, `c` wanted, the merge holds all three; this
// reports `c` added and `a` removed, then stores `b`, `c`.
void exact_list(const json& base, const std::optional<json>& desired, KeyPath path, RuleList list,
                ExactListOutcome& outcome) {
  json wanted = json::array();
  if (desired) {
    const json* found = walk(*desired, path);
    if (found && found->is_array()) wanted = *found;
  }
  json existing = json::array();
  const json* found = walk(base, path);
  if (!found) {
    // With no list in the file and none wanted, returning here avoids creating an empty list.
    if (wanted.empty()) return;
  } else if (found->is_array()) {
    existing = *found;
  }
  for (const json& element : wanted) {
    if (!contains_equal(existing, element)) outcome.added.push_back({list, rule_text(element)});
  }
  for (const json& element : existing) {
    if (!contains_equal(wanted, element)) outcome.removed.push_back({list, rule_text(element)});
  }
  // Set last, because `wanted` is moved away. A document that is not an object has no keys to set,
  // and indexing it by key would throw.
  if (outcome.merged.is_object()) set_key_path(outcome.merged, path, std::move(wanted));
}

// Meant for non-finite values only: whatever is not NaN is taken to be an infinity, told apart by
// its sign.
std::string float_text(double value) {
  if (std::isnan(value)) return "nan";
  return value > 0 ? "inf" : "-inf";
}

}  // namespace

bool json_deep_equal(const json& a, const json& b) {
  if (is_integer(a) && is_integer(b)) {
    // nlohmann reads a non-negative number from text as unsigned but keeps one built from a signed
    // integer as signed, so the same 5 can arrive in either form.
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    // One signed, one unsigned: equal only when the signed one is not
    // negative and the values match.
    const json& signed_value = a.is_number_unsigned() ? b : a;
    const json& unsigned_value = a.is_number_unsigned() ? a : b;
    const auto number = signed_value.get<std::int64_t>();
    // The sign is tested before the cast, since -1 would otherwise turn into 18446744073709551615
    // and equal that unsigned value.
    return number >= 0 && static_cast<std::uint64_t>(number) == unsigned_value.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_deep_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case json::value_t::object: {
      // Equal sizes plus every key of `a` found in `b` mean the same key set, so `b` needs no pass
      // of its own. Members are compared through this function, which keeps 1 and 1.0 apart at any
      // depth.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        const auto other = b.find(it.key());
        if (other == b.end() || !json_deep_equal(*it, *other)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

// Converts depth first and stops at the first value without a JSON form, so one bad float anywhere
// inside refuses the whole table.
std::expected<json, std::string> toml_to_json(const support::TomlValue& value) {
  switch (value.kind()) {
    case support::TomlKind::string:
      return json(value.as_string());
    case support::TomlKind::integer:
      return json(value.as_integer());
    case support::TomlKind::floating: {
      const double number = value.as_float();
      // nlohmann would write such a number as `null`, silently changing the setting, so it is
      // refused with its line instead.
      if (!std::isfinite(number)) {
        return std::unexpected("the float `" + float_text(number) + "` at line " +
                               std::to_string(value.position().line) + " has no JSON form");
      }
      return json(number);
    }
    case support::TomlKind::boolean:
      return json(value.as_boolean());
    case support::TomlKind::array: {
      json array = json::array();
      for (const support::TomlValue& item : value.as_array()) {
        auto converted = toml_to_json(item);
        if (!converted) return converted;
        array.push_back(std::move(*converted));
      }
      return array;
    }
    case support::TomlKind::table: {
      json object = json::object();
      for (const support::TomlEntry& entry : value.as_table()) {
        auto converted = toml_to_json(entry.value);
        if (!converted) return converted;
        object[entry.key] = std::move(*converted);
      }
      return object;
    }
    default:
      return json(value.as_date_time());
  }
}

std::expected<RenderedSettings, std::string> render_harness_settings(const FileConfig& config,
                                                                     const HarnessSpec& spec,
                                                                     std::string_view selector) {
  RenderedSettings rendered;
  const std::span<const std::string> allowed = lookup_allowed_tools(config, selector);
  const std::span<const std::string> denied = lookup_denied_tools(config, selector);
  // Without a sync entry there is no file to render, so the configured lists are merely reported
  // as unmapped. This is a success with no settings, not an error.
  if (!spec.sync) {
    if (!allowed.empty()) rendered.unmapped.emplace_back("allowed_tools");
    if (!denied.empty()) rendered.unmapped.emplace_back("denied_tools");
    return rendered;
  }
  const SyncSpec& sync = *spec.sync;
  // Returns before the lists are looked at, so they are not reported as unmapped here;
  // render_codex_rules handles the files with this suffix.
  if (sync.sync_file.ends_with(".rules")) return rendered;

  json settings = json::object();
  if (const support::TomlValue* table = lookup_settings(config, selector)) {
    auto converted = toml_to_json(*table);
    if (!converted) {
      return std::unexpected("settings table is not representable as JSON: " + converted.error());
    }
    if (!converted->is_object()) return std::unexpected(std::string("`settings` must be a table"));
    settings = std::move(*converted);
  }

  // An empty list leaves whatever the settings table put at this path, while a non-empty one
  // replaces it.
  if (!allowed.empty()) {
    if (sync.allow_path) {
      set_key_path(settings, *sync.allow_path, strings_array(allowed));
    } else {
      rendered.unmapped.emplace_back("allowed_tools");
    }
  }
  if (!denied.empty()) {
    if (sync.deny_path) {
      set_key_path(settings, *sync.deny_path, strings_array(denied));
    } else {
      rendered.unmapped.emplace_back("denied_tools");
    }
  }

  if (sync.seed) {
    auto seed = support::parse_json(*sync.seed);
    TALLYFORGE_ASSERT(seed.has_value(), "registry schema_seed is valid JSON (test-pinned)");
    if (seed->is_object()) {
      // The object's own map: nlohmann's iterators trip g++'s
      // null-dereference warning once inlined at -O2.
      for (const auto& [key, value] : seed->get_ref<const nlohmann::json::object_t&>()) {
        const auto present = settings.find(key);
        // The seed is the base and the configured value goes over it, so configured values win. A
        // seed of `{"a":{"x":1,"y":2}}` over `{"a":{"x":9}}` gives `{"a":{"x":9,"y":2}}`, and
        // without a configured `a` it adds nothing.
        if (present != settings.end()) *present = merge_json(value, *present);
      }
    }
  }

  if (const support::TomlValue* hooks = lookup_hooks(config, selector)) {
    TALLYFORGE_ASSERT(sync.hooks_path.has_value(), "hooks validated against hooks_path");
    auto converted = toml_to_json(*hooks);
    if (!converted) {
      return std::unexpected("hooks table is not representable as JSON: " + converted.error());
    }
    // Coming after the seed, the hooks table replaces what stood at its path and takes in no seed
    // entries.
    set_key_path(settings, *sync.hooks_path, std::move(*converted));
  }

  // An empty object is left out, so the caller sees that there is nothing to write.
  if (!settings.empty()) rendered.settings = std::move(settings);
  return rendered;
}

// Changes only the members along the path. Setting `a`, `b` to 1 in `{"a":3,"c":4}` replaces the 3
// and gives `{"a":{"b":1},"c":4}`. `object` must be an object or null, as nlohmann throws when
// other kinds are indexed by key.
void set_key_path(json& object, KeyPath path, json value) {
  TALLYFORGE_ASSERT(!path.empty(), "key paths are non-empty");
  json* current = &object;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    // Indexing inserts a null for a missing key, and the next line turns it into an object just
    // like any other non-object.
    json& member = (*current)[std::string(path[i])];
    if (!member.is_object()) member = json::object();
    current = &member;
  }
  (*current)[std::string(path.back())] = std::move(value);
}

// Where the two kinds differ, or neither is a container, `over` wins outright. The base keeps its
// array order and new elements follow it.
json merge_json(const json& base, const json& over) {
  if (base.is_array() && over.is_array()) {
    json result = base;
    for (const json& element : over) {
      // The check runs against the growing result, so repeats within `over` are dropped while
      // those already in `base` stay: `[1,1]` with `[2,2]` gives `[1,1,2]`.
      if (!contains_equal(result, element)) result.push_back(element);
    }
    return result;
  }
  if (base.is_object() && over.is_object()) {
    json result = base;
    for (auto it = over.begin(); it != over.end(); ++it) {
      const auto present = result.find(it.key());
      if (present != result.end()) {
        *present = merge_json(*present, *it);
      } else {
        result[it.key()] = *it;
      }
    }
    return result;
  }
  return over;
}

ExactListOutcome apply_exact_lists(const json& base, const std::optional<json>& desired,
                                   const SyncSpec& spec) {
  ExactListOutcome outcome;
  // Without desired settings the document starts as a plain copy, and each list then counts as
  // wanted empty, so the entries in the file's lists are all removed. Both calls below read the
  // untouched `base`; their order merely puts allowed changes before denied ones.
  outcome.merged = desired ? merge_json(base, *desired) : base;
  if (spec.allow_path) {
    exact_list(base, desired, *spec.allow_path, RuleList::allowed_tools, outcome);
  }
  if (spec.deny_path) {
    exact_list(base, desired, *spec.deny_path, RuleList::denied_tools, outcome);
  }
  return outcome;
}

}  // namespace tallyforge::domain
