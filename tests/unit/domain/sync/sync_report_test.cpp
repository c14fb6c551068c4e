/*
 * Renders one sync report in two ways, as JSON and as text for people. Both tests start from the
 * same sample, which holds a harness without a file, one with a created file and rule changes, and
 * one whose file is unchanged. The check flag turns the text into a forecast and adds a closing
 * verdict, which has to agree with has_pending_changes.
 */
#include "core/domain/sync/sync_report.hpp"

#include <gtest/gtest.h>

namespace tallyforge::domain {
namespace {

// A failed rendering becomes a text that no report can equal, so it shows up as an ordinary
// mismatch.
std::string compact(const SyncReport& report) {
  auto text = render_report(sync_report_forms(report), EmitFormat::compact_json);
  return text ? *text : "<failed>";
}

SyncReport sample(bool check) {
  SyncReport report;
  report.config_files = {"tallyforge.toml"};
  report.check = check;
  // file and status are left at their defaults, which the JSON shows as null and "skipped".
  SyncResult goose;
  goose.harness = "goose";
  goose.unmapped = {"allowed_tools"};
  SyncResult codex;
  codex.harness = "codex";
  codex.file = "p/.codex/rules/tallyforge.rules";
  codex.status = SyncStatus::created;
  codex.hooks = {{"p/.codex/hooks.json", SyncStatus::unchanged}};
  codex.unmapped_rules = {{RuleList::denied_tools, "Read", "why"}};
  codex.added_rules = {{std::nullopt, "x()"}, {RuleList::allowed_tools, "y()"}};
  codex.removed_rules = {{RuleList::denied_tools, "z()"}};
  SyncResult claude;
  claude.harness = "claude-code";
  // Holds a tab and an escape byte. JSON escapes both, while the text view puts a space in place
  // of each, so neither reaches a terminal.
  claude.file = "a\tb\x1b.json";
  claude.status = SyncStatus::unchanged;
  // The order counts: the second test removes and changes entries by index.
  report.results = {goose, codex, claude};
  return report;
}

TEST(SyncReport, JsonKeepsTheDocumentOrderAndLeavesEmptyListsOut) {
  SyncReport report = sample(false);
  // hooks and unmapped are written even when empty; the three rule lists appear only when filled.
  // A change that belongs to no list leaves out the list key instead of writing null.
  EXPECT_EQ(
      compact(report),
      R"j({"schema_version":"0.12","config_files":["tallyforge.toml"],"check":false,"results":[)j"
      R"j({"harness":"goose","file":null,"status":"skipped","hooks":[],"unmapped":["allowed_tools"]},)j"
      R"j({"harness":"codex","file":"p/.codex/rules/tallyforge.rules","status":"created",)j"
      R"j("hooks":[{"file":"p/.codex/hooks.json","status":"unchanged"}],"unmapped":[],)j"
      R"j("unmapped_rules":[{"list":"denied_tools","rule":"Read","reason":"why"}],)j"
      R"j("added_rules":[{"rule":"x()"},{"list":"allowed_tools","rule":"y()"}],)j"
      R"j("removed_rules":[{"list":"denied_tools","rule":"z()"}]},)j"
      R"j({"harness":"claude-code","file":"a\tb\u001b.json","status":"unchanged","hooks":[],"unmapped":[]}]})j"
      "\n");
  report.exact = true;
  // The exact key appears only once the flag is set, between check and results.
  EXPECT_NE(compact(report).find(R"j("check":false,"exact":true,"results")j"), std::string::npos);
}

TEST(SyncReport, TextViewSaysWhatWouldHappenUnderCheck) {
  EXPECT_EQ(render_sync_text(sample(true)),
            "goose:\n"
            "  settings: nothing to sync for this harness\n"
            "  unmapped (no mapping for this harness): allowed_tools\n"
            "codex:\n"
            "  p/.codex/rules/tallyforge.rules: would be created\n"
            "  hook p/.codex/hooks.json: would be unchanged\n"
            "  unmapped rule (denied_tools) Read: why\n"
            "  would be added: x()\n"
            "  would be added (allowed_tools): y()\n"
            "  would be removed (denied_tools): z()\n"
            "claude-code:\n"
            "  a b .json: would be unchanged\n"
            "check: out of sync (run `tallyforge sync`)\n");
  EXPECT_TRUE(has_pending_changes(sample(true)));

  SyncReport in_sync = sample(true);
  // Takes out codex, the only entry with something created. A skipped and an unchanged result are
  // not pending.
  in_sync.results.erase(in_sync.results.begin() + 1);
  EXPECT_FALSE(has_pending_changes(in_sync));
  EXPECT_TRUE(render_sync_text(in_sync).ends_with("\ncheck: in sync\n"));
  // Index 1 is now claude-code. Its own file is unchanged, so the hook alone makes the report
  // pending.
  in_sync.results[1].hooks = {{"h.json", SyncStatus::created}};
  EXPECT_TRUE(has_pending_changes(in_sync));
  // Without the check flag there is no verdict line, even though changes are present.
  EXPECT_EQ(render_sync_text(sample(false)).find("check:"), std::string::npos);
}

}  // namespace
}  // namespace tallyforge::domain
