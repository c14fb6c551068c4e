#include "app/commands/history_view.hpp"

#include <unistd.h>

#include <iterator>

#include <nlohmann/json.hpp>

#include "app/commands/history_store_dir.hpp"
#include "core/domain/history/history_documents.hpp"
#include "core/io/config/config_discovery.hpp"
#include "core/io/history/history_listing.hpp"
#include "core/io/history/history_lookup.hpp"
#include "core/io/printer.hpp"
#include "core/support/fs.hpp"
#include "core/support/try.hpp"

namespace tallyforge::app {

namespace {

namespace fs = std::filesystem;

// The answers `show` gives with status 1: looked, and nothing was there.
int not_found(std::string_view message) {
  // One write, so the line stays whole beside other writers of stderr.
  (void)support::write_all(STDERR_FILENO, std::string("tallyforge: ").append(message).append("\n"));
  return 1;
}

std::string no_session_message(std::string_view kind, const fs::path& store) {
  return std::string("no ")
      .append(kind)
      .append(" history session found under `")
      .append(io::path_text(store))
      .append("`");
}

domain::Result<int> print_session_files(domain::EmitFormat format,
                                        const std::vector<fs::path>& files) {
  std::vector<domain::SessionEntry> entries;
  for (const fs::path& file : files) {
    TRY_ASSIGN(std::vector<domain::SessionEntry> read, io::read_session_records(file));
    std::move(read.begin(), read.end(), std::back_inserter(entries));
  }
  return print_session_records(format, entries);
}

}  // namespace

domain::Result<int> print_session_records(domain::EmitFormat format,
                                          const std::vector<domain::SessionEntry>& entries) {
  std::vector<nlohmann::json> values;
  if (format == domain::EmitFormat::text || format == domain::EmitFormat::text_explicit) {
    std::expected<std::vector<nlohmann::json>, support::JsonError> made =
        domain::session_entry_values(entries);
    if (!made) return std::unexpected(domain::CoreError::json_output(made.error().text()));
    values = std::move(*made);
  }
  TRY(io::print_document(domain::session_entries_forms(entries, values), format));
  return 0;
}

domain::Result<int> history_show(const HistoryShowArgs& args) {
  TRY_ASSIGN(const fs::path store,
             resolve_history_dir(args.history_dir, args.config, args.no_config));
  const domain::HistoryWindow window =
      domain::window_from_options(args.all_time, args.since, args.days);

  // A run named by its history id.
  if (!args.last && args.session) {
    if (std::optional<domain::HistoryId> id = domain::parse_history_id(*args.session)) {
      domain::Result<domain::NormalizedRecord> record =
          io::find_record_by_history_id(store, *id, window);
      if (!record) {
        if (record.error().kind() == domain::CoreErrorKind::history_record_not_indexed) {
          return not_found(record.error().message());
        }
        return std::unexpected(std::move(record).error());
      }
      return print_session_records(args.format, {domain::SessionEntry(std::move(*record))});
    }
  }

  // A session named by its id in this project: no index needed.
  const std::optional<std::string> filter = resolve_project_filter(args.all_projects, args.project);
  const std::string wanted = args.session.value_or("");
  if (filter && !args.last) {
    TRY_ASSIGN(const std::optional<fs::path> file, io::find_session_by_id(store, filter, wanted));
    if (file) return print_session_files(args.format, {*file});
  }

  // A session named by its name (or id) among the window's sessions.
  TRY_ASSIGN(const std::vector<domain::SessionRow> rows, io::query_sessions(store, filter, window));
  std::vector<fs::path> chosen;
  for (const domain::SessionRow& row : rows) {
    if (!args.last && row.id != wanted && row.name != wanted) continue;
    chosen.push_back(row.file);
    if (args.last || !args.all) break;
  }
  if (!chosen.empty()) return print_session_files(args.format, chosen);
  if (args.last) return not_found(no_session_message("any", store));

  TRY_ASSIGN(const std::optional<fs::path> file, io::find_session_by_id(store, filter, wanted));
  if (file) return print_session_files(args.format, {*file});
  return not_found(no_session_message("matching", store));
}

}  // namespace tallyforge::app
