// Where a hook goes is the registry's business (HookLayout, the user-wide
// path and its base); this file only resolves those templates against a
// project directory or the home and configuration directories, and does the
// file work. Two choices matter:
//
// - A file is read before anything is decided and written only when its
//   content changes, so a second installation reports unchanged and leaves
//   modification times alone, and check mode can answer without writing.
// - A JSON file is rewritten only when it parses and holds an object:
//   rewriting anything else would destroy content the user put there. An
//   empty file is invalid JSON, not a missing file.
#include "core/io/hooks/hook_install.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/domain/hooks/hook_plugin.hpp"
#include "core/domain/sync/settings_render.hpp"
#include "core/io/sync/settings_file.hpp"
#include "core/support/assert.hpp"
#include "core/support/fs.hpp"
#include "core/support/json/json_read.hpp"
#include "core/support/try.hpp"

namespace tallyforge::io {

namespace {

using domain::CoreError;
using domain::HarnessSpec;
using domain::HookFileResult;
using domain::HookInstall;
using domain::HookLayoutKind;
using domain::Result;
using domain::SyncStatus;
using domain::SystemError;

constexpr std::string_view k_name_placeholder = "{name}";
// The files of a plugin directory, relative to it.
constexpr std::string_view k_plugin_manifest = "plugin.json";
constexpr std::string_view k_plugin_hooks = "hooks/hooks.json";

std::string with_name(std::string_view path_template, std::string_view name) {
  std::string out(path_template);
  for (std::size_t at = out.find(k_name_placeholder); at != std::string::npos;
       at = out.find(k_name_placeholder, at + name.size())) {
    out.replace(at, k_name_placeholder.size(), name);
  }
  return out;
}

std::string join(std::string_view base, std::string_view relative) {
  return (std::filesystem::path(base) / std::filesystem::path(relative)).string();
}

// A user-wide base must be an absolute path: an empty or relative HOME
// would put "user-wide" hooks into whatever directory sync runs in.
Result<std::string> absolute_base(const HarnessSpec& spec, std::string_view variable,
                                  const std::string& value) {
  if (!value.starts_with('/')) {
    return std::unexpected(CoreError::global_hook_dir_not_absolute(spec.id, variable, value));
  }
  return value;
}

Result<std::string> global_base(const HookInstallTarget& target, const HarnessSpec& spec) {
  switch (spec.global_hook_base) {
    case domain::GlobalHookBase::home:
      if (!target.home) {
        return std::unexpected(CoreError::global_hook_dir_unresolved(spec.id, "HOME"));
      }
      return absolute_base(spec, "HOME", *target.home);
    case domain::GlobalHookBase::user_config:
      if (target.xdg_config_home) {
        return absolute_base(spec, "XDG_CONFIG_HOME", *target.xdg_config_home);
      }
      if (target.home) {
        TRY_ASSIGN(const std::string home, absolute_base(spec, "HOME", *target.home));
        return join(home, ".config");
      }
      return std::unexpected(
          CoreError::global_hook_dir_unresolved(spec.id, "XDG_CONFIG_HOME or HOME"));
    case domain::GlobalHookBase::none:
      break;
  }
  return std::unexpected(CoreError::no_global_hook_location(spec.id));
}

// Where the hook goes in a project, relative to it: the file, or the plugin
// directory. A settings file is chosen among its names by what exists.
std::string project_hook_location(const HarnessSpec& spec, std::string_view name) {
  const domain::HookLayout& layout = spec.hook_layout;
  switch (layout.kind) {
    case HookLayoutKind::same_file:
      break;
    case HookLayoutKind::hooks_file:
      return with_name(layout.path, name);
    case HookLayoutKind::plugin_dir:
      return join(layout.path, name);
    case HookLayoutKind::js_plugin:
      return join(layout.path, std::string(name) + ".js");
    case HookLayoutKind::none:
      break;
  }
  TALLYFORGE_FAIL("settings files and harnesses without hooks have no fixed hook location");
}

Result<std::string> hook_location(const HookInstallTarget& target, const HarnessSpec& spec,
                                  std::string_view name) {
  const domain::HookLayout& layout = spec.hook_layout;
  if (!target.project_dir) {
    TRY_ASSIGN(const std::string base, global_base(target, spec));
    return join(base, with_name(spec.global_hook_path, name));
  }
  const std::string& project = *target.project_dir;
  if (layout.kind == HookLayoutKind::same_file) {
    TALLYFORGE_ASSERT(spec.sync.has_value(), "SameFile hooks require a sync config file");
    return choose_sync_path(project, *spec.sync).string();
  }
  return join(project, project_hook_location(spec, name));
}

Result<HookFileResult> install_whole_file(const std::string& path, std::string_view text,
                                          bool check) {
  TRY_ASSIGN(const std::optional<std::string> existing, read_optional_file(path));
  const SyncStatus status = !existing           ? SyncStatus::created
                            : *existing == text ? SyncStatus::unchanged
                                                : SyncStatus::updated;
  if (!check && status != SyncStatus::unchanged) TRY(write_file_atomically(path, text));
  return HookFileResult{.file = path, .status = status};
}

}  // namespace

Result<HookFileResult> merge_json_file(const std::string& path, const nlohmann::json& fragment,
                                       std::optional<std::string_view> seed, bool check) {
  TRY_ASSIGN(const std::optional<std::string> text, read_optional_file(path));
  support::JsonWithNumberTexts existing{.value = nlohmann::json::object(), .numbers = {}};
  SyncStatus status = SyncStatus::created;
  if (text) {
    TRY_ASSIGN(existing, parse_settings_document(path, *text));
  } else if (seed) {
    auto parsed = support::parse_json(*seed);
    TALLYFORGE_ASSERT(parsed.has_value(), "registry hook seeds are valid JSON");
    existing.value = *std::move(parsed);
  }
  const nlohmann::json merged = domain::merge_json(existing.value, fragment);
  if (text) {
    status = domain::json_deep_equal(merged, existing.value) ? SyncStatus::unchanged
                                                             : SyncStatus::updated;
  }
  if (!check && status != SyncStatus::unchanged) {
    TRY(write_pretty_json_file(path, merged, existing.numbers));
  }
  return HookFileResult{.file = path, .status = status};
}

std::vector<std::string> project_hook_files(const HarnessSpec& spec, std::string_view name) {
  switch (spec.hook_layout.kind) {
    case HookLayoutKind::same_file: {
      TALLYFORGE_ASSERT(spec.sync.has_value(), "SameFile hooks require a sync config file");
      std::vector<std::string> files{std::string(spec.sync->sync_file)};
      files.insert(files.end(), spec.sync->alternate_files.begin(),
                   spec.sync->alternate_files.end());
      return files;
    }
    case HookLayoutKind::plugin_dir: {
      const std::string directory = project_hook_location(spec, name);
      return {join(directory, k_plugin_manifest), join(directory, k_plugin_hooks)};
    }
    case HookLayoutKind::hooks_file:
    case HookLayoutKind::js_plugin:
      return {project_hook_location(spec, name)};
    case HookLayoutKind::none:
      break;
  }
  return {};
}

std::vector<std::string> files_written_through(std::vector<std::string> paths) {
  const std::size_t named = paths.size();
  for (std::size_t i = 0; i < named; ++i) {
    // An unresolvable chain fails the installation itself; nothing to add.
    auto destination = support::link_destination(paths[i]);
    if (destination && *destination != paths[i]) paths.push_back(*std::move(destination));
  }
  return paths;
}

Result<std::vector<HookFileResult>> install_hook(const HookInstallTarget& target,
                                                 const HarnessSpec& spec, const HookInstall& entry,
                                                 bool check) {
  const domain::HookLayout& layout = spec.hook_layout;
  if (layout.kind == HookLayoutKind::none) {
    return std::unexpected(CoreError::no_hook_mapping(spec.id));
  }
  const std::string_view name = domain::hook_name(entry);
  TRY(domain::validate_hook_plugin_name(name));
  TRY_ASSIGN(const std::string location, hook_location(target, spec, name));

  const auto fragment = [&] {
    return domain::nest_at_key_path(layout.key_path, domain::hook_entry_json(entry, layout.shape));
  };
  std::vector<HookFileResult> results;
  switch (layout.kind) {
    case HookLayoutKind::same_file:
    case HookLayoutKind::hooks_file: {
      TRY_ASSIGN(HookFileResult result, merge_json_file(location, fragment(), layout.seed, check));
      results.push_back(std::move(result));
      break;
    }
    case HookLayoutKind::plugin_dir: {
      TRY_ASSIGN(HookFileResult manifest,
                 merge_json_file(join(location, k_plugin_manifest),
                                 domain::render_plugin_manifest(layout.template_text, name),
                                 std::nullopt, check));
      results.push_back(std::move(manifest));
      TRY_ASSIGN(HookFileResult hooks,
                 merge_json_file(join(location, k_plugin_hooks), fragment(), std::nullopt, check));
      results.push_back(std::move(hooks));
      break;
    }
    case HookLayoutKind::js_plugin: {
      TRY_ASSIGN(HookFileResult result,
                 install_whole_file(
                     location, domain::render_js_plugin(layout.template_text, name, entry.command),
                     check));
      results.push_back(std::move(result));
      break;
    }
    case HookLayoutKind::none:
      break;
  }
  return results;
}

}  // namespace tallyforge::io
