/*
 * Answers a single hook event per process. The command resolves the harness, loads and checks the
 * rules, reads the event, matches it, logs it and last writes a verdict built from the matched
 * action. The harness's registry entry decides which dialect that verdict is written in. Rules and
 * spy log are both optional and independent: without rules nothing can match, yet the event is
 * still logged when a spy path is given.
 */
#include "app/commands/mock.hpp"

#include <cstdlib>
#include <variant>

#include "app/commands/hook_responder.hpp"
#include "core/domain/harness/harness_registry.hpp"
#include "core/domain/hooks/hook_verdicts.hpp"
#include "core/domain/mock/mock_hook_text.hpp"
#include "core/domain/mock/mock_match.hpp"
#include "core/io/mock/mock_rules_file.hpp"
#include "core/io/mock/spy_log.hpp"
#include "core/io/printer.hpp"
#include "core/support/try.hpp"

namespace tallyforge::app {
namespace {

using namespace domain::mock;

constexpr std::string_view k_rewrite_reason = "input rewritten by tallyforge mock";
constexpr std::string_view k_stub_reason = "stubbed by tallyforge mock";

std::optional<std::string> spy_path(const MockArgs& args) {
  // The option wins over the environment variable; with neither set, no spy record is written.
  if (args.spy_file) return args.spy_file->string();
  // An empty value is used as it is: the append fails and says so.
  if (const char* from_env = std::getenv("TALLYFORGE_SPY_FILE")) return std::string(from_env);
  return std::nullopt;
}

std::string verdict_for(const domain::HarnessSpec& harness, const MockAction& action) {
  if (const auto* deny = std::get_if<DenyAction>(&action)) {
    return domain::render_deny_verdict(harness.decision, deny->message);
  }
  // The capability check at start-up guarantees a rewrite dialect here.
  domain::MockRewrite dialect = harness.mock_rewrite.value_or(domain::MockRewrite::claude_nested);
  if (const auto* rewrite = std::get_if<RewriteAction>(&action)) {
    return domain::render_rewrite_verdict(dialect, rewrite->input,
                                          rewrite->message.value_or(std::string(k_rewrite_reason)));
  }
  // The last alternative is fetched without a test: `std::get` throws on a kind not handled above,
  // so a new action type needs its own branch before this line.
  const auto& stub = std::get<StubAction>(action);
  return domain::render_rewrite_verdict(dialect, domain::stub_command(stub.output, stub.exit_code),
                                        k_stub_reason);
}

}  // namespace

domain::Result<int> mock_hook_command(const MockArgs& args) {
  const domain::HarnessSpec* harness = domain::find_harness(args.harness);
  if (harness == nullptr) return std::unexpected(unknown_hook_harness(args.harness));

  // Every refusal comes before the event is read, so a broken ruleset is a
  // loud usage error and never a silently allowed call.
  std::optional<MockRules> rules;
  if (args.rules) {
    TRY_ASSIGN(io::LoadedMockRules loaded, io::load_mock_rules(*args.rules));
    // An empty ruleset skips the capability check, so it is accepted for a harness the check might
    // refuse.
    if (!loaded.rules.rules.empty()) {
      if (auto action = check_mock_capabilities(*harness, loaded.rules)) {
        return std::unexpected(domain::CoreError::mock_action_unsupported(harness->id, *action));
      }
    }
    rules = std::move(loaded.rules);
  }

  auto event = read_hook_event();
  if (!event) return 0;
  std::optional<MockMatch> match;
  if (rules) match = match_mock_rules(*event, *rules);

  if (auto path = spy_path(args)) {
    // `match` is passed even when empty, so unmatched events are recorded too. A failed append
    // only warns, and the verdict below still goes out.
    auto appended = io::append_spy_record(*path, spy_record_line(harness->id, *event, match));
    if (!appended) {
      io::write_warning("could not write spy log `" + *path + "`: " + appended.error().text());
    }
  }
  // With no match nothing goes to standard output, and the status is 0 either way.
  if (match) write_verdict(verdict_for(*harness, *match->action));
  return 0;
}

}  // namespace tallyforge::app
