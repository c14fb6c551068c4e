/*
 * Decides which harness a named session binds to, whether its stored conversation can go on, and
 * what to report and store after the turn. The choice comes first, because bind_session compares
 * the stored record with the harness already set in the binding. It then fills the token and the
 * resumed flag, which check_control_continuation and plan_session_store read, so both must run
 * after it. Nothing here touches the disk: refusals are returned as errors, while warnings and the
 * record to write are handed back to the caller.
 */
#include "core/domain/session/session_binding.hpp"

#include <algorithm>

#include "core/domain/harness/selection.hpp"
#include "core/domain/history/history_names.hpp"
#include "core/support/text/enum_names.hpp"

namespace tallyforge::domain {
namespace {

// A token a harness would read as an option is never passed back.
bool usable_token(std::string_view token) { return !token.empty() && !token.starts_with('-'); }

// The separator depends on the text gathered so far, not on the position, so leading empty entries
// leave no stray comma: "", "a", "b" gives "a, b".
std::string joined(std::span<const std::string> texts) {
  std::string out;
  for (const std::string& text : texts) {
    if (!out.empty()) out += ", ";
    out += text;
  }
  return out;
}

// Control mode only widens the choice: a harness that is not session capable counts when it has a
// control mechanism, and a session-capable one counts either way.
bool qualifies(const HarnessSpec& spec, bool control) {
  return session_capable(spec) || (control && spec.control.has_value());
}

// OpenCode's control server goes on in a stored session through the same
// routes as a new one; ACP agents and Crush are only ever given a new one.
bool continues_under_control(ControlMechanism mechanism) {
  // Both the refusal in check_control_continuation and the list of alternatives it prints rest on
  // this test, so a mechanism added here changes the two together.
  return mechanism == ControlMechanism::claude_control_request ||
         mechanism == ControlMechanism::codex_app_server ||
         mechanism == ControlMechanism::opencode_http;
}

}  // namespace

// A record with another schema version is treated as absent rather than as an error, so its token
// is not resumed.
std::optional<SessionRecord> current_session_record(std::optional<SessionRecord> record) {
  if (record && record->schema_version != k_session_schema_version) return std::nullopt;
  return record;
}

Result<std::string> choose_session_harness(const std::optional<SessionRecord>& record,
                                           std::span<const std::string> selectors,
                                           std::span<const HarnessSpec* const> candidates,
                                           bool fallback, bool control) {
  // Pairs are read by position, so the shorter list sets the bound and neither index can run past
  // its end.
  const std::size_t count = std::min(selectors.size(), candidates.size());
  if (fallback) {
    std::optional<std::size_t> first;
    for (std::size_t i = 0; i < count; ++i) {
      if (!qualifies(*candidates[i], control)) continue;
      // A match with the record wins wherever it stands in the chain, so the first qualifying
      // candidate is only remembered until the loop ends. With a, b, c where b and c qualify, a
      // record for c gives c, and no record gives b. A record for a also gives b, and bind_session
      // refuses that record if it is passed on.
      if (record && selectors[i] == record->harness) return selectors[i];
      if (!first) first = i;
    }
    if (first) return selectors[*first];
    return std::unexpected(
        CoreError::session_unsupported(joined(selectors), session_capable_ids()));
  }
  // This also refuses an empty list, which makes the uses of selectors[0] below valid.
  if (selectors.size() != 1) {
    return std::unexpected(
        CoreError::session_needs_single_harness(joined(selectors), selectors.size()));
  }
  // The count is zero here only when there are no candidates, and it must be tested before
  // candidates[0] is read.
  if (count == 0 || !qualifies(*candidates[0], control)) {
    return std::unexpected(CoreError::session_unsupported(selectors[0], session_capable_ids()));
  }
  return selectors[0];
}

Result<void> bind_session(SessionBinding& binding, std::optional<SessionRecord> record) {
  if (!record) return {};
  // The mismatch is checked before any field is set, so a refused binding is left unchanged.
  if (record->harness != binding.harness) {
    return std::unexpected(
        CoreError::session_harness_mismatch(binding.name, record->harness, binding.harness));
  }
  // A record with an unusable token is still kept below, with resumed left as it was, so
  // plan_session_store can pass it on as the existing record.
  if (usable_token(record->token)) {
    binding.token = record->token;
    binding.resumed = true;
  }
  // The move comes last because the token is copied out of the record above.
  binding.record = std::move(record);
  return {};
}

Result<std::optional<std::string>> check_control_continuation(const SessionBinding& binding,
                                                              const HarnessSpec& spec,
                                                              bool control) {
  // The test for a mechanism must precede the dereference of spec.control. An empty result means
  // there is nothing to warn about.
  if (!control || !spec.control || continues_under_control(*spec.control)) return std::nullopt;
  const std::string_view mechanism = support::enum_name(*spec.control);
  if (binding.resumed) {
    return std::unexpected(CoreError::session_not_continuable_under_control(
        binding.name, binding.harness, resume_capable_control_ids(), mechanism));
  }
  return "session `" + binding.name + "` starts a NEW conversation on `" + binding.harness +
         "`, and its control mechanism `" + std::string(mechanism) +
         "` implements no resume request \u2014 so the next `--control --session " + binding.name +
         "` turn will be refused rather than silently starting over. Mechanisms that continue a "
         "session under --control: " +
         resume_capable_control_ids();
}

Result<void> check_session_format(const std::optional<SessionBinding>& binding,
                                  std::optional<OutputFormat> explicit_format) {
  if (!binding || !explicit_format) return {};
  const std::optional<HarnessSelector> selector = parse_harness_selector(binding->harness);
  // A selector that does not parse has no format list to check against, so the format is let
  // through.
  if (!selector) return {};
  const HarnessSpec& spec = selector->spec();
  std::vector<std::string> formats;
  for (const OutputFormat format : spec.session_formats) {
    // Returning at the first match means that the refusal below is reached only with the full list
    // of accepted formats gathered.
    if (format == *explicit_format) return {};
    formats.emplace_back(support::enum_name(format));
  }
  return std::unexpected(CoreError::session_format_unsupported(
      binding->harness, support::enum_name(*explicit_format), joined(formats)));
}

std::string session_capable_ids() {
  std::vector<std::string> ids;
  for (const HarnessSpec& spec : harness_registry()) {
    if (session_capable(spec)) ids.emplace_back(spec.id);
  }
  return joined(ids);
}

std::string resume_capable_control_ids() {
  std::vector<std::string> ids;
  for (const HarnessSpec& spec : harness_registry()) {
    if (spec.control && continues_under_control(*spec.control)) ids.emplace_back(spec.id);
  }
  return ids.empty() ? std::string("none") : joined(ids);
}

SessionStorePlan plan_session_store(const SessionBinding& binding, const HarnessResult* result,
                                    bool dry_run) {
  // With no result, the bound harness stands in for the one that ran, so the phase below still
  // compares like with like.
  const std::string ran = result != nullptr ? result->harness_id : binding.harness;
  std::optional<std::string> token;
  if (result != nullptr && result->session_id && usable_token(*result->session_id)) {
    token = result->session_id;
  }
  SessionStorePlan plan;
  if (!dry_run) {
    // A turn that reports no id leaves a stored one as it was, and the next
    // run resumes that: only a session with nothing stored is lost.
    if (!token && !binding.token) {
      plan.warnings.push_back("harness `" + ran + "` exposed no session id, so `--session " +
                              binding.name + "` cannot be continued (nothing was stored)");
    } else if (token) {
      if (ran != binding.harness) {
        plan.warnings.push_back("session `" + binding.name + "` was bound to `" + binding.harness +
                                "`, but `" + ran + "` ran this turn, so the " +
                                "handle now continues on `" + ran +
                                "` (a native session token is not portable between identities)");
      }
      std::optional<SessionRecord> existing;
      // The old record is passed on only for the same selector; after a switch in the chain the
      // new record starts without it.
      if (binding.record && binding.record->harness == ran) existing = binding.record;
      plan.write = SessionWrite{ran, *token, std::move(existing)};
    }
  }
  plan.info.name = session_slug(binding.name);
  // Resuming is not enough: if a session resumed on a is finished by b, the turn counts as a new
  // conversation.
  plan.info.phase =
      binding.resumed && ran == binding.harness ? SessionPhase::continue_ : SessionPhase::create;
  // A newly reported id takes precedence over the stored one. This part is filled in for a dry run
  // too.
  plan.info.token = token ? token : binding.token;
  return plan;
}

std::string session_write_warning(std::string_view path, std::string_view error) {
  return "could not write session store `" + std::string(path) + "`: " + std::string(error);
}

std::string_view session_kept_suffix(SessionFileProblem problem) {
  return problem == SessionFileProblem::other_project ? ".other-project" : ".damaged";
}

std::string session_read_warning(std::string_view path, std::string_view session,
                                 SessionFileProblem problem, std::string_view kept) {
  std::string why;
  // Each problem must set its reason here, since one without a case would leave a gap in the
  // middle of the warning.
  switch (problem) {
    case SessionFileProblem::unusable:
      why =
          "was not read: it is not a regular file of this user's with a single link, or it is "
          "too large";
      break;
    case SessionFileProblem::no_record:
      why = "was not read: it holds no session record (it is damaged or cut short)";
      break;
    case SessionFileProblem::other_project:
      why = "was not resumed: its record belongs to another project";
      break;
  }
  return "session store `" + std::string(path) + "` " + why + "; `--session " +
         std::string(session) + "` starts a new conversation and the file is kept as `" +
         std::string(kept) + "`";
}

}  // namespace tallyforge::domain
