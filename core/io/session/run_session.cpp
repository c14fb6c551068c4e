#include "core/io/session/run_session.hpp"

#include <algorithm>

#include "core/domain/history/history_names.hpp"
#include "core/io/printer.hpp"
#include "core/io/session/session_store.hpp"
#include "core/support/text/utf8.hpp"
#include "core/support/try.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;
using domain::CoreError;

// The path made absolute without resolving links; as built when that fails.
std::string shown_store_file(const fs::path& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  return (error ? path : absolute).string();
}

std::optional<domain::SessionFileProblem> problem_of(const SessionFileRead& read,
                                                     const domain::SessionRecord* record,
                                                     const std::string& project) {
  if (read.state == RecordState::damaged) {
    return read.holds_no_record ? domain::SessionFileProblem::no_record
                                : domain::SessionFileProblem::unusable;
  }
  // The record's directory is named after the project's slug, which
  // another project may share, and which anyone who could rename the
  // directories could point at another project's conversation: the record
  // says whose it is.
  if (record != nullptr && record->project != project) {
    return domain::SessionFileProblem::other_project;
  }
  return std::nullopt;
}

// The stored record of the binding's file when the run may resume it. A
// file that is there but cannot be resumed is warned about and, outside a
// dry run, renamed aside so the run's own record does not replace it; a
// rename that fails refuses the run rather than lose the file.
domain::Result<std::optional<domain::SessionRecord>> read_resumable_record(
    const domain::SessionBinding& binding, bool dry_run) {
  const auto refused = [&](const support::OsError& error) {
    return std::unexpected(CoreError::session_store_access(
        binding.sessions_dir.string(), domain::SystemError::from_os_error(error)));
  };
  auto read = read_session_file(binding.sessions_dir, binding.path);
  if (!read) return refused(read.error());
  std::optional<domain::SessionRecord> record =
      domain::current_session_record(std::move(read->record));
  const std::optional<domain::SessionFileProblem> problem =
      problem_of(*read, record ? &*record : nullptr, binding.project);
  if (!problem) return record;
  if (dry_run) return std::nullopt;
  const std::string_view suffix = domain::session_kept_suffix(*problem);
  auto kept = keep_session_file_aside(binding.sessions_dir, binding.path, suffix);
  if (!kept) return refused(kept.error());
  write_warning(
      domain::session_read_warning(binding.path.string(), binding.name, *problem, kept->string()));
  return std::nullopt;
}

}  // namespace

domain::Result<std::optional<domain::SessionBinding>> resolve_session_binding(
    const SessionRequest& request) {
  if (!request.session) return std::nullopt;
  if (request.batch) return std::unexpected(CoreError::session_with_batch());
  // A name whose record cannot be written would only show as a store file
  // that cannot be opened: say what is wrong before anything runs.
  if (const std::size_t slug = domain::session_slug(*request.session).size();
      slug > max_session_slug_bytes()) {
    return std::unexpected(
        CoreError::session_name_too_long(*request.session, slug, max_session_slug_bytes()));
  }
  if (request.session_dir && !support::is_valid_utf8(request.session_dir->native())) {
    return std::unexpected(
        CoreError::session_dir_not_utf8(support::decode_lossy(request.session_dir->native())));
  }
  std::optional<fs::path> dir = sessions_dir(request.session_dir);
  if (!dir) return std::unexpected(CoreError::no_session_store_dir());

  // A store that can never be written (a directory of another user's on
  // the way: root running with that user's HOME) is refused now; found
  // only after the run, the conversation would be lost with a warning.
  if (!request.dry_run) {
    if (auto made = prepare_session_store(*dir); !made) {
      return std::unexpected(CoreError::session_store_access(
          dir->string(), domain::SystemError::from_os_error(made.error())));
    }
  }

  domain::SessionBinding binding;
  binding.name = *request.session;
  binding.project = support::decode_lossy(request.working_dir);
  binding.sessions_dir = *dir;
  binding.path = session_file_path(*dir, request.working_dir, binding.name);
  TRY_ASSIGN(std::optional<domain::SessionRecord> record,
             read_resumable_record(binding, request.dry_run));
  TRY_ASSIGN(binding.harness,
             domain::choose_session_harness(record, request.selectors, request.candidates,
                                            request.fallback, request.control));
  TRY(domain::bind_session(binding, std::move(record)));
  const std::size_t count = std::min(request.selectors.size(), request.candidates.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (request.selectors[i] != binding.harness) continue;
    TRY_ASSIGN(
        const std::optional<std::string> warning,
        domain::check_control_continuation(binding, *request.candidates[i], request.control));
    if (warning && !request.dry_run) write_warning(*warning);
    break;
  }
  return binding;
}

std::optional<domain::SessionInfo> write_session_store(
    const std::optional<domain::SessionBinding>& binding, const domain::HarnessResult* result,
    bool dry_run) {
  if (!binding) return std::nullopt;
  domain::SessionStorePlan plan = domain::plan_session_store(*binding, result, dry_run);
  for (const std::string& warning : plan.warnings) write_warning(warning);
  if (plan.write) {
    const domain::SessionWrite& write = *plan.write;
    auto written =
        write_session_file(binding->sessions_dir, binding->path, binding->project, write.harness,
                           binding->name, write.token, write.existing ? &*write.existing : nullptr);
    if (!written) {
      write_warning(domain::session_write_warning(
          binding->path.string(), domain::SystemError::from_os_error(written.error()).text()));
    }
  }
  plan.info.store_file = shown_store_file(binding->path);
  return std::move(plan.info);
}

}  // namespace tallyforge::io
