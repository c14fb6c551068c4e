// The `sync` document: per selected harness, what happened (or, under
// --check, would happen) to its settings or rules file and to the hook files
// of its `[[hooks]]` entries, which configured lists and rules it cannot
// take, and which list entries --exact added or removed.
//
// Offers the report records, the JSON writer (keys in the document's fixed
// order; optional lists written only when non-empty), the text view (paths
// and rules through terminal_safe), the printer's forms and the check
// verdict that `sync --check` exits on.
//
// Leaves out computing any of it (core/io/sync/sync_engine.hpp). Pure;
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/hooks/hook_file_result.hpp"
#include "core/domain/report/report_format.hpp"
#include "core/support/json/json_write.hpp"

namespace tallyforge::domain {

// The unified list a rule came from.
enum class RuleList : std::uint8_t { allowed_tools, denied_tools };

std::string_view sync_status_name(SyncStatus status) noexcept;
std::string_view rule_list_name(RuleList list) noexcept;

// SyncStatus and HookFileResult (one file written by hook installation) are
// the hook layer's.
// A rule the Codex rules file cannot express, and why.
struct UnmappedRule {
  RuleList list = RuleList::allowed_tools;
  std::string rule{};
  std::string reason{};

  friend bool operator==(const UnmappedRule&, const UnmappedRule&) = default;
};

// An entry --exact adds to or removes from a file. A rules-file line that
// carries neither decision has no list.
struct RuleChange {
  std::optional<RuleList> list{};
  std::string rule{};

  friend bool operator==(const RuleChange&, const RuleChange&) = default;
};

struct SyncResult {
  // The harness id, never the variant selector.
  std::string harness{};
  // Absent exactly when `status` is skipped.
  std::optional<std::string> file{};
  SyncStatus status = SyncStatus::skipped;
  std::vector<HookFileResult> hooks{};
  std::vector<std::string> unmapped{};
  std::vector<UnmappedRule> unmapped_rules{};
  std::vector<RuleChange> added_rules{};
  std::vector<RuleChange> removed_rules{};
};

struct SyncReport {
  std::vector<std::string> config_files{};
  bool check = false;
  bool exact = false;
  std::vector<SyncResult> results{};
};

// Whether some file is (or would be) created or updated: a settings or
// rules file with that status, or a hook file whose status is not
// unchanged. Skipped results count as in sync.
bool has_pending_changes(const SyncReport& report) noexcept;

void write_sync_report(support::JsonWriter& writer, const SyncReport& report);
std::string render_sync_text(const SyncReport& report);

// The printer's view of the report; `report` must outlive the result.
ReportForms sync_report_forms(const SyncReport& report);

}  // namespace tallyforge::domain
