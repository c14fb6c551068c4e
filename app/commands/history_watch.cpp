#include "app/commands/history_watch.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/commands/history_store_dir.hpp"
#include "core/domain/history/history_documents.hpp"
#include "core/domain/report/event_line.hpp"
#include "core/domain/report/history_record_view.hpp"
#include "core/io/history/history_watch.hpp"
#include "core/io/printer.hpp"
#include "core/support/try.hpp"

namespace tallyforge::app {

namespace {

// Whether the watch goes on after a write: it stops once nobody reads.
enum class Flow : std::uint8_t { go_on, stop };

domain::CoreError json_output_error(const support::JsonError& error) {
  return domain::CoreError::json_output(error.text());
}

// The lines with a "\n" each, in one write and flushed, so a reader
// downstream sees whole lines only.
domain::Result<Flow> write_stdout_lines(const std::vector<std::string>& lines) {
  if (lines.empty()) return Flow::go_on;
  std::string bytes;
  for (const std::string& line : lines) bytes.append(line).append("\n");
  const std::expected<void, io::PrintError> written = io::write_stdout(bytes);
  if (written) return Flow::go_on;
  const domain::SystemError& system = written.error().system;
  if (system.code == EPIPE) return Flow::stop;
  return std::unexpected(domain::CoreError::history_access("stdout", system));
}

domain::Result<io::WatchStart> watch_start(const HistoryWatchArgs& args) {
  if (args.after) {
    const std::optional<domain::HistoryId> id = domain::parse_history_id(*args.after);
    if (!id) return std::unexpected(domain::CoreError::invalid_history_cursor(*args.after));
    return io::WatchAfter{*id};
  }
  if (args.all_time) return domain::HistoryWindow{domain::WindowAllTime{}};
  if (args.since) return domain::HistoryWindow{domain::WindowSince{*args.since}};
  if (args.days && *args.days != 0) return domain::HistoryWindow{domain::WindowDays{*args.days}};
  return io::WatchFromToday{};
}

domain::Result<domain::HistoryLabels> parse_watch_labels(const std::vector<std::string>& values) {
  std::expected<domain::HistoryLabels, std::string> labels = domain::parse_labels(values);
  if (labels) labels = domain::validate_labels(std::move(*labels));
  if (!labels) return std::unexpected(domain::CoreError::invalid_history_label(labels.error()));
  return std::move(*labels);
}

bool variant_passes(const std::optional<std::string>& wanted,
                    const std::optional<std::string>& variant) {
  return !wanted || variant == *wanted;
}

domain::Result<Flow> emit_watch_events(WatchFormat format,
                                       const std::vector<domain::HistoryEventLine>& events) {
  std::vector<std::string> lines;
  for (const domain::HistoryEventLine& line : events) {
    if (format == WatchFormat::text) {
      if (std::optional<std::string> text = domain::render_event_line(line.event)) {
        lines.push_back(std::move(*text));
      }
      continue;
    }
    std::expected<std::string, support::JsonError> text = domain::watch_event_text(line);
    if (!text) return std::unexpected(json_output_error(text.error()));
    lines.push_back(std::move(*text));
  }
  return write_stdout_lines(lines);
}

// The backlog's records under text are one view, render_history_record of
// them all less its trailing line feeds, printed as one "line". It is
// rendered and written a batch at a time (a view concatenates its records'
// blocks), so the blank line that ends a batch is held back until a next
// batch shows it was a separator; what is held when the backlog ends goes.
struct BacklogView {
  std::string held_line_feeds;
};

std::expected<std::string, support::JsonError> records_view(
    const std::vector<domain::NormalizedRecord>& records) {
  std::vector<domain::SessionEntry> entries(records.begin(), records.end());
  std::expected<std::vector<nlohmann::json>, support::JsonError> values =
      domain::session_entry_values(entries);
  if (!values) return std::unexpected(std::move(values).error());
  return domain::render_history_record(*values);
}

// Under text, a record after the backlog is its own view; under jsonl one
// envelope per record, backlog or not. `backlog` is the view the records
// continue, none after the backlog.
domain::Result<Flow> emit_watch_records(WatchFormat format,
                                        const std::vector<domain::NormalizedRecord>& records,
                                        BacklogView* backlog) {
  if (records.empty()) return Flow::go_on;
  std::vector<std::string> lines;
  if (format == WatchFormat::text) {
    std::expected<std::string, support::JsonError> view = records_view(records);
    if (!view) return std::unexpected(json_output_error(view.error()));
    std::string text = backlog != nullptr ? std::exchange(backlog->held_line_feeds, {}) : "";
    text += *view;
    const std::size_t kept = text.find_last_not_of('\n') + 1;
    if (backlog != nullptr && text.size() > kept + 1) {
      backlog->held_line_feeds.assign(text.size() - kept - 1, '\n');
    }
    text.resize(kept);
    lines.push_back(std::move(text));
  } else {
    for (const domain::NormalizedRecord& record : records) {
      std::expected<std::string, support::JsonError> text = domain::watch_record_text(record);
      if (!text) return std::unexpected(json_output_error(text.error()));
      lines.push_back(std::move(*text));
    }
  }
  return write_stdout_lines(lines);
}

// Prints what the queues hold: their events, then their records; the
// backlog's records a batch per write, later ones one write each.
domain::Result<Flow> emit_pending(const HistoryWatchArgs& args, io::WatchState& state,
                                  BacklogView* backlog) {
  std::vector<domain::HistoryEventLine> events = std::exchange(state.pending_events, {});
  std::vector<domain::NormalizedRecord> records = std::exchange(state.pending_records, {});
  std::erase_if(events, [&](const domain::HistoryEventLine& line) {
    return !variant_passes(args.variant, line.variant);
  });
  std::erase_if(records, [&](const domain::NormalizedRecord& record) {
    return !variant_passes(args.variant, record.run.variant);
  });

  if (args.events) {
    TRY_ASSIGN(const Flow flow, emit_watch_events(args.format, events));
    if (flow == Flow::stop) return flow;
  }
  if (backlog != nullptr) return emit_watch_records(args.format, records, backlog);
  for (domain::NormalizedRecord& record : records) {
    TRY_ASSIGN(const Flow flow, emit_watch_records(args.format, {std::move(record)}, nullptr));
    if (flow == Flow::stop) return flow;
  }
  return Flow::go_on;
}

// The store's drain: prints what it is handed and says whether to go on.
io::WatchDrain printing_drain(const HistoryWatchArgs& args, BacklogView* backlog) {
  return [&args, backlog](io::WatchState& state) -> domain::Result<bool> {
    TRY_ASSIGN(const Flow flow, emit_pending(args, state, backlog));
    return flow == Flow::go_on;
  };
}

}  // namespace

domain::Result<int> history_watch(const HistoryWatchArgs& args) {
  TRY_ASSIGN(const std::filesystem::path store,
             resolve_history_dir(args.history_dir, args.config, args.no_config));
  TRY_ASSIGN(const io::WatchStart start, watch_start(args));
  TRY_ASSIGN(domain::HistoryLabels labels, parse_watch_labels(args.label));
  io::WatchFilter filter{
      .labels = std::move(labels),
      .project_slug = resolve_project_filter(args.all_projects, args.project),
      .events = args.events,
      .session = args.session,
  };

  // The backlog is printed while it is read, so a store of any size never
  // sits in memory whole.
  BacklogView backlog;
  TRY_ASSIGN(io::WatchState state,
             io::watch_open(store, start, std::move(filter), printing_drain(args, &backlog)));
  if (state.stopped) return 0;
  TRY_ASSIGN(Flow flow, emit_pending(args, state, &backlog));
  state.drain = printing_drain(args, nullptr);
  while (flow == Flow::go_on) {
    // A reader that left between two batches ends the watch as a failed
    // write would: nothing more can be delivered.
    if (io::wait_before_next_poll(STDOUT_FILENO, io::k_watch_poll_period)) break;
    TRY(io::watch_poll(state));
    if (state.stopped) break;
    TRY_ASSIGN(flow, emit_pending(args, state, nullptr));
  }
  return 0;
}

}  // namespace tallyforge::app
