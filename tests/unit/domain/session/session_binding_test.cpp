/*
 * Follows a named session from choosing its harness to deciding what to store after the turn. Each
 * step is tested separately, but they meet in SessionBinding: bind_session fills its token,
 * resumed flag and record from a stored record, and plan_session_store later reads the same
 * binding beside the turn's result. In between, the output format and the control mechanism can
 * still turn the session down. The tables compare whole message texts, so rewording a message
 * fails here too.
 */
#include "core/domain/session/session_binding.hpp"

#include <gtest/gtest.h>

namespace tallyforge::domain {
namespace {

// Folds both outcomes of a Result into one string, so a table row needs a single expected column.
// The "bound to " prefix keeps a chosen selector from being mistaken for an error text.
std::string refusal(const Result<std::string>& result) {
  return result ? "bound to " + *result : result.error().message();
}

// Fills the record by position: schema version, name, project, harness, token, created, updated.
// All seven are strings, so a reordered field would shift the values without a compile error.
SessionRecord record_for(std::string harness, std::string token = "tok") {
  return SessionRecord{"0.2", "s", "/p", std::move(harness), std::move(token), "c", "u"};
}

// With fallback set, the selectors form a priority chain, and the record or the first capable
// harness decides. Without it the run is parallel, and more than one selector is refused.
TEST(SessionBinding, ChoosesTheCandidateTheNameBindsTo) {
  // Tail of the unsupported-harness messages, in the order session_capable_ids returns. A newly
  // capable harness changes this text and the one in CapableIdLists.
  const std::string capable = "claude-code, codex, opencode, qwen, cursor";
  struct Row {
    std::string name;
    std::vector<std::string> selectors;
    std::optional<SessionRecord> record;
    bool fallback;
    bool control;
    std::string expected;
  };
  // The pair goose, codex appears with control off and on. Off, goose is skipped because it
  // exposes no session id, and codex is chosen; on, goose itself is taken. A record for qwen,
  // which is not among the candidates, is passed over rather than treated as an error.
  const std::vector<Row> rows = {
      {"a chain prefers the record's harness",
       {"codex", "claude-code"},
       record_for("claude-code"),
       true,
       false,
       "bound to claude-code"},
      {"a chain without a record anchors to its first capable harness",
       {"goose", "codex"},
       std::nullopt,
       true,
       false,
       "bound to codex"},
      {"a record naming no candidate falls back to the anchor",
       {"goose", "codex"},
       record_for("qwen"),
       true,
       false,
       "bound to codex"},
      {"under control any mechanism qualifies",
       {"goose", "codex"},
       std::nullopt,
       true,
       true,
       "bound to goose"},
      {"a chain with no capable harness",
       {"goose", "crush"},
       std::nullopt,
       true,
       false,
       "harness `goose, crush` does not support --session: it exposes no session id "
       "headlessly, so a named handle cannot be mapped to it. supported: " +
           capable},
      {"parallel with two selectors",
       {"codex", "qwen"},
       std::nullopt,
       false,
       false,
       "--session needs exactly one harness in the parallel run mode (a named session belongs "
       "to one harness), but 2 were selected: codex, qwen. Use --run-mode fallback to bind a "
       "named session to a priority chain (it anchors to the first session-capable harness)."},
      {"parallel with one incapable harness",
       {"copilot"},
       std::nullopt,
       false,
       false,
       "harness `copilot` does not support --session: it exposes no session id headlessly, so "
       "a named handle cannot be mapped to it. supported: " +
           capable},
      {"parallel keeps the variant",
       {"codex:work"},
       std::nullopt,
       false,
       false,
       "bound to codex:work"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<const HarnessSpec*> candidates;
    for (const std::string& selector : row.selectors) {
      // The lookup takes a bare id, so the variant is cut off: "codex:work" is looked up as
      // "codex". Without a colon, find returns npos and substr keeps the whole string. One spec is
      // pushed per selector, so the two vectors line up by index, and the answer can still name
      // the full selector.
      candidates.push_back(find_harness(selector.substr(0, selector.find(':'))));
    }
    EXPECT_EQ(refusal(choose_session_harness(row.record, row.selectors, candidates, row.fallback,
                                             row.control)),
              row.expected);
  }
}

TEST(SessionBinding, TakesTheTokenOnlyFromTheBoundHarnessRecord) {
  SessionBinding binding{.name = "Review", .harness = "codex"};
  // The variant is part of the identity: codex and codex:work share a harness but not a session,
  // so the record is refused and its token is not taken over.
  const Result<void> mismatch = bind_session(binding, record_for("codex:work"));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "session `Review` was created on harness `codex:work`, so it cannot be continued on "
            "`codex` (a named session is bound to one harness; use a different --session name)");

  // The binding that was just refused is used again, so a failed bind_session must leave it fit
  // for a second attempt.
  ASSERT_TRUE(bind_session(binding, record_for("codex", "t-9")));
  EXPECT_EQ(binding.token, "t-9");
  EXPECT_TRUE(binding.resumed);

  // A token a harness would read as an option is kept out of its argv.
  SessionBinding dashed{.name = "Review", .harness = "codex"};
  // Dropping the token is not an error: the call succeeds and the record stays attached, but
  // resumed remains false because there is nothing to resume with.
  ASSERT_TRUE(bind_session(dashed, record_for("codex", "--yolo")));
  EXPECT_EQ(dashed.token, std::nullopt);
  EXPECT_FALSE(dashed.resumed);
  EXPECT_TRUE(dashed.record.has_value());
}

// Refusal needs a named session together with an explicit format that lacks the id. The check
// passes if the format carries the id, if no format was chosen, or if there is no session to
// capture.
TEST(SessionBinding, ExplicitFormatMustCarryTheSessionId) {
  const std::optional<SessionBinding> claude =
      SessionBinding{.name = "s", .harness = "claude-code"};
  const Result<void> text = check_session_format(claude, OutputFormat::text);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(),
            "harness `claude-code` cannot capture --session under explicitly selected output "
            "format `text`: its session id is emitted only in json, stream-json. Remove "
            "--output-format/config `output_format` to let tallyforge select a session-bearing "
            "format");
  EXPECT_TRUE(check_session_format(claude, OutputFormat::stream_json));
  EXPECT_TRUE(check_session_format(claude, std::nullopt));
  EXPECT_TRUE(check_session_format(std::nullopt, OutputFormat::text));
}

// Under --control, a mechanism without a resume request may only start a
// conversation, with a warning; a stored one is refused. OpenCode's goes on
// in the stored session.
TEST(SessionBinding, ControlMechanismsWithoutResumeCannotContinue) {
  // Shared ending of the warning and the refusal. It has the same ids in the same order as
  // resume_capable_control_ids.
  const std::string k_mechanisms =
      "Mechanisms that continue a session under --control: "
      "claude-code, codex, opencode";
  struct Case {
    const char* harness;
    bool resumed;
    bool control;
    std::string expected;  // "" passes silently; "warn: " a warning
  };
  // The resumed flag separates a warning from a refusal: crush is new and may start, while copilot
  // would have to continue and cannot. The opencode rows vary resumed and control one at a time,
  // and each passes silently.
  const Case cases[] = {
      {"claude-code", true, true, ""},
      {"codex", true, true, ""},
      {"opencode", true, false, ""},
      {"opencode", true, true, ""},
      {"opencode", false, true, ""},
      {"qwen", true, true, ""},  // no mechanism: not run under control at all
      {"crush", false, true,
       "warn: session `s1` starts a NEW conversation on `crush`, and its control mechanism "
       "`crush-http` implements no resume request \u2014 so the next `--control --session s1` "
       "turn will be refused rather than silently starting over. " +
           k_mechanisms},
      {"copilot", true, true,
       "session `s1` cannot be continued on harness `copilot` under --control: its control "
       "mechanism `acp-cancel` drives the turn over its own protocol and implements no resume "
       "request, so the turn would open a NEW conversation rather than continue this one. Keep "
       "--control and pass a fresh --session name to open a new conversation deliberately (the "
       "flag itself cannot be dropped: --control is addressed by the handle). " +
           k_mechanisms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.harness) + (c.resumed ? " resumed" : " new"));
    const SessionBinding binding{.name = "s1", .harness = c.harness, .resumed = c.resumed};
    const auto checked = check_control_continuation(binding, *find_harness(c.harness), c.control);
    // Two layers are unpacked here. The Result says whether the turn is refused, and the optional
    // inside it may hold a warning. Failure has to be tested first, because *checked has a value
    // only on success.
    const std::string got = !checked   ? checked.error().message()
                            : *checked ? "warn: " + **checked
                                       : "";
    EXPECT_EQ(got, c.expected);
  }
}

