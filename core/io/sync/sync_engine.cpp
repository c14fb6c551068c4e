// sync_all validates the whole selection before it touches a file: every
// variant selector must be declared, every base id must exist, every
// selection must render, and two selections of one harness (which share its
// files) must render the same. Only then does it work through the harnesses
// one after another, each settings or rules file finished before that
// harness's hooks are installed, so a failure part-way leaves earlier
// harnesses complete and later ones untouched.
#include "core/io/sync/sync_engine.hpp"

#include "core/domain/config/config_lookup.hpp"
#include "core/domain/harness/selection.hpp"
#include "core/domain/mock/mock_hook_text.hpp"
#include "core/domain/report/terminal_safe.hpp"
#include "core/domain/sync/codex_rules.hpp"
#include "core/domain/sync/settings_render.hpp"
#include "core/io/config/config_discovery.hpp"
#include "core/io/harness/codex_home.hpp"
#include "core/io/harness/identity.hpp"
#include "core/io/hooks/hook_install.hpp"
#include "core/io/mock/codex_trust.hpp"
#include "core/io/printer.hpp"
#include "core/support/assert.hpp"
#include "core/support/try.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;
using domain::SyncStatus;

// Codex skips its hooks, the user-wide ones and a trusted project's alike,
// unless its hook-trust check is bypassed on its command line. Copilot fires
// user-wide hooks but skips a project's in a folder it does not trust, and
// tallyforge's launch (--allow-all-tools --allow-all-paths --no-ask-user)
// does not make it trust one.
constexpr std::string_view k_codex_hook_trust_advice =
    "harness `codex` runs the hooks sync installed only when its hook-trust check is bypassed: "
    "give it `--dangerously-bypass-hook-trust` (`args = [\"--dangerously-bypass-hook-trust\"]` "
    "under `[harness.codex]`, or after `--` on `tallyforge run`), which lifts the check for "
    "every Codex hook of the run";
constexpr std::string_view k_copilot_hook_trust_advice =
    "harness `copilot` runs the hooks sync installed only with folder trust, which "
    "tallyforge's launch does not grant: set `COPILOT_ALLOW_ALL=true` in its environment "
    "(`env = { COPILOT_ALLOW_ALL = \"true\" }` under `[harness.copilot]`, or `--env "
    "COPILOT_ALLOW_ALL=true` on `tallyforge run`)";

// Codex reads a project's rules only in a project its configuration
// trusts; anywhere else it runs the commands they forbid, and says nothing.
std::string codex_rules_trust_advice(std::string_view rules_file, std::string_view config_file,
                                     std::string_view project) {
  // The key carries its own quotes: a project at /srv/app gives `[projects."/srv/app"]`. When
  // toml_basic_string has no result, the raw path between plain quotes stands in, so the advice is
  // still printed.
  const std::string key =
      domain::mock::toml_basic_string(project).value_or("\"" + std::string(project) + "\"");
  return "harness `codex` applies the rules sync wrote to `" + std::string(rules_file) +
         "` only in a project it trusts, and `" + std::string(config_file) +
         "` does not trust this one, so Codex runs the commands they forbid: trust the project "
         "there with `[projects." +
         key + "] trust_level = \"trusted\"`";
}

// An explicit cwd wins over the process's directory. The error_code overload keeps a failing
// current_path from throwing, and "." then leaves later paths relative to wherever the process
// stands.
fs::path project_directory(const SyncOptions& options) {
  if (options.cwd) return *options.cwd;
  std::error_code error;
  fs::path current = fs::current_path(error);
  if (error) return ".";
  return current;
}

// "codex:fast" gives "codex". Without a colon, find returns npos and substr keeps the whole
// selector. The result is a view into the selector's storage and must not outlive it.
std::string_view base_id_of(std::string_view selector) {
  return selector.substr(0, selector.find(':'));
}

// Turns a rendering failure into HarnessConfigUnparsable labelled with the base table, so an error
// in "codex:fast" is reported under [harness.codex].
domain::Result<domain::RenderedSettings> render(const domain::FileConfig& config,
                                                const domain::HarnessSpec& spec,
                                                std::string_view selector) {
  auto rendered = domain::render_harness_settings(config, spec, selector);
  if (!rendered) {
    return std::unexpected(domain::CoreError::harness_config_unparsable(
        "[harness." + std::string(spec.id) + "]", rendered.error()));
  }
  return std::move(*rendered);
}

