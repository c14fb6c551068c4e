/*
 * Pins the contents of the harness registry and the functions that derive capabilities from its
 * records. Most tests turn each record into one compact string and compare it with a table row, so
 * a changed field shows up as a readable difference. Others walk the registry itself and check
 * rules that must hold for every record, such as a usable hook layout. Nothing is launched:
 * argument builders are called only to compare the command lines they return.
 */
#include "core/domain/harness/harness_registry.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "core/domain/harness/launch_plan.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::domain {
namespace {

using support::enum_name;

// An unknown id is reported with its name in the failure message; callers pass ids that the
// registry is expected to hold.
const HarnessSpec& harness(std::string_view id) {
  const HarnessSpec* spec = find_harness(id);
  EXPECT_NE(spec, nullptr) << id;
  return *spec;
}

TEST(HarnessRegistry, EightRecordsInRegistryOrder) {
  std::vector<std::string_view> ids;
  for (const HarnessSpec& spec : harness_registry()) ids.push_back(spec.id);
  EXPECT_EQ(ids, (std::vector<std::string_view>{"claude-code", "codex", "opencode", "goose", "qwen",
                                                "crush", "copilot", "cursor"}));
}

TEST(HarnessRegistry, FindHarnessMatchesWholeIdsExactly) {
  // Comparing addresses shows that the lookup returns the registry's own record, not a copy. Index
  // 1 is codex, as in the order checked above.
  EXPECT_EQ(find_harness("codex"), &harness_registry()[1]);
  // Case, surrounding space, a variant suffix and a mere prefix such as `claude` each prevent a
  // match. A caller holding a selector like `codex:work` has to split off the harness id first.
  for (std::string_view text : {"Codex", "codex:work", "claude", "", " codex", "cursor-agent"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(find_harness(text), nullptr);
  }
}

// Every mode table lists modes in PermissionMode order, once each; the
// rendering below is the registry's mode table row by row: "refuses" or
// "grants", "hangs", and any prefix or environment pair.
TEST(HarnessRegistry, ModeTables) {
  // Reading a row: opencode has no `auto` entry because its table does not list that mode, and its
  // `edit` entry carries an environment pair after the verdict. A mode missing here is handled by
  // the default rule tested further down.
  const std::vector<std::pair<std::string_view, std::string>> expected = {
      {"claude-code",
       "read-only refuses; plan refuses; default refuses; edit refuses; auto grants; bypass "
       "grants"},
      {"codex",
       "read-only refuses; plan refuses prefix; default refuses; auto grants; bypass grants"},
      {"opencode",
       "read-only refuses; plan refuses; default refuses; edit refuses "
       R"(OPENCODE_CONFIG_CONTENT={"permission":{"edit":"allow","bash":"deny"}}; bypass grants)"},
      {"goose",
       "default refuses GOOSE_MODE=approve; auto grants GOOSE_MODE=smart_approve; bypass grants "
       "GOOSE_MODE=auto"},
      {"qwen",
       "read-only refuses; plan refuses; default refuses; edit refuses; auto grants; bypass "
       "grants"},
      {"crush", "default grants; bypass grants"},
      {"copilot", "read-only refuses; plan refuses; default refuses; edit refuses; bypass grants"},
      {"cursor", "read-only refuses; plan refuses; default refuses hangs; bypass grants"},
  };
  for (const auto& [id, table] : expected) {
    SCOPED_TRACE(id);
    const HarnessSpec& spec = harness(id);
    std::ostringstream out;
    // Starting below zero lets an enumerator with value 0 come first. The strict comparison then
    // rejects both a wrong order and a repeated mode.
    int previous = -1;
    for (const ModeSpec& entry : spec.modes) {
      EXPECT_GT(static_cast<int>(entry.mode), previous) << "modes out of order or repeated";
      previous = static_cast<int>(entry.mode);
      // The lookup must land on this very entry, so a duplicate earlier in the table would fail
      // here too.
      EXPECT_EQ(find_mode(spec, entry.mode), &entry);
      // The separator is written only once something is in the stream, which avoids a leading `;
      // `.
      if (out.tellp() > 0) out << "; ";
      out << enum_name(entry.mode) << (entry.refuses_approvals ? " refuses" : " grants");
      if (entry.hangs) out << " hangs";
      // Only the presence of a prefix is shown here; the text of the codex one is checked in the
      // next test.
      if (entry.prompt_prefix) out << " prefix";
      for (const EnvPair& pair : entry.env) out << ' ' << pair.name << '=' << pair.value;
    }
    EXPECT_EQ(out.str(), table);
  }
}

TEST(HarnessRegistry, CodexPlanPrefixIs426Characters) {
  const ModeSpec* plan = find_mode(harness("codex"), PermissionMode::plan);
  ASSERT_NE(plan, nullptr);
  ASSERT_TRUE(plan->prompt_prefix);
  // The length is counted in code points, not bytes, so it would differ from size() if the text
  // held any non-ASCII character.
  EXPECT_EQ(support::count_code_points(*plan->prompt_prefix), 426u);
  EXPECT_TRUE(plan->prompt_prefix->starts_with("PLAN MODE: "));
  // The prefix ends by announcing the task, so it only makes sense with the user's prompt placed
  // after it.
  EXPECT_TRUE(plan->prompt_prefix->ends_with(" The task to plan:"));
}

TEST(HarnessRegistry, UnlistedModesRefuseApprovalsUnlessAutoOrBypass) {
  struct Row {
    std::string_view harness;
    PermissionMode mode;
    bool listed;
    bool refuses;
  };
  // A listed mode follows its own record, and an unlisted one follows the general rule. Crush
  // shows both: `plan` is unlisted and refuses, while `default` is listed and grants, although the
  // general rule would make it refuse. Codex `edit` refuses although the codex table has no such
  // entry.
  const std::vector<Row> rows = {
      {"codex", PermissionMode::edit, false, true},
      {"opencode", PermissionMode::auto_, false, false},
      {"crush", PermissionMode::plan, false, true},
      {"goose", PermissionMode::read_only, false, true},
      {"copilot", PermissionMode::auto_, false, false},
      {"crush", PermissionMode::default_, true, false},
      {"claude-code", PermissionMode::auto_, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.harness) + " " + std::string(enum_name(row.mode)));
    EXPECT_EQ(find_mode(harness(row.harness), row.mode) != nullptr, row.listed);
    EXPECT_EQ(refuses_approvals(harness(row.harness), row.mode), row.refuses);
  }
}

TEST(HarnessRegistry, HarnessEnvironmentPairs) {
  for (const HarnessSpec& spec : harness_registry()) {
    SCOPED_TRACE(spec.id);
    if (spec.id == "qwen") {
      // The assertion must stop the test before the indexing below if the list is empty.
      ASSERT_EQ(spec.env.size(), 1u);
      EXPECT_EQ(spec.env[0].name, "QWEN_CODE_SUPPRESS_YOLO_WARNING");
      EXPECT_EQ(spec.env[0].value, "1");
    } else {
      EXPECT_TRUE(spec.env.empty());
    }
  }
}

// One line per harness: output format; session formats; provider timing;
// events format; resume, fork, fork-reuses-cache, native schema, prompt
// stdin and system-inline flags; system file flag; control; mock rewrite;
// usage probe.
TEST(HarnessRegistry, FormatsAndCapabilities) {
  // In the claude-code row, `RF C N S -` means that resume, fork, cache reuse on fork, native
  // schema and prompt on stdin are supported, while an inline system prompt is not. A lone `-`
  // stands for an absent value or a false flag. An empty list of session formats prints nothing at
  // all, which is why goose reads `text; ; -`.
  const std::vector<std::pair<std::string_view, std::string>> expected = {
      {"claude-code",
       "json; json,stream-json; -; stream-json; RF C N S -; "
       "--append-system-prompt-file; claude-control-request; claude-nested; claude"},
      {"codex",
       "json; json,stream-json; codex/json; -; R- - - S I; -; codex-app-server; "
       "claude-nested; codex"},
      {"opencode",
       "json; json; opencode/json; -; RF - - S I; -; opencode-http; opencode-shim; "
       "no_first_party_plan"},
      {"goose", "text; ; -; -; R- - - S -; -; acp-cancel; -; no_first_party_plan"},
      {"qwen", "text; stream-json,json; -; stream-json; R- - - S I; -; -; -; no_quota_reader"},
      {"crush", "text; ; -; -; R- - - S I; -; crush-http; crush-flat; no_quota_reader"},
      {"copilot", "text; ; -; -; R- - - S I; -; acp-cancel; -; copilot"},
      {"cursor", "stream-json; stream-json; -; -; R- - - S I; -; -; cursor-permission; cursor"},
  };
  for (const auto& [id, row] : expected) {
    SCOPED_TRACE(id);
    const HarnessSpec& spec = harness(id);
    std::ostringstream out;
    out << enum_name(spec.output_format) << "; ";
    // Formats are joined in stored order, so order counts: qwen lists stream-json before json, the
    // reverse of claude-code.
    for (std::size_t i = 0; i < spec.session_formats.size(); ++i) {
      out << (i ? "," : "") << enum_name(spec.session_formats[i]);
    }
    out << "; ";
    // Dialect and format live in one optional record, so they are either both printed or replaced
    // by a single dash.
    if (spec.provider_timing) {
      out << enum_name(spec.provider_timing->dialect) << '/'
          << enum_name(spec.provider_timing->format);
    } else {
      out << '-';
    }
    out << "; " << (spec.events_format ? enum_name(*spec.events_format) : "-") << "; "
        << (spec.supports_resume ? "R" : "-") << (spec.supports_fork ? "F" : "-") << ' '
        << (spec.fork_reuses_cache ? "C" : "-") << ' ' << (spec.supports_native_schema ? "N" : "-")
        << ' ' << (spec.supports_prompt_stdin ? "S" : "-") << ' '
        << (spec.system_inline ? "I" : "-") << "; " << spec.system_file_flag.value_or("-") << "; "
        << (spec.control ? enum_name(*spec.control) : "-") << "; "
        << (spec.mock_rewrite ? enum_name(*spec.mock_rewrite) : "-") << "; "
        << enum_name(spec.usage_probe);
    EXPECT_EQ(out.str(), row);
  }
}

// The printable formats are those the builder tells apart: a format the
// harness cannot print gives the command line of its own output format.
TEST(HarnessRegistry, PrintableFormatsFollowTheCommandLines) {
  // Goose, crush and copilot print text only, and the comparison also fixes the order of the
  // formats.
  const std::vector<std::pair<std::string_view, std::string>> expected = {
      {"claude-code", "text,json,stream-json"},
      {"codex", "text,json,stream-json"},
      {"opencode", "text,json,stream-json"},
      {"goose", "text"},
      {"qwen", "text,json,stream-json"},
      {"crush", "text"},
      {"copilot", "text"},
      {"cursor", "text,json,stream-json"},
  };
  for (const auto& [id, formats] : expected) {
    SCOPED_TRACE(id);
    const HarnessSpec& spec = harness(id);
    std::string listed;
    for (OutputFormat format : spec.printable_formats) {
      listed += (listed.empty() ? "" : ",") + std::string(enum_name(format));
    }
    EXPECT_EQ(listed, formats);
    // A harness's own output format must be among its printable ones, because it is the fallback
    // used in the comparison below.
    EXPECT_TRUE(can_print(spec, spec.output_format));
    // Bin and prompt are the same for each call, so two results can differ only through the
    // requested format.
    auto argv_for = [&spec](OutputFormat format) {
      ArgvRequest request;
      request.bin = "bin";
      request.prompt = "p";
      request.output_format = format;
      return spec.build_argv(request).args;
    };
    for (OutputFormat format :
         {OutputFormat::text, OutputFormat::json, OutputFormat::stream_json}) {
      // Asking goose for json, for example, must give the same arguments as asking for text.
      // Printable formats are not compared here, so this loop alone would not notice two of them
      // sharing a command line.
      if (!can_print(spec, format)) {
        EXPECT_EQ(argv_for(format), argv_for(spec.output_format)) << enum_name(format);
      }
    }
  }
}

TEST(HarnessRegistry, DerivedCapabilities) {
  struct Row {
    std::string_view harness;
    bool session, reasoning, allowed, denied, hooks;
  };
  // The session column is true for exactly those harnesses whose session formats are non-empty in
  // the table above. Adding a session format to a record therefore means updating both tables.
  const std::vector<Row> rows = {
      {"claude-code", true, true, true, true, true}, {"codex", true, true, true, true, true},
      {"opencode", true, false, false, false, true}, {"goose", false, false, false, false, true},
      {"qwen", true, false, true, true, true},       {"crush", false, false, true, true, true},
      {"copilot", false, true, false, false, true},  {"cursor", true, true, true, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.harness);
    const HarnessSpec& spec = harness(row.harness);
    EXPECT_EQ(session_capable(spec), row.session);
    EXPECT_EQ(supports_reasoning(spec), row.reasoning);
    // Sync data is optional, so its presence is tested before it is read. A harness without it
    // counts as supporting neither allowed nor denied tools.
    EXPECT_EQ(spec.sync && supports_allowed_tools(*spec.sync), row.allowed);
    EXPECT_EQ(spec.sync && supports_denied_tools(*spec.sync), row.denied);
    EXPECT_EQ(supports_hooks(spec), row.hooks);
    // Claude-code is also the only row in the earlier table with a system file flag.
    EXPECT_EQ(supports_system_file(spec), row.harness == "claude-code");
    EXPECT_TRUE(supports_mock_deny(spec));
  }
}

TEST(HarnessRegistry, RulesFileNameNeedsTheWholeSuffix) {
  // The whole name may be the suffix itself, so `.rules` counts. `rules` lacks the dot and
  // `x.rule` lacks the final letter, so neither does.
  const SyncSpec rules{.sync_file = ".rules"};
  const SyncSpec short_name{.sync_file = "rules"};
  const SyncSpec other{.sync_file = "x.rule"};
  EXPECT_TRUE(supports_allowed_tools(rules));
  EXPECT_TRUE(supports_denied_tools(rules));
  EXPECT_FALSE(supports_allowed_tools(short_name));
  EXPECT_FALSE(supports_denied_tools(other));
}

// Every row can take hooks, a user-wide hook and a pre-tool gate; the hook
// and sync tables agree where they name the same file.
TEST(HarnessRegistry, HookLayoutsAreComplete) {
  for (const HarnessSpec& spec : harness_registry()) {
    SCOPED_TRACE(spec.id);
    // These checks do not stop the test, so one run can report several gaps in the same record.
    EXPECT_NE(spec.hook_layout.kind, HookLayoutKind::none);
    EXPECT_NE(spec.global_hook_base, GlobalHookBase::none);
    EXPECT_NE(spec.decision.kind, HookDecisionKind::none);
    EXPECT_FALSE(spec.global_hook_path.empty());
    EXPECT_FALSE(spec.hook_layout.path.empty());
    EXPECT_NE(spec.build_argv, nullptr);
    // What a layout must provide depends on its kind: the file-based kinds need a key path and
    // events, while a script plugin needs template text.
    switch (spec.hook_layout.kind) {
      case HookLayoutKind::same_file:
        // Sync data has to exist before its file name can be compared with the hook path.
        ASSERT_TRUE(spec.sync);
        EXPECT_EQ(spec.hook_layout.path, spec.sync->sync_file);
        // Sharing the sync file is an extra condition; the layout must still meet the key path and
        // event checks below.
        [[fallthrough]];
      case HookLayoutKind::hooks_file:
      case HookLayoutKind::plugin_dir:
        // The size is asserted first so that reading element 0 stays in range.
        ASSERT_EQ(spec.hook_layout.key_path.size(), 1u);
        EXPECT_EQ(spec.hook_layout.key_path[0], "hooks");
        EXPECT_FALSE(spec.hook_layout.shape.events.empty());
        break;
      case HookLayoutKind::js_plugin:
        // The template must contain the hook name that runs before a tool, or the plugin could not
        // act as a pre-tool gate.
        EXPECT_NE(spec.hook_layout.template_text.find("tool.execute.before"),
                  std::string_view::npos);
        break;
      // Already reported as a failure above the switch; the case keeps all kinds handled.
      case HookLayoutKind::none:
        break;
    }
  }
}

TEST(HarnessRegistry, NamesOfClosedSets) {
  // These names are spelled out because the separator differs between enums: control mechanisms
  // and mock rewrites use hyphens, while usage probes use underscores.
  EXPECT_EQ(enum_name(ControlMechanism::claude_control_request), "claude-control-request");
  EXPECT_EQ(enum_name(ControlMechanism::crush_http), "crush-http");
  EXPECT_EQ(enum_name(MockRewrite::cursor_permission), "cursor-permission");
  EXPECT_EQ(enum_name(UsageProbeKind::no_quota_reader), "no_quota_reader");
  // The reverse lookup must accept the same spelling that enum_name produces.
  EXPECT_EQ(support::enum_from_name<ControlMechanism>("acp-cancel"), ControlMechanism::acp_cancel);
}

}  // namespace
}  // namespace tallyforge::domain