// Pins the order as well as the members, since the message texts in the tables above end with the
// same lists. The control list is the first one without qwen and cursor.
TEST(SessionBinding, CapableIdLists) {
  EXPECT_EQ(session_capable_ids(), "claude-code, codex, opencode, qwen, cursor");
  EXPECT_EQ(resume_capable_control_ids(), "claude-code, codex, opencode");
}

// Sets only the two fields the store plan is tested with. An empty session_id means that the
// harness ran but reported none, which is not the same as having no result.
HarnessResult ran_on(std::string selector, std::optional<std::string> session_id) {
  HarnessResult result;
  result.harness_id = std::move(selector);
  result.session_id = std::move(session_id);
  return result;
}

TEST(SessionBinding, StorePlanAfterTheTurn) {
  SessionBinding fresh{.name = "My Review", .harness = "codex"};
  // Copied before binding, so both share name and harness and differ only in what bind_session
  // adds from the record holding the token "old".
  SessionBinding resumed = fresh;
  ASSERT_TRUE(bind_session(resumed, record_for("codex", "old")));
  // The message quotes the name as the user typed it, while the plan itself carries the slug.
  const std::string none =
      "harness `codex` exposed no session id, so `--session My Review` cannot be continued "
      "(nothing was stored)";

  // token is what the plan reports, writes whether a record is to be stored, and keeps_record
  // whether that write carries the earlier record along. A token can be reported with no write, as
  // when a continued session yields no new id.
  struct Row {
    std::string name;
    const SessionBinding* binding;
    std::optional<HarnessResult> result;
    bool dry_run;
    SessionPhase phase;
    std::optional<std::string> token;
    std::vector<std::string> warnings;
    bool writes;
    bool keeps_record;
  };
  // A write needs a usable id from the turn. The resumed session shows the cases: with "new" it
  // reports and writes "new" and keeps its record; without an id it reports "old" and writes
  // nothing. If qwen ran instead of codex, the phase becomes create and the earlier record is left
  // behind, because it belongs to another harness.
  const std::vector<Row> rows = {
      {"a new session",
       &fresh,
       ran_on("codex", "new"),
       false,
       SessionPhase::create,
       "new",
       {},
       true,
       false},
      {"a continued one keeps its record",
       &resumed,
       ran_on("codex", "new"),
       false,
       SessionPhase::continue_,
       "new",
       {},
       true,
       true},
      {"no session id on a new session",
       &fresh,
       ran_on("codex", std::nullopt),
       false,
       SessionPhase::create,
       std::nullopt,
       {none},
       false,
       false},
      // The stored token stays, and the next run resumes it: nothing to warn.
      {"no session id on a continued one reports the stored token",
       &resumed,
       ran_on("codex", std::nullopt),
       false,
       SessionPhase::continue_,
       "old",
       {},
       false,
       false},
      {"a continued one refused before its turn keeps the stored token",
       &resumed,
       std::nullopt,
       false,
       SessionPhase::continue_,
       "old",
       {},
       false,
       false},
      {"an id that reads as an option is no id",
       &fresh,
       ran_on("codex", "-rf"),
       false,
       SessionPhase::create,
       std::nullopt,
       {none},
       false,
       false},
      {"nothing ran",
       &fresh,
       std::nullopt,
       false,
       SessionPhase::create,
       std::nullopt,
       {none},
       false,
       false},
      {"a dry run neither warns nor writes",
       &resumed,
       std::nullopt,
       true,
       SessionPhase::continue_,
       "old",
       {},
       false,
       false},
      {"another harness ran",
       &resumed,
       ran_on("qwen", "q"),
       false,
       SessionPhase::create,
       "q",
       {"session `My Review` was bound to `codex`, but `qwen` ran this turn, so the handle now "
        "continues on `qwen` (a native session token is not portable between identities)"},
       true,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A null result means that nothing ran. The pointer refers into the row, which outlives the
    // call.
    const SessionStorePlan plan =
        plan_session_store(*row.binding, row.result ? &*row.result : nullptr, row.dry_run);
    EXPECT_EQ(plan.info.name, "my-review");
    EXPECT_EQ(plan.info.phase, row.phase);
    EXPECT_EQ(plan.info.token, row.token);
    EXPECT_EQ(plan.warnings, row.warnings);
    // Stops at a mismatch, because the block below dereferences row.result and row.token, and both
    // are empty in some rows that expect no write.
    ASSERT_EQ(plan.write.has_value(), row.writes);
    if (plan.write) {
      EXPECT_EQ(plan.write->harness, row.result->harness_id);
      EXPECT_EQ(plan.write->token, *row.token);
      EXPECT_EQ(plan.write->existing.has_value(), row.keeps_record);
    }
  }
}

}  // namespace
}  // namespace tallyforge::domain