bool same_rendering(const domain::RenderedSettings& a, const domain::RenderedSettings& b) {
  if (a.unmapped != b.unmapped) return false;
  if (a.settings.has_value() != b.settings.has_value()) return false;
  // Both sides have settings or both lack them by this point, so testing `a` alone protects both
  // dereferences.
  return !a.settings || domain::json_deep_equal(*a.settings, *b.settings);
}

// Steps that need no file: declared variants, known ids, renderable
// settings, and agreement between selections of one harness.
domain::Result<void> check_selection(const domain::FileConfig& config,
                                     std::span<const std::string> selectors) {
  // Every variant is looked up before anything is rendered, so an undeclared one is reported ahead
  // of an unknown harness or a rendering error, wherever it stands in the list.
  for (const std::string& selector : selectors) {
    const std::size_t colon = selector.find(':');
    if (colon == std::string::npos) continue;
    if (domain::lookup_variant_config(config, selector) == nullptr) {
      // For "codex:fast" the colon is at 5, which splits the selector into "codex" and "fast".
      return std::unexpected(domain::CoreError::unknown_variant(selector, selector.substr(0, colon),
                                                                selector.substr(colon + 1)));
    }
  }
  // Each selection is compared with the later ones only, so a pair is checked once: three
  // selectors of one harness give (0,1), (0,2) and (1,2).
  for (std::size_t i = 0; i < selectors.size(); ++i) {
    const std::string_view id = base_id_of(selectors[i]);
    const domain::HarnessSpec* spec = domain::find_harness(id);
    if (spec == nullptr) {
      return std::unexpected(domain::CoreError::unknown_harness(id, domain::harness_ids()));
    }
    // Rendered even when no other selection shares the id, because a selector that cannot render
    // has to stop the run here, before the first write.
    TRY_ASSIGN(const domain::RenderedSettings first, render(config, *spec, selectors[i]));
    for (std::size_t j = i + 1; j < selectors.size(); ++j) {
      if (base_id_of(selectors[j]) != id) continue;
      TRY_ASSIGN(const domain::RenderedSettings second, render(config, *spec, selectors[j]));
      // The Codex rules are compared separately because they go to a file of their own: two
      // variants may agree on their settings and still want different rules.
      const bool agree = same_rendering(first, second) &&
                         domain::render_codex_rules(config, *spec, selectors[i]) ==
                             domain::render_codex_rules(config, *spec, selectors[j]);
      if (!agree) {
        return std::unexpected(
            domain::CoreError::conflicting_sync_settings(id, selectors[i], selectors[j]));
      }
    }
  }
  return {};
}

// Rules come from the configuration, which may hold any byte: a warning
// shows them through the same control-character filter as the text view,
// on one line.
void warn_unmapped(const domain::HarnessSpec& spec, const domain::RenderedSettings& rendered,
                   const std::optional<domain::CodexRules>& rules) {
  const std::string id(spec.id);
  for (const std::string& name : rendered.unmapped) {
    write_warning("`" + domain::single_line_text(name) + "` has no mapping for harness `" + id +
                  "` and was NOT applied to it");
  }
  if (!rules) return;
  for (const domain::UnmappedRule& rule : rules->unmapped) {
    write_warning("`" + std::string(domain::rule_list_name(rule.list)) + "` rule `" +
                  domain::single_line_text(rule.rule) + "` has no mapping for harness `" + id +
                  "` and was NOT applied to it: " + rule.reason);
  }
}

// What the user must do before a harness fires the hooks sync wrote for it
// (user-wide with `global`) in tallyforge's own launches; none when it fires
// them as they are.
std::optional<std::string_view> hook_trust_advice(std::string_view harness_id, bool global) {
  if (harness_id == "codex") return k_codex_hook_trust_advice;
  if (harness_id == "copilot" && !global) return k_copilot_hook_trust_advice;
  return std::nullopt;
}

