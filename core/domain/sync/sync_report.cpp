/*
 * Turns a finished SyncReport into a JSON document or a plain text view, and decides whether the
 * report still has work pending. Both outputs walk the results in stored order and take their
 * status and list words from the same two name functions, so JSON and text use the same
 * vocabulary. The JSON side streams into the caller's writer, with nested helpers that each close
 * what they open, while the text side appends to a single string. In check mode the text ends with
 * the verdict of has_pending_changes.
 */
#include "core/domain/sync/sync_report.hpp"

#include "core/domain/report/terminal_safe.hpp"

namespace tallyforge::domain {
namespace {

// A change without a list leaves the "list" key out instead of writing a null or an invented name.
void write_rule_change(support::JsonWriter& writer, const RuleChange& change) {
  writer.begin_object();
  if (change.list) writer.member("list", rule_list_name(*change.list));
  writer.member("rule", change.rule);
  writer.end_object();
}

// An empty span writes neither key nor array, so a consumer has to treat the missing key as "no
// changes".
void write_changes(support::JsonWriter& writer, std::string_view key,
                   std::span<const RuleChange> changes) {
  if (changes.empty()) return;
  writer.key(key).begin_array();
  for (const RuleChange& change : changes) write_rule_change(writer, change);
  writer.end_array();
}

// The order of the calls is the key order of the document. "hooks" and "unmapped" are written even
// when empty; the three rule arrays appear only when they have entries.
void write_result(support::JsonWriter& writer, const SyncResult& result) {
  writer.begin_object();
  writer.member("harness", result.harness);
  writer.member("file", result.file);
  writer.member("status", sync_status_name(result.status));
  writer.key("hooks").begin_array();
  for (const HookFileResult& hook : result.hooks) {
    writer.begin_object();
    writer.member("file", hook.file);
    writer.member("status", sync_status_name(hook.status));
    writer.end_object();
  }
  writer.end_array();
  writer.key("unmapped").begin_array();
  for (const std::string& name : result.unmapped) writer.value(name);
  writer.end_array();
  if (!result.unmapped_rules.empty()) {
    writer.key("unmapped_rules").begin_array();
    for (const UnmappedRule& rule : result.unmapped_rules) {
      writer.begin_object();
      writer.member("list", rule_list_name(rule.list));
      writer.member("rule", rule.rule);
      writer.member("reason", rule.reason);
      writer.end_object();
    }
    writer.end_array();
  }
  write_changes(writer, "added_rules", result.added_rules);
  write_changes(writer, "removed_rules", result.removed_rules);
  writer.end_object();
}

// `prefix` brings its own trailing space, or is empty. With "would be " and "added", a denied rule
// X gives "  would be added (denied_tools): X"; without a list the parenthesis is dropped.
void render_changes(std::string& out, std::string_view prefix, std::string_view verb,
                    std::span<const RuleChange> changes) {
  for (const RuleChange& change : changes) {
    out += "  ";
    out += prefix;
    out += verb;
    if (change.list) {
      out += " (";
      out += rule_list_name(*change.list);
      out += ")";
    }
    out += ": " + terminal_safe(change.rule) + "\n";
  }
}

}  // namespace

std::string_view sync_status_name(SyncStatus status) noexcept {
  switch (status) {
    case SyncStatus::created:
      return "created";
    case SyncStatus::updated:
      return "updated";
    case SyncStatus::unchanged:
      return "unchanged";
    case SyncStatus::skipped:
      // Leaves the switch so that the final return serves both `skipped` and a value outside the
      // enumerators.
      break;
  }
  return "skipped";
}

std::string_view rule_list_name(RuleList list) noexcept {
  return list == RuleList::allowed_tools ? "allowed_tools" : "denied_tools";
}

bool has_pending_changes(const SyncReport& report) noexcept {
  for (const SyncResult& result : report.results) {
    if (result.status == SyncStatus::created || result.status == SyncStatus::updated) return true;
    // Hooks are examined even when the result itself is skipped, so a skipped harness with one
    // created hook file is still pending.
    for (const HookFileResult& hook : result.hooks) {
      if (hook.status != SyncStatus::unchanged) return true;
    }
  }
  return false;
}

void write_sync_report(support::JsonWriter& writer, const SyncReport& report) {
  writer.begin_object();
  writer.member("schema_version", k_report_schema_version);
  writer.key("config_files").begin_array();
  for (const std::string& name : report.config_files) writer.value(name);
  writer.end_array();
  writer.member("check", report.check);
  // Written only when true; a missing "exact" means false.
  if (report.exact) writer.member("exact", true);
  writer.key("results").begin_array();
  for (const SyncResult& result : report.results) write_result(writer, result);
  writer.end_array();
  writer.end_object();
}

std::string render_sync_text(const SyncReport& report) {
  const std::string_view would = report.check ? "would be " : "";
  std::string out;
  for (const SyncResult& result : report.results) {
    out += result.harness + ":\n";
    // The branch follows the presence of `file`, not the status, which relies on the rule that
    // only skipped results lack one.
    if (result.file) {
      out += "  " + terminal_safe(*result.file) + ": ";
      out += would;
      out += sync_status_name(result.status);
      out += "\n";
    } else {
      out += "  settings: nothing to sync for this harness\n";
    }
    for (const HookFileResult& hook : result.hooks) {
      out += "  hook " + terminal_safe(hook.file) + ": ";
      out += would;
      out += sync_status_name(hook.status);
      out += "\n";
    }
    if (!result.unmapped.empty()) {
      out += "  unmapped (no mapping for this harness): ";
      for (std::size_t i = 0; i < result.unmapped.size(); ++i) {
        if (i > 0) out += ", ";
        out += result.unmapped[i];
      }
      out += "\n";
    }
    for (const UnmappedRule& rule : result.unmapped_rules) {
      out += "  unmapped rule (";
      out += rule_list_name(rule.list);
      out += ") " + terminal_safe(rule.rule) + ": " + rule.reason + "\n";
    }
    render_changes(out, would, "added", result.added_rules);
    render_changes(out, would, "removed", result.removed_rules);
  }
  if (report.check) {
    // Unmapped entries play no part in this verdict: a report whose files are all unchanged reads
    // "in sync" even if it lists rules that could not be mapped.
    out += has_pending_changes(report) ? "check: out of sync (run `tallyforge sync`)\n"
                                       : "check: in sync\n";
  }
  return out;
}

ReportForms sync_report_forms(const SyncReport& report) {
  return report_forms(report, &write_sync_report, &render_sync_text);
}

}  // namespace tallyforge::domain
