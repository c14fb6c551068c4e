/*
 * Fills in the report of a finished run and words the one line that explains why it did not
 * succeed. failure_summary_line chooses the form: a report with fallback facts gets one of the two
 * chain lines, any other the not-installed line or the count of failures. For a chain that
 * stopped, the quoted words go from the last result through said_of and, for stderr and stdout,
 * truncate_with_ellipsis, which picks whole lines from the end. normalize_said comes last, so its
 * cut shortens an excerpt only when the stream's last line almost fills the limit or exceeds it.
 */
#include "core/domain/report/run_summary.hpp"

#include <algorithm>

#include "core/domain/core_version.hpp"
#include "core/domain/run/fallback_chain.hpp"
#include "core/support/assert.hpp"
#include "core/support/text/trim.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::domain {
namespace {

// Shared by two steps: truncate_with_ellipsis picks lines to fit it, label included, and
// normalize_said cuts at it. If the cut were the lower of the two, it would take the end of an
// excerpt, which is the part meant to survive.
constexpr std::size_t k_said_limit = 400;
constexpr std::string_view k_ellipsis = "\u2026";

// Runs of white space become one space, the ends are trimmed, control
// characters go, and the text is cut to 400 characters plus "…".
std::string normalize_said(std::string_view text) {
  std::string collapsed;
  bool in_space = false;
  for (const char32_t c : support::code_points(text)) {
    if (support::is_white_space(c)) {
      in_space = true;
      continue;
    }
    // The space is written only once another character follows, so trailing white space leaves
    // nothing behind, and the empty test drops leading white space: "  a \n b " becomes "a b".
    if (in_space && !collapsed.empty()) collapsed += ' ';
    in_space = false;
    support::append_utf8(collapsed, c);
  }
  // Control characters go after the collapsing, because a newline or tab is also white space:
  // removed first, "a\nb" would become "ab" instead of "a b".
  std::string clean = strip_control(collapsed);
  if (support::count_code_points(clean) <= k_said_limit) return clean;
  std::string cut(support::take_code_points(clean, k_said_limit));
  cut += k_ellipsis;
  return cut;
}

std::string facts_of(const HarnessResult& result) {
  std::string facts = "status ";
  facts += support::enum_name(result.status);
  if (result.exit_code) facts += ", exit " + std::to_string(*result.exit_code);
  if (result.failure_kind) {
    facts += ", failure_kind ";
    facts += support::enum_name(*result.failure_kind);
  }
  return facts;
}

// The first source present wins, from the most specific to the least. A stderr with only blank
// lines yields no excerpt, so the search moves on to stdout.
std::string said_of(const HarnessResult& result) {
  if (result.error) return normalize_said(*result.error);
  if (result.schema_error) {
    return normalize_said("the answer did not conform to the schema: " + *result.schema_error);
  }
  if (auto excerpt = truncate_with_ellipsis(result.stderr_text, "(stderr) ")) {
    return normalize_said(*excerpt);
  }
  if (auto excerpt = truncate_with_ellipsis(result.stdout_text, "(stdout) ")) {
    return normalize_said(*excerpt);
  }
  return "nothing \u2014 it wrote no error, no stderr and no stdout";
}

std::string chain_stop_line(const RunReport& report, const FallbackSummary& summary) {
  TALLYFORGE_ASSERT(!report.results.empty(), "a harness ran, so there is a result");
  // The chain ends at the candidate that ran, so the last result is the one to quote. chain_failed
  // judges the same one.
  const HarnessResult& last = report.results.back();
  std::string_view phrase;
  // record_fall_through sets this flag when the work is RunWork::none. The final branch therefore
  // covers results whose work is neither none nor done.
  if (summary.stopped_without_work) {
    phrase =
        "failed with nothing to show for it \u2014 no tool call, no billed usage, and no cause it "
        "could classify";
  } else if (last.work == RunWork::done) {
    phrase = "did the task's work and did not succeed, for a cause it could not classify";
  } else {
    phrase = "ran but did not succeed";
  }
  return "tallyforge: fallback harness `" + last.harness_id + "` " + std::string(phrase) + " (" +
         facts_of(last) +
         ") \u2014 so the chain stopped there and tried no candidate after it; it said: " +
         said_of(last);
}

// Every candidate fell through. Most never got to run anything, but one
// that lost its app-server had started its turn, and a summary that says
// "nothing executed" would hide work that may have happened.
std::string all_fell_through_line(const FallbackSummary& summary) {
  std::string reasons;
  // Candidates that had begun a turn. This count selects the wording: only at zero may the line
  // claim that nothing executed.
  std::size_t lost = 0;
  for (const FallThrough& entry : summary.fell_through) {
    if (!reasons.empty()) reasons += ", ";
    reasons += skip_reason_name(entry.reason);
    if (entry.reason == SkipReason::app_server_lost) ++lost;
  }
  const std::size_t count = summary.fell_through.size();
  const std::string all = "all " + std::to_string(count) + " fallback candidate(s) ";
  if (lost == 0) {
    return "tallyforge: no selected harness could be run \u2014 " + all + "failed to start (" +
           reasons + "); nothing executed";
  }
  constexpr std::string_view k_lost = "started a turn and lost the app-server running it";
  std::string line = "tallyforge: no selected harness could finish \u2014 " + all;
  if (lost == count) return line + std::string(k_lost) + " (" + reasons + ")";
  // With three candidates of which one lost its app-server, this ends in "1 started a turn and
  // lost the app-server running it, 2 failed to start".
  return line + "fell through (" + reasons + "): " + std::to_string(lost) + " " +
         std::string(k_lost) + ", " + std::to_string(count - lost) + " failed to start";
}

// Both tests are needed: a harness can also be skipped for another reason, such as the auth case
// in fall_through_reason.
bool skipped_not_installed(const HarnessResult& result) {
  return result.status == Status::skipped && !result.available;
}

}  // namespace