// Replaces the whole rules file with the generated text; unlike the JSON settings, nothing already
// in it is merged or kept. Status and path are filled in under `check` too, and only the write is
// left out.
domain::Result<void> sync_codex_rules(const fs::path& project_dir, const domain::SyncSpec& sync,
                                      const domain::CodexRules& rules, bool check, bool exact,
                                      domain::SyncResult& result) {
  const fs::path path = project_dir / sync.sync_file;
  TRY_ASSIGN(const std::optional<std::string> old_text, read_optional_file(path));
  // With no rule configured no file is created, and result.file stays empty. An existing file goes
  // on to the comparison even then, so it is brought in line after the last rule leaves the
  // configuration.
  if (!old_text && !rules.any_rules) return {};
  if (!old_text) {
    result.status = SyncStatus::created;
  } else {
    // The comparison is byte for byte: one changed blank or comment in the file already makes it
    // `updated`.
    result.status = *old_text == rules.text ? SyncStatus::unchanged : SyncStatus::updated;
  }
  result.file = path_text(path);
  if (result.status != SyncStatus::unchanged && !check) {
    TRY(write_file_atomically(path, rules.text));
  }
  if (exact) {
    // A missing file is compared as empty text, so a first sync has no old rule lines to report as
    // removed.
    domain::RuleLineDiff diff = domain::diff_rule_lines(old_text.value_or(""), rules.text);
    result.added_rules = std::move(diff.added);
    result.removed_rules = std::move(diff.removed);
  }
  return {};
}

// Unlike merge_settings_file, this also runs for a harness without rendered settings, since its
// file may still hold list entries that the configuration no longer has. Parsing comes before any
// write, so a file that is not a JSON object ends the sync with its content intact.
domain::Result<void> sync_exact_settings(const fs::path& project_dir, const domain::SyncSpec& sync,
                                         const std::optional<nlohmann::json>& settings, bool check,
                                         domain::SyncResult& result) {
  const fs::path path = choose_sync_path(project_dir, sync);
  TRY_ASSIGN(const std::optional<std::string> text, read_optional_file(path));
  // An empty object stands in for a missing file, so apply_exact_lists has one kind of input
  // whether or not there is something to keep.
  support::JsonWithNumberTexts existing{.value = nlohmann::json::object(), .numbers = {}};
  if (text) {
    TRY_ASSIGN(existing, parse_settings_document(path, *text));
  }
  if (!settings && !text) return {};
  domain::ExactListOutcome outcome = domain::apply_exact_lists(existing.value, settings, sync);
  SyncStatus status = SyncStatus::created;
  if (text) {
    // Parsed values are compared, not text, so a file that differs from the pretty form in
    // whitespace alone counts as unchanged and is not reformatted.
    status = domain::json_deep_equal(outcome.merged, existing.value) ? SyncStatus::unchanged
                                                                     : SyncStatus::updated;
  }
  // With nothing configured and nothing to change, the result keeps no file, as if the harness had
  // no settings file at all.
  if (!settings && status == SyncStatus::unchanged) return {};
  result.status = status;
  result.file = path_text(path);
  if (status != SyncStatus::unchanged && !check) {
    // The number spellings come from the parse of the old file and must go along with the merged
    // value, or the numbers the user wrote could be respelled.
    TRY(write_pretty_json_file(path, outcome.merged, existing.numbers));
  }
  result.added_rules = std::move(outcome.added);
  result.removed_rules = std::move(outcome.removed);
  return {};
}

// Installs the entries in configuration order and collects the files each one touched. The first
// failing entry ends the loop: hooks written before it stay on disk, but the caller returns the
// error in place of the result that lists them.
domain::Result<void> install_hooks(const domain::FileConfig& config,
                                   const domain::HarnessSpec& spec, const HookScope& scope,
                                   const HookInstaller& install_hook, domain::SyncResult& result) {
  if (!config.hooks) return {};
  for (const domain::HookEntry& entry : hook_entries_for(*config.hooks, spec.id)) {
    TRY_ASSIGN(std::vector<domain::HookFileResult> files, install_hook(scope, spec, entry));
    for (domain::HookFileResult& file : files) result.hooks.push_back(std::move(file));
  }
  return {};
}

// What stays the same from one harness to the next within a sync. Apart from `exact` the members
// are references, so the pass must not outlive the locals and parameters of sync_all that it is
// built from.
struct HarnessPass {
  const domain::FileConfig& config;
  const fs::path& project_dir;
  const UserConfigEnv& env;
  const SyncOptions& options;
  bool exact;
  const HookInstaller& install_hook;
};

