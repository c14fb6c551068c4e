/*
 * Connects a run to the history store: a session is opened from the request and the resolved
 * settings, entries get their ids from it, and the finished results are appended under those ids.
 * The calls depend on each other in that order, because write_history_record skips an entry whose
 * begun flag DispatchHistory::begin has not set. The session pointer is shared by these steps, and
 * both accept null as "no history". Store errors on opening or appending become warnings here, so
 * the caller sees a null session or false instead of an error.
 */
#include "core/io/run/run_history.hpp"

#include "core/domain/errors.hpp"
#include "core/domain/history/history_names.hpp"
#include "core/domain/history/history_record.hpp"
#include "core/io/printer.hpp"
#include "core/support/assert.hpp"

namespace tallyforge::io {

namespace {

constexpr std::string_view k_incomplete_telemetry_note =
    "; the harness's output did not give the full timing of the run and its tool calls that a "
    "history record needs, so this run was not recorded";

// `--history-dir` as typed, else the configured `history_dir`; an empty
// value of either asks for the default directory.
std::optional<std::string> explicit_history_dir(const domain::RunRequest& request,
                                                const domain::FileConfig& config) {
  // Presence decides, not content: an option given as an empty path hides the configured
  // `history_dir` instead of falling through to it.
  if (request.history_dir) return request.history_dir->string();
  return config.history_dir;
}

// A given `--history-pointer-file` wins even when empty (which switches a
// configured pointer file off).
std::optional<std::filesystem::path> pointer_file(const domain::RunRequest& request,
                                                  const domain::FileConfig& config) {
  if (request.history_pointer_file) {
    if (request.history_pointer_file->empty()) return std::nullopt;
    return request.history_pointer_file;
  }
  if (config.history_pointer_file && !config.history_pointer_file->empty()) {
    return std::filesystem::path(*config.history_pointer_file);
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<HistorySession> open_history_writer(const domain::RunRequest& request,
                                                    const RunSettings& settings) {
  // Tested before the directory is resolved, so a dry run or a run with history off returns
  // without a warning and without opening a session.
  if (settings.print_command || !settings.history) return nullptr;
  const domain::FileConfig& config = settings.loaded.config;
  const std::optional<std::filesystem::path> store =
      default_history_dir(explicit_history_dir(request, config));
  if (!store) {
    write_warning(
        "history is enabled but no history directory could be resolved (pass --history-dir, set "
        "`history_dir`, or TALLYFORGE_HISTORY_DIR); skipping history for this run");
    return nullptr;
  }
  // Without a given name the first prompt supplies the default, even in a batch of several
  // prompts. The empty check keeps front() off an empty vector.
  const std::string name =
      request.history_name
          ? *request.history_name
          : domain::default_session_name(settings.prompts.empty() ? std::string_view()
                                                                  : settings.prompts.front());
  auto session = open_history_session(*store, settings.working_dir, name, settings.history_labels);
  if (!session) {
    write_warning("could not open a history file under `" + store->string() +
                  "`: " + domain::SystemError::from_os_error(session.error()).text() +
                  "; skipping history for this run");
    return nullptr;
  }
  (*session)->pointer_file = pointer_file(request, config);
  return std::move(*session);
}

void DispatchHistory::begin(std::size_t i) {
  if (session == nullptr) return;
  TALLYFORGE_ASSERT(i < selectors.size() && i < entries.size(),
                    "every dispatched entry has its history entry");
  // A second call for the same entry keeps the first id, so event lines and the final run record
  // stay under one id.
  if (entries[i].begun) return;
  entries[i].begun = true;
  entries[i].id = begin_history_run(*session, selectors[i]);
}

bool write_history_record(HistorySession* session, domain::PermissionMode mode,
                          std::string_view prompt, std::span<const domain::HarnessResult> results,
                          std::span<const HistoryEntry> entries) {
  if (session == nullptr) return false;
  bool recorded = false;
  // Result `i` belongs to entry `i`, and the shorter list ends the loop: with one result and three
  // entries, only entry 0 is written.
  for (std::size_t i = 0; i < results.size() && i < entries.size(); ++i) {
    if (!entries[i].begun) continue;
    const domain::HarnessResult& result = results[i];
    const LineAppend written = append_history_run(*session, entries[i].id, mode, result.model,
                                                  prompt, result, entries[i].written_events);
    // The written flag and the error are read separately, so an append that reports both counts as
    // recorded and still warns. The `or` keeps an earlier success when a later append fails.
    recorded = recorded || written.line_written;
    if (!written.error) continue;
    std::string warning = "could not write history record for `" + result.harness +
                          "`: " + domain::SystemError::from_os_error(*written.error).text();
    // The store's refusal names a schema rule; a user also needs to hear that
    // the run itself is not in the history, and that the harness's output is why.
    if (written.error->what == domain::k_incomplete_telemetry_error) {
      warning += k_incomplete_telemetry_note;
    }
    write_warning(warning);
  }
  return recorded;
}

std::string history_file_text(const HistorySession& session) {
  std::error_code error;
  // The overload with an error code does not throw, for example when the file no longer exists.
  const std::filesystem::path canonical = std::filesystem::canonical(session.session_file, error);
  return error ? session.session_file.string() : canonical.string();
}

}  // namespace tallyforge::io