RunReport assemble_run_report(RunReport report, std::uint32_t schema_max_retries,
                              std::vector<HarnessResult> results) {
  if (report.tallyforge_version.empty()) report.tallyforge_version = std::string(k_core_version);
  // Derived from the mode, so whatever the caller put in this field is overwritten.
  report.bypass_permissions = report.permission_mode == PermissionMode::bypass;
  report.fork = report.resume.has_value() && report.fork;
  // Cleared first so that a value already in the report does not remain when there is no schema.
  report.schema_max_retries.reset();
  if (report.schema) report.schema_max_retries = schema_max_retries;
  report.results = std::move(results);
  return report;
}

std::string failure_summary_line(const RunReport& report, bool strict_availability) {
  if (report.fallback) {
    const FallbackSummary& summary = *report.fallback;
    if (summary.ran) return chain_stop_line(report, summary);
    return all_fell_through_line(summary);
  }
  const std::vector<HarnessResult>& results = report.results;
  // The empty test matters because all_of is true for an empty range: without it, a run with no
  // results would be reported as not installed, with no names.
  if (strict_availability && !results.empty() &&
      std::all_of(results.begin(), results.end(), skipped_not_installed)) {
    std::vector<std::string_view> ids;
    for (const HarnessResult& result : results) {
      // One harness can have several results. The search keeps each id once, in order of first
      // appearance: a, b, a gives "a, b".
      if (std::find(ids.begin(), ids.end(), result.harness_id) == ids.end()) {
        ids.push_back(result.harness_id);
      }
    }
    std::string joined;
    for (std::string_view id : ids) {
      if (!joined.empty()) joined += ", ";
      joined += id;
    }
    return "tallyforge: no selected harness could be run \u2014 not installed: " + joined +
           "; nothing executed";
  }
  // Uses the same two tests as fan_out_failed. If they drift apart, a run judged as failed could
  // be summed up as "0/3".
  const auto failed = std::count_if(results.begin(), results.end(), [&](const HarnessResult& r) {
    return result_failed(r) || (strict_availability && skipped_not_installed(r));
  });
  return "tallyforge: " + std::to_string(failed) + "/" + std::to_string(results.size()) +
         " harness run(s) did not succeed (see results[].status and results[].error)";
}

std::optional<std::string> truncate_with_ellipsis(std::string_view text, std::string_view label) {
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t end = text.find('\n');
    const std::string_view line = support::trim_white_space(text.substr(0, end));
    if (!line.empty()) lines.push_back(line);
    // Must come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (lines.empty()) return std::nullopt;
  const std::size_t label_chars = support::count_code_points(label);
  // The label uses up part of the limit: "(stderr) " has 9 characters and leaves 391. The
  // comparison keeps the unsigned subtraction from wrapping for a label longer than the limit.
  const std::size_t budget = k_said_limit > label_chars ? k_said_limit - label_chars : 0;

  std::size_t first = lines.size() - 1;  // the last line is always taken
  std::size_t joined = support::count_code_points(lines.back());
  while (first > 0) {
    // Walks backwards, adding one character for the joining space; the test below reserves one
    // more for the ellipsis. With lines of 200, 190 and 195 characters and a budget of 391, the
    // last two make 195 + 1 + 190 = 386 and fit, while the first would make 587 and is dropped.
    const std::size_t longer = joined + 1 + support::count_code_points(lines[first - 1]);
    if (longer + 1 > budget) break;
    joined = longer;
    --first;
  }
  std::string excerpt(label);
  if (first > 0) excerpt += k_ellipsis;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) excerpt += ' ';
    excerpt += lines[i];
  }
  return excerpt;
}

std::string strip_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const support::CodePoints points(text);
  for (auto it = points.begin(); it != points.end(); ++it) {
    if (!support::is_control(*it)) out += it.bytes();
  }
  return out;
}

}  // namespace tallyforge::domain
