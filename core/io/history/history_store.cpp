/*
 * Gives a run its session in the history store and appends its lines there, each followed by an
 * index entry that locates it. Opening a session resolves paths and takes directory handles; the
 * handles, names and labels then live in one HistorySession that later calls share. Each candidate
 * run gets its id first, then may write event lines while it is live, and at the end its leftover
 * events and its run line. A session line is written before its index entry, because the entry
 * carries the locator that the write returned. Failures come back as values, except a failed
 * pointer line, which is only warned about.
 */
#include "core/io/history/history_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "core/domain/harness/selection.hpp"
#include "core/domain/history/history_event_line.hpp"
#include "core/domain/history/history_line.hpp"
#include "core/domain/history/history_names.hpp"
#include "core/domain/history/history_pointer.hpp"
#include "core/domain/history/history_record.hpp"
#include "core/domain/history/history_time.hpp"
#include "core/io/history/history_files.hpp"
#include "core/io/history/history_readers.hpp"
#include "core/io/history/store_access.hpp"
#include "core/io/printer.hpp"
#include "core/io/state_dir.hpp"
#include "core/io/wall_clock.hpp"
#include "core/support/time/utc_time.hpp"

namespace tallyforge::io {

namespace fs = std::filesystem;
using support::OsError;

namespace {

std::string now_instant() { return support::format_utc_seconds(unix_now_seconds()); }

// Code 0 marks a failure found by checking data here, where no system call supplied an error
// number.
OsError invalid_data(std::string text) { return OsError{0, std::move(text)}; }

// Session parts, selector and pointer are all checked before the file is touched, so a rejected
// value leaves no partial line behind. The file is reached by its own path, not through the
// store's handles, since it may lie anywhere.
std::expected<void, OsError> append_pointer(HistorySession& session, const fs::path& file,
                                            const domain::HistoryId& id,
                                            std::string_view selector) {
  auto parts = domain::session_file_parts(session.store_dir, session.session_file,
                                          session.session_name, session.project, session.labels);
  if (!parts) return std::unexpected(invalid_data(parts.error()));
  const std::optional<domain::HarnessSelector> parsed = domain::parse_harness_selector(selector);
  if (!parsed)
    return std::unexpected(invalid_data("not a history pointer: `" + std::string(selector) +
                                        "` is not a harness selector"));
  auto pointer = domain::build_history_pointer(*parts, id, *parsed, now_instant());
  if (!pointer) return std::unexpected(invalid_data(pointer.error().text()));
  return append_pointer_line(file, domain::history_pointer_json(*pointer));
}

// Only the last path component is wanted, because the file is opened relative to the held
// project_dir handle rather than by its full path.
std::string session_file_name(const HistorySession& session) {
  return session.session_file.filename().native();
}

// Must be built from the line as written and the locator of that same write. A line without a
// harness_id is indexed under its plain harness name.
domain::EventIndexEntry event_entry(const HistorySession& session,
                                    const domain::HistoryEventLine& line, LineLocator at) {
  return domain::EventIndexEntry{
      .schema_version = std::string(domain::k_index_schema_version),
      .run_id = line.run_id,
      .event_index = line.event.index,
      .session_path = session.session_path,
      .project_slug = session.project_slug,
      .harness_id = line.harness_id.value_or(line.harness),
      .labels = session.labels,
      .locator = at,
  };
}

// The three harness fields of an event line, filled either by splitting a selector (live turns) or
// from the finished run line.
struct LineHarness {
  std::string harness;
  std::optional<std::string> variant;
  std::optional<std::string> harness_id;
};

// A live turn names its candidate by the selector "harness[:variant]".
LineHarness harness_of_selector(std::string_view selector) {
  // Splits at the first colon only: "a:b:c" gives harness "a", variant "b:c" and harness_id
  // "a:b:c". A bare "a" has no variant, while "a:" has an empty one, which is not the same as
  // none.
  const std::size_t colon = selector.find(':');
  if (colon == std::string_view::npos) {
    return {std::string(selector), std::nullopt, std::string(selector)};
  }
  return {std::string(selector.substr(0, colon)), std::string(selector.substr(colon + 1)),
          std::string(selector)};
}

// The caller chooses the schema version, as the live path and the end-of-run path pick it
// differently. The harness is taken by value so its strings can be moved into the line.
domain::HistoryEventLine event_line(const HistorySession& session, const domain::HistoryId& id,
                                    LineHarness harness, const domain::ActionEvent& event,
                                    std::string schema_version) {
  return domain::HistoryEventLine{
      .schema_version = std::move(schema_version),
      .run_id = id,
      .harness = std::move(harness.harness),
      .variant = std::move(harness.variant),
      .harness_id = std::move(harness.harness_id),
      .event = event,
      .session_name = domain::validate_session_name(session.session_name),
  };
}

}  // namespace

std::optional<fs::path> default_history_dir(const std::optional<std::string>& explicit_dir) {
  // An empty explicit directory counts as not given and falls through to the state root.
  if (explicit_dir && !explicit_dir->empty()) return fs::path(*explicit_dir);
  const std::optional<fs::path> root = state_root();
  if (!root) return std::nullopt;
  return *root / "history";
}

// The working directory is resolved before anything is created, so a bad one fails without leaving
// a store behind. The returned session has no pointer_file; unless the caller sets one, no pointer
// lines are written.
std::expected<std::unique_ptr<HistorySession>, OsError> open_history_session(
    const fs::path& store, const fs::path& working_dir, std::string_view name,
    domain::HistoryLabels labels) {
  const std::string session_name = domain::session_slug(name);
  std::error_code error;
  const fs::path project = fs::canonical(working_dir, error);
  if (error) return std::unexpected(OsError{error.value(), "canonicalize"});
  const std::string project_slug = domain::project_slug(project.string());
  // The pid keeps apart two processes that open a session of the same name within the same second.
  const std::string session_id = session_name + "-" +
                                 domain::format_utc_compact(unix_now_seconds()) + "-" +
                                 std::to_string(::getpid());

  auto store_handle = make_store_dir(store);
  if (!store_handle) return std::unexpected(store_handle.error());
  // Has to follow make_store_dir: canonical fails on a path that does not exist yet.
  fs::path store_dir = fs::canonical(store, error);
  if (error) return std::unexpected(OsError{error.value(), "canonicalize"});
  // A slug the session paths refuse (".index.d", an empty one) must not
  // name a directory made in the store either.
  std::optional<domain::SessionPath> path = domain::make_session_path(project_slug, session_id);
  if (!path) {
    return std::unexpected(invalid_data("`" + project_slug + "/" + session_id +
                                        "` cannot name a session file in the store"));
  }
  // The user may have moved the project's sessions and left a link: it is
  // followed when it passes the rule, never removed.
  auto project_dir = store_handle->make_subdir(project_slug, NameOwner::user);
  if (!project_dir) return std::unexpected(project_dir.error());
  auto session = std::make_unique<HistorySession>(std::move(*path), std::move(*store_handle),
                                                  std::move(*project_dir));
  // Built before store_dir is moved into the session on the next statement; swapped, it would
  // start from a moved-from path.
  session->session_file = store_dir / project_slug / (session_id + ".jsonl");
  session->store_dir = std::move(store_dir);
  session->session_id = session_id;
  session->session_name = session_name;
  session->project = project.string();
  session->project_slug = project_slug;
  session->labels = std::move(labels);
  return session;
}

// The id is returned whether or not the pointer line could be written, so pointer trouble never
// stops a run from being recorded.
domain::HistoryId begin_history_run(HistorySession& session, std::string_view selector) {
  const domain::HistoryId id{support::new_uuid_v7()};
  if (!session.pointer_file || session.pointer_warned.load()) return id;
  auto appended = append_pointer(session, *session.pointer_file, id, selector);
  // Several threads may fail at once after passing the check above; exchange lets just the first
  // of them print the warning.
  if (!appended && !session.pointer_warned.exchange(true)) {
    write_warning("could not append to history pointer file `" + session.pointer_file->string() +
                  "`: " + domain::SystemError::from_os_error(appended.error()).text() +
                  "; skipping pointer lines for this run");
  }
  return id;
}

std::expected<void, OsError> append_index_entry(const PrivateDir& store,
                                                const domain::HistoryIndexEntry& entry) {
  // Run entries and event entries keep the run's id under different field names; the visit yields
  // a reference into entry, whichever kind it holds.
  const domain::HistoryId& id = std::visit(
      [](const auto& e) -> const domain::HistoryId& {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, domain::RunIndexEntry>) {
          return e.history_id;
        } else {
          return e.run_id;
        }
      },
      entry);
  // Every entry of a run goes to the day its id was minted, so a run that
  // ends after midnight is found with its start.
  const std::int64_t seconds = id.uuid.version() == 7
                                   ? static_cast<std::int64_t>(id.uuid.unix_millis() / 1000)
                                   : unix_now_seconds();
  // Whole days since the Unix epoch, in UTC. An id minted at 1700000000000 ms gives 1700000000 s
  // and day 19675; if that run ends three hours later, on day 19676, its entries still go to the
  // segment of day 19675.
  const domain::UtcDate day{seconds / 86400};
  const domain::SegmentKind kind = std::holds_alternative<domain::RunIndexEntry>(entry)
                                       ? domain::SegmentKind::runs
                                       : domain::SegmentKind::events;
  auto index_dir = store.make_subdir(k_index_dir_name);
  if (!index_dir) return std::unexpected(index_dir.error());
  std::string line;
  domain::serialize_index_entry(entry, line);
  return append_segment_line(*index_dir, domain::segment_name(kind, day), line);
}