// The config.toml of the Codex home the selection launches with: its
// identity environment over this process's (an identity that cannot be
// read leaves this process's).
std::optional<fs::path> codex_config_file(const HarnessPass& pass, std::string_view selector) {
  std::vector<domain::EnvVar> env;
  if (auto identity = resolve_identity(pass.config, selector, pass.project_dir.string())) {
    env = std::move(*identity);
  }
  std::vector<std::string> unset;
  // Unset variables come from the selector's variant only. They are passed on beside the identity
  // environment because a variable the launch removes must not decide which Codex home is looked
  // at.
  if (const domain::VariantConfig* variant = domain::lookup_variant_config(pass.config, selector);
      variant != nullptr && variant->unset_env) {
    unset = *variant->unset_env;
  }
  const std::optional<fs::path> home =
      launch_codex_home(env, unset, std::optional<std::string>(pass.project_dir.string()));
  if (!home) return std::nullopt;
  return *home / "config.toml";
}

// A configuration that cannot be read cannot be shown to trust the
// project, so it is warned about as one that does not.
void warn_untrusted_rules(const HarnessPass& pass, std::string_view selector,
                          const std::string& rules_file) {
  // The whole list is offered to the trust lookup, and its last name is the one the advice prints;
  // back() needs the list to hold at least one name.
  const std::vector<std::string> names = codex_trust_names(pass.project_dir.string());
  const std::optional<fs::path> config = codex_config_file(pass, selector);
  if (config) {
    const domain::Result<bool> trusted = codex_trusts_project(config->string(), names);
    // Only a definite yes silences the warning. No home, an unreadable configuration and a plain
    // no all fall through to it, and none of them fails the sync.
    if (trusted && *trusted) return;
  }
  write_warning(codex_rules_trust_advice(
      rules_file, config ? config->string() : "$CODEX_HOME/config.toml", names.back()));
}

// Produces one harness's result in a fixed order: render, warn, bring the settings or rules file
// up to date, install hooks. At most one of the file branches runs; a harness with no sync target,
// or with nothing to write, goes straight to its hooks.
domain::Result<domain::SyncResult> sync_harness(const HarnessPass& pass,
                                                const domain::HarnessSpec& spec,
                                                std::string_view selector) {
  domain::SyncResult result;
  result.harness = std::string(spec.id);
  TRY_ASSIGN(const domain::RenderedSettings rendered, render(pass.config, spec, selector));
  const std::optional<domain::CodexRules> rules =
      domain::render_codex_rules(pass.config, spec, selector);
  // Warnings go out before any file is touched, so the user sees them even when a later step
  // fails.
  warn_unmapped(spec, rendered, rules);
  result.unmapped = rendered.unmapped;
  if (rules) result.unmapped_rules = rules->unmapped;

  if (pass.options.global) {
    // User-wide sync installs hooks only, so settings or rules that belong to a project are
    // refused instead of silently dropped. Codex rules that are present but hold no rule do not
    // count.
    if (rendered.settings || (rules && rules->any_rules)) {
      return std::unexpected(domain::CoreError::global_sync_with_project_settings(spec.id));
    }
  } else if (spec.sync && rules) {
    // Tested before `exact` because the rules file is generated whole either way; for rules,
    // `exact` only adds the list of changed lines to the result.
    TRY(sync_codex_rules(pass.project_dir, *spec.sync, *rules, pass.options.check, pass.exact,
                         result));
    // Only a file with a rule in it has anything for Codex to ignore.
    if (rules->text != domain::k_codex_rules_header) {
      // result.file is empty only when there was neither an old file nor any rule, so this
      // dereference relies on any_rules being true whenever the text goes beyond the header.
      warn_untrusted_rules(pass, selector, *result.file);
    }
  } else if (spec.sync && pass.exact) {
    TRY(sync_exact_settings(pass.project_dir, *spec.sync, rendered.settings, pass.options.check,
                            result));
  } else if (spec.sync && rendered.settings) {
    // The plain merge needs something to merge: without rendered settings the file is neither read
    // nor reported.
    TRY_ASSIGN(
        const SettingsFileOutcome outcome,
        merge_settings_file(pass.project_dir, *spec.sync, *rendered.settings, pass.options.check));
    result.file = path_text(outcome.path);
    result.status = outcome.status;
  }

  HookScope scope;
  // Leaving project_dir empty is what makes the scope user-wide; there is no separate flag for it.
  if (!pass.options.global) scope.project_dir = pass.project_dir;
  scope.env = pass.env;
  scope.check = pass.options.check;
  TRY(install_hooks(pass.config, spec, scope, pass.install_hook, result));
  // The advice depends on files the installer reported, not on configured entries, and is given
  // under --check as well.
  if (!result.hooks.empty()) {
    if (const auto advice = hook_trust_advice(spec.id, pass.options.global)) {
      write_warning(*advice);
    }
  }
  return result;
}

}  // namespace

