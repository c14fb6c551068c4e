// Command lines of planned results are quoted for pasting, not just for
// reading: a word is left bare only when no shell gives any of its
// characters a meaning, so a dollar sign, a semicolon, a backquote, a glob
// or a redirection in an argument can never turn into code or extra
// arguments when the line is copied into a terminal.

#include "core/domain/report/run_report_text.hpp"

#include <nlohmann/json.hpp>

#include "core/domain/report/terminal_safe.hpp"
#include "core/support/json/json_write.hpp"
#include "core/support/text/number_text.hpp"
#include "core/support/text/shell_word.hpp"

namespace tallyforge::domain {
namespace {

// Spelled as UTF-8 bytes, so the output does not depend on the source file's encoding. The space
// after the last escape also ends it: a hex digit placed there would be read as part of the
// escape.
constexpr std::string_view k_dot = " \xC2\xB7 ";       // " · "
constexpr std::string_view k_dash = " \xE2\x80\x94 ";  // " — "

std::string safe_or_null(const std::optional<std::string>& text) {
  return text ? terminal_safe(*text) : std::string("null");
}

std::string millis_text(support::UnixMillis value) { return support::to_decimal(value); }

// Adds the line end itself, so callers pass text without one.
void append_line(std::string& out, std::string_view line) {
  out.append(line);
  out.push_back('\n');
}

// Prints what holds for the run as a whole. Prompt and mode lines are always there; the other
// lines appear only when their value is present, where the JSON form would write null. Stored
// texts pass through terminal_safe before they reach the output, and a new line showing such a
// text needs the same.
void render_header(const RunReport& report, std::string& out) {
  append_line(out, "prompt: " + terminal_safe(first_line(report.prompt)));
  std::string mode = "mode: " + std::string(support::enum_name(report.permission_mode));
  if (report.dry_run) mode += std::string(k_dot) + "dry run";
  append_line(out, mode);
  // The list takes precedence over the single model. Names "a" and "b" give "models: a, b"; a
  // present but empty list still prints its label and keeps the single model from being shown.
  if (report.models) {
    std::string joined;
    for (std::size_t i = 0; i < report.models->size(); ++i) {
      if (i > 0) joined += ", ";
      joined += (*report.models)[i];
    }
    append_line(out, "models: " + terminal_safe(joined));
  } else if (report.model) {
    append_line(out, "model: " + terminal_safe(*report.model));
  }
  // Forking is mentioned only beside a resumed conversation; without a resume value the flag
  // leaves no trace in this view.
  if (report.resume) {
    append_line(out, "resume: " + terminal_safe(*report.resume) + (report.fork ? " (forked)" : ""));
  }
  if (const auto& session = report.session) {
    append_line(out, "session: " + terminal_safe(session->name) + " (" +
                         std::string(support::enum_name(session->phase)) + ")" +
                         std::string(k_dot) + "token " + safe_or_null(session->token) +
                         std::string(k_dot) + "store " + safe_or_null(session->store_file));
  }
  if (const auto& batch = report.batch) {
    append_line(out, "batch: " + std::string(support::enum_name(batch->strategy)) +
                         std::string(k_dot) + std::to_string(batch->prompt_count) + " prompts" +
                         std::string(k_dot) + "forked " + (batch->forked ? "yes" : "no"));
  }
  // The schema itself is not printed, only that one applies and how many retries were allowed.
  if (report.schema) {
    std::string retries = report.schema_max_retries ? std::to_string(*report.schema_max_retries)
                                                    : std::string("null");
    append_line(out, "schema: applied" + std::string(k_dot) + "max retries " + retries);
  }
  if (const auto& fallback = report.fallback) {
    append_line(out,
                "fallback: ran " + safe_or_null(fallback->ran) +
                    (fallback->stopped_without_work ? " (stopped without work evidence)" : ""));
    // Entries keep their stored order, so the lines read as the path the chain took. The two
    // leading spaces set them under the fallback line.
    for (const FallThrough& entry : fallback->fell_through) {
      std::string line = "  fell through " + terminal_safe(entry.harness) + ": " +
                         std::string(skip_reason_name(entry.reason));
      if (entry.detail) line += std::string(k_dash) + terminal_safe(*entry.detail);
      append_line(out, line);
    }
  }
  if (const auto& control = report.control) {
    std::size_t count = control->interrupts.size();
    // Only the number of interrupts is shown, with the singular for exactly one: "0 interrupts",
    // "1 interrupt", "2 interrupts".
    append_line(out, "control: " + std::string(support::enum_name(control->mechanism)) +
                         std::string(k_dot) + "socket " + terminal_safe(control->socket) +
                         std::string(k_dot) + std::to_string(count) +
                         (count == 1 ? " interrupt" : " interrupts"));
  }
  if (report.history_file) append_line(out, "history: " + terminal_safe(*report.history_file));
  if (report.spy_file) append_line(out, "spy log: " + terminal_safe(*report.spy_file));
}

// Gives the words shown in parentheses when a result has no text. A stored text_source wins over
// the status, being the more specific account; the default branch covers ok, nonzero, timeout and
// cancelled, where a process was started.
std::string missing_text_reason(const HarnessResult& result) {
  if (result.text_source) return terminal_safe(*result.text_source);
  switch (result.status) {
    case Status::spawn_error:
      return "the harness could not be spawned";
    case Status::skipped:
      return "not run";
    case Status::planned:
      return "dry run, nothing executed";
    default:
      return "no extraction was possible from the harness's output";
  }
}

void render_structured(const HarnessResult& result, std::string& out) {
  std::string validity = "not validated";
  // Three states from one optional: absent stays "not validated", and only a present value says
  // "valid" or "invalid".
  if (result.schema_valid) validity = *result.schema_valid ? "valid" : "invalid";
  std::string attempts = result.schema_attempts ? std::to_string(*result.schema_attempts) : "null";
  append_line(out, "  structured: " + validity + std::string(k_dot) + "attempts " + attempts);
  if (result.structured) {
    // Appended directly and not through append_line, because the pretty JSON spans several lines
    // and indent_block shapes the whole block.
    out += indent_block(support::to_json_text(*result.structured, support::JsonLayout::pretty),
                        "    ");
  } else {
    append_line(out, "    null (no JSON value could be extracted)");
  }
  if (result.schema_error)
    append_line(out, "  schema error: " + terminal_safe(*result.schema_error));
}

void render_usage(const HarnessResult& result, std::string& out) {
  const Usage& usage = result.usage;
  // An absent cost prints as "null" without a dollar sign, so it cannot be mistaken for a cost of
  // zero.
  std::string cost = usage.cost_usd ? "$" + support::format_plain_double(*usage.cost_usd) : "null";
  append_line(out, "  usage: in " + count_or_null(usage.input_tokens) + std::string(k_dot) +
                       "out " + count_or_null(usage.output_tokens) + std::string(k_dot) +
                       "cache read " + count_or_null(usage.cache_read_tokens) + std::string(k_dot) +
                       "cache write " + count_or_null(usage.cache_write_tokens) +
                       std::string(k_dot) + "cost " + cost);
}

// Prints one result as a head line and indented details. The report is passed along only to learn
// whether this is a batch run.
void render_result(const RunReport& report, const HarnessResult& result, std::string& out) {
  std::string head = terminal_safe(result.harness_id);
  if (result.model) head += " [model " + terminal_safe(*result.model) + "]";
  // With a harness id "h", exit code 0 and 12 ms, an ok result reads "h: ok · exit 0 · 12 ms". The
  // words "not run" depend on the missing duration, not on the status.
  head += ": " + std::string(support::enum_name(result.status)) + std::string(k_dot) + "exit " +
          (result.exit_code ? std::to_string(*result.exit_code) : std::string("null")) +
          std::string(k_dot) +
          (result.duration_ms ? millis_text(*result.duration_ms) + " ms" : std::string("not run"));
  // An answer that failed its schema fails the run although the harness
  // exited well; the head line must not read as a plain success.
  if (result.schema_valid == false) head.append(k_dot).append("schema check failed");
  // An absent schema_valid does not compare equal to false, so an answer that was never validated
  // gets no failure note.
  append_line(out, head);
  if (result.observed_model)
    append_line(out, "  observed model: " + terminal_safe(*result.observed_model));
  // In a batch the results may belong to different prompts, so each names its own; otherwise the
  // prompt line in the header is enough.
  if (report.batch) {
    append_line(out, "  prompt: " + (result.prompt ? terminal_safe(first_line(*result.prompt))
                                                   : std::string("null")));
  }
  if (result.status == Status::planned) {
    std::string line;
    // A prompt the harness reads on standard input is piped in, so the
    // line shows where it goes and still runs as shown.
    if (result.command_stdin) {
      // shell_quote_words takes a span, hence the array of one; it returns one word per input, so
      // front() is valid. With printf '%s' the prompt is data and not a format: percent signs stay
      // as they are and no newline is added.
      const std::string piped[] = {*result.command_stdin};
      line = "printf '%s' " + shell_quote_words(piped).front() + " |";
    }
    // Words are quoted one by one before joining, so a space inside an argument stays distinct
    // from the spaces between arguments. The emptiness test avoids a leading space when there is
    // no pipe in front.
    for (const std::string& word : shell_quote_words(result.command)) {
      if (!line.empty()) line.push_back(' ');
      line += word;
    }
    append_line(out, "  command: " + terminal_safe(line));
  }
  // A present but empty text still takes this branch, so an empty answer is told apart from a
  // missing one.
  if (result.text) {
    append_line(out, "  text (" + safe_or_null(result.text_source) + "):");
    out += indent_block(*result.text, "    ");
  } else {
    append_line(out, "  text: null (" + missing_text_reason(result) + ")");
  }
  // Either value is enough: a check that failed without yielding a value still has a verdict and
  // perhaps an error to show.
  if (result.structured || result.schema_valid) render_structured(result, out);
  if (result.failure_kind) {
    std::string line = "  failure: " + std::string(support::enum_name(*result.failure_kind));
    if (result.failure_kind_source)
      line += " (from " + terminal_safe(*result.failure_kind_source) + ")";
    append_line(out, line);
  }
  if (result.work)
    append_line(out, "  work evidence: " + std::string(support::enum_name(*result.work)));
  if (result.error) append_line(out, "  error: " + terminal_safe(*result.error));
  if (result.session_id) append_line(out, "  session id: " + terminal_safe(*result.session_id));
  // The presence of a source decides, not the figures, so a line may consist of nulls, and figures
  // without a source are not shown.
  if (result.usage_source) render_usage(result, out);
  // Only the count is given here; the events themselves are in the JSON form.
  if (result.events) {
    append_line(out, "  events: " + std::to_string(result.events->size()) + " (" +
                         safe_or_null(result.events_source) + ")");
  }
}

}  // namespace

// A count of zero prints as "0", distinct from the "null" of an unreported one.
std::string count_or_null(std::optional<std::uint64_t> count) {
  return count ? std::to_string(*count) : std::string("null");
}

// Returns one quoted word per input, in the same order. Joining is left to the caller, and
// render_result relies on the one-to-one match.
std::vector<std::string> shell_quote_words(std::span<const std::string> words) {
  std::vector<std::string> quoted;
  quoted.reserve(words.size());
  for (const std::string& word : words) quoted.push_back(support::shell_word(word));
  return quoted;
}

// The blank line goes before each result, so it separates the header from the first one and leaves
// none at the end. A report without results is just its header.
std::string render_run_report_text(const RunReport& report) {
  std::string out;
  render_header(report, out);
  for (const HarnessResult& result : report.results) {
    out.push_back('\n');
    render_result(report, result, out);
  }
  return out;
}

}  // namespace tallyforge::domain