// The result separates two failures: line_written false means the session file did not get the
// event, true with an error means only its index entry is lacking.
LineAppend append_history_event(HistorySession& session, const domain::HistoryId& run_id,
                                std::string_view selector, const domain::ActionEvent& event) {
  // Live events carry the newer schema version only when they have a timing source.
  const std::string version = event.timing_source ? "1.10" : "1.1";
  const domain::HistoryEventLine line =
      event_line(session, run_id, harness_of_selector(selector), event, version);
  // Declared outside the block so the locator outlives the lock, which is released before the
  // index append.
  std::expected<LineLocator, OsError> at;
  {
    // Held across both open and write, so threads of this run append to the session file one at a
    // time.
    const std::lock_guard lock(session.session_file_lock);
    auto file = SessionFile::open(session.project_dir, session_file_name(session));
    if (!file) return {false, file.error()};
    at = file->write_line(domain::history_line_text(domain::HistoryLine(line)));
  }
  if (!at) return {false, at.error()};
  auto indexed = append_index_entry(session.store, event_entry(session, line, *at));
  return {true, indexed ? std::nullopt : std::optional(indexed.error())};
}

// Works in three stages: build and check the record, write the session lines under the lock, then
// append the index entries. Since the checks come first, a rejected record or timestamp leaves no
// event lines either.
LineAppend append_history_run(HistorySession& session, const domain::HistoryId& history_id,
                              domain::PermissionMode permission_mode,
                              const std::optional<std::string>& model, std::string_view prompt,
                              const domain::HarnessResult& outcome,
                              const std::set<std::uint64_t>& written_events) {
  domain::NewRunTarget target{
      .history_id = history_id,
      .session = session.session_id,
      .name = session.session_name,
      .labels = session.labels,
      .project = session.project,
      .timestamp = now_instant(),
      .permission_mode = permission_mode,
      .model = model,
      .prompt = std::string(prompt),
  };
  const domain::NormalizedRecord record = domain::build_run_record(std::move(target), outcome);
  auto run_line = domain::check_new_run_record(record);
  if (!run_line) return {false, invalid_data(run_line.error())};
  auto recorded_at = domain::parse_utc_instant(run_line->timestamp);
  if (!recorded_at) {
    return {false, invalid_data(domain::fmt_instant_error(recorded_at.error()))};
  }

  // Pointers into outcome.events, not copies; outcome must stay unchanged until the lines are
  // written.
  std::vector<const domain::ActionEvent*> events;
  if (outcome.events) {
    for (const domain::ActionEvent& event : *outcome.events) {
      // Skips events the live path already stored: with events 0, 1, 2 and written_events {0, 1},
      // only event 2 is appended here.
      if (!written_events.contains(event.index)) events.push_back(&event);
    }
  }
  // Stable, so events that share an index keep the order in which the outcome lists them.
  std::stable_sort(events.begin(), events.end(),
                   [](const auto* a, const auto* b) { return a->index < b->index; });

  std::vector<domain::HistoryIndexEntry> entries;
  {
    // One lock spans all the lines, so no other thread of the run can put its own between these
    // events and the run line that closes them.
    const std::lock_guard lock(session.session_file_lock);
    auto file = SessionFile::open(session.project_dir, session_file_name(session));
    if (!file) return {false, file.error()};
    for (const domain::ActionEvent* event : events) {
      // The harness fields come from the checked run line, not from a selector, so these events
      // agree with the run they belong to.
      const domain::HistoryEventLine line =
          event_line(session, history_id,
                     {run_line->harness, run_line->variant, run_line->harness_id}, *event, "1.10");
      auto at = file->write_line(domain::history_line_text(domain::HistoryLine(line)));
      // The flag speaks of the run line, so it is false even if earlier events reached the file.
      // Those stay there without index entries, which reindex_store can add later.
      if (!at) return {false, at.error()};
      entries.emplace_back(event_entry(session, line, *at));
    }
    auto at = file->write_line(domain::history_line_text(domain::HistoryLine(*run_line)));
    if (!at) return {false, at.error()};
    entries.emplace_back(domain::RunIndexEntry{
        .schema_version = std::string(domain::k_index_schema_version),
        .history_id = history_id,
        .session_path = session.session_path,
        .session = session.session_id,
        .name = session.session_name,
        .project_slug = session.project_slug,
        .harness_id = record.harness_id(),
        .labels = session.labels,
        .recorded_at = *recorded_at,
        .locator = *at,
    });
  }
  // Runs after the lock is released, in file order with the run entry last. The first failure ends
  // the loop, so the entries after it are not appended, yet line_written is true because the
  // session file is complete.
  for (const domain::HistoryIndexEntry& entry : entries) {
    if (auto appended = append_index_entry(session.store, entry); !appended) {
      return {true, appended.error()};
    }
  }
  return {true, std::nullopt};
}

}  // namespace tallyforge::io
