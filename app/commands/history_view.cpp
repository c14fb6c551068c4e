#include "app/commands/history_view.hpp"

#include <unistd.h>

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

domain::Result<void> made(std::expected<void, support::JsonError> piece) {
  if (!piece) return std::unexpected(domain::CoreError::json_output(piece.error().text()));
  return {};
}

domain::Result<void> printed(std::expected<void, io::PrintError> written) {
  if (!written) return std::unexpected(written.error().to_core_error());
  return {};
}

// The show document on standard output while its entries are still being
// read: their pieces go out a chunk at a time, so the memory holds one entry
// and a chunk whatever the session's size. A failure ends the printing
// where it stands, and what was not passed on yet is dropped.
class ShowPrinter {
 public:
  explicit ShowPrinter(domain::EmitFormat format) : m_document(m_out.text(), format) {}

  domain::Result<void> add(const domain::SessionEntry& entry) {
    TRY(made(m_document.add(entry)));
    return printed(m_out.pass_on());
  }

  domain::Result<void> finish() {
    TRY(made(m_document.finish()));
    return printed(m_out.finish());
  }

 private:
  io::StdoutChunks m_out;
  domain::SessionEntriesDocument m_document;
};

domain::Result<int> print_session_files(domain::EmitFormat format,
                                        const std::vector<fs::path>& files) {
  // Every file is opened before the first byte goes out, so one that is
  // gone or passed over fails the command with nothing printed. The
  // descriptors are not kept: a name can match more sessions than a process
  // may hold open. A file that goes away after this, or a read that fails
  // part way, fails the command after some of the document went out; the
  // status says so, and a JSON document is left unclosed.
  for (const fs::path& file : files) TRY(io::open_session_file(file));
  ShowPrinter printer(format);
  for (const fs::path& file : files) {
    TRY_ASSIGN(support::Fd fd, io::open_session_file(file));
    domain::Result<void> added;
    TRY(io::read_session_entries(std::move(fd), file, [&](domain::SessionEntry entry) {
      added = printer.add(entry);
      return added ? io::ScanStep::go_on : io::ScanStep::stop;
    }));
    TRY(added);
  }
  TRY(printer.finish());
  return 0;
}

domain::Result<int> print_record(domain::EmitFormat format, domain::NormalizedRecord record) {
  ShowPrinter printer(format);
  TRY(printer.add(domain::SessionEntry(std::move(record))));
  TRY(printer.finish());
  return 0;
}

}  // namespace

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
      return print_record(args.format, std::move(*record));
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