std::vector<domain::HookEntry> hook_entries_for(const std::vector<domain::HookEntry>& hooks,
                                                std::string_view harness_id) {
  std::vector<domain::HookEntry> selected;
  for (const domain::HookEntry& entry : hooks) {
    // A missing list means every harness, whereas a list that is present but empty names none and
    // drops the entry.
    if (entry.harnesses) {
      bool named = false;
      for (const std::string& id : *entry.harnesses) named = named || id == harness_id;
      if (!named) continue;
    }
    domain::HookEntry filled = entry;
    filled.harnesses.reset();
    std::string command;
    std::string_view rest = entry.command;
    // With "codex", "a {harness} b {harness}" is found at 2: "a " and "codex" are appended, and
    // the search resumes at " b {harness}". The output is built apart from the input, so inserted
    // text is never scanned again.
    for (std::size_t at = rest.find("{harness}"); at != std::string_view::npos;
         at = rest.find("{harness}")) {
      command += rest.substr(0, at);
      command += harness_id;
      rest.remove_prefix(at + std::string_view("{harness}").size());
    }
    command += rest;
    filled.command = std::move(command);
    selected.push_back(std::move(filled));
  }
  return selected;
}

domain::Result<domain::SyncReport> sync_all(const SyncOptions& options, bool exact,
                                            const HookInstaller& install_hook) {
  // Checked up front because an empty std::function would otherwise throw only at the first hook,
  // after settings files had been written.
  TALLYFORGE_ASSERT(static_cast<bool>(install_hook), "sync needs a hook installer");
  const fs::path project_dir = project_directory(options);
  TRY_ASSIGN(const domain::LoadedConfig loaded,
             load_config(ConfigSources{options.config, options.no_config, project_dir},
                         process_environment()));
  const domain::FileConfig& config = loaded.config;

  std::vector<std::string> selectors = options.harness;
  // Selectors from the command line replace the configured list; they are not added to it. If both
  // are empty, every harness is selected.
  if (selectors.empty() && config.harnesses) selectors = *config.harnesses;
  selectors = domain::dedup_selectors(selectors);

  if (!selectors.empty()) TRY(check_selection(config, selectors));
  TRY_ASSIGN(const domain::HarnessSelection selection,
             domain::resolve_harness_selection(selectors.empty(), selectors, {}));

  const UserConfigEnv env = user_config_env();
  const HarnessPass pass{config, project_dir, env, options, exact, install_hook};
  domain::SyncReport report;
  report.config_files = loaded.config_files;
  report.check = options.check;
  report.exact = exact;
  for (std::size_t i = 0; i < selection.size(); ++i) {
    const domain::HarnessSpec& spec = *selection[i];
    // Selection and selectors are paired by position, so resolve_harness_selection must give one
    // entry per deduplicated selector in the same order. Without selectors the harness id serves
    // as its own selector.
    const std::string selector = selectors.empty() ? std::string(spec.id) : selectors[i];
    TRY_ASSIGN(domain::SyncResult result, sync_harness(pass, spec, selector));
    report.results.push_back(std::move(result));
  }
  return report;
}

domain::Result<std::vector<domain::HookFileResult>> install_hook_entry(
    const HookScope& scope, const domain::HarnessSpec& spec, const domain::HookEntry& entry) {
  HookInstallTarget target;
  if (scope.project_dir) target.project_dir = scope.project_dir->string();
  target.home = scope.env.home;
  target.xdg_config_home = scope.env.xdg_config_home;
  // The braces fill HookInstall by position, so the order here must follow the order of its
  // fields.
  const domain::HookInstall install{entry.command, entry.matcher, entry.timeout, entry.plugin_name};
  return install_hook(target, spec, install, scope.check);
}

}  // namespace tallyforge::io
