// The cache directory holds, per catalog id, one of four states: none, fresh,
// stale and failed (a failure younger than 300 s and newer than the
// catalog). A launch reads the state without the lock first, because the
// common case (fresh) then costs one `--version` run and one read. Only a
// launch that must refresh takes the lock, and it checks the state again
// under the lock: launches that queued behind a refresh reuse its result
// instead of refreshing once more. A launch that gives up waiting records a
// failure of its own, so the launches after it stop waiting for 300 s.
#include "core/io/harness/model_catalog.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <limits>
#include <thread>

#include "core/domain/errors.hpp"
#include "core/domain/harness/model_catalog.hpp"
#include "core/io/harness/codex_home.hpp"
#include "core/io/process/child_process.hpp"
#include "core/io/state_dir.hpp"
#include "core/support/fs.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// The three files of one catalog id. The catalog's age is its modification time; a failure's time
// is read from the record's content.
struct CatalogPaths {
  std::string catalog;
  std::string lock;
  std::string failure;
};

// Wall-clock time, because it is compared with file times and with records other processes wrote;
// waits in this file use steady_clock instead. A clock set before 1970 reads as 0.
std::int64_t now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// Removals come last, so a name found in both env and unset ends up removed.
Environment launch_environment(const CatalogRequest& request) {
  Environment environment = Environment::inherit();
  for (const domain::EnvVar& pair : request.env) environment.set(pair.name, pair.value);
  for (const std::string& name : request.unset) environment.unset(name);
  return environment;
}

// Shared by the version probe and the app-server, so both run the same program in the same
// environment and directory.
Command catalog_command(const CatalogRequest& request, std::vector<std::string> args,
                        StdinMode stdin_mode) {
  Command command;
  command.program = request.bin;
  command.args = std::move(args);
  command.environment = launch_environment(request);
  command.working_dir = request.cwd;
  command.stdin_mode = stdin_mode;
  return command;
}

// The kind is tested first: a wait that ended for another reason has no exit status to decode.
bool exited_zero(const WaitOutcome& wait) {
  return wait.kind == WaitOutcome::Kind::exited && WIFEXITED(wait.raw_status) &&
         WEXITSTATUS(wait.raw_status) == 0;
}

std::string status_text(int raw_status) {
  if (WIFEXITED(raw_status)) return "exit status " + std::to_string(WEXITSTATUS(raw_status));
  if (WIFSIGNALED(raw_status)) return "signal " + std::to_string(WTERMSIG(raw_status));
  return "status " + std::to_string(raw_status);
}

// The output of `{bin} --version` when it exits 0 within 5 s.
std::optional<std::string> version_output(const CatalogRequest& request) {
  auto child =
      spawn_piped(catalog_command(request, {"--version"}, StdinMode::null_device), nullptr);
  if (!child) return std::nullopt;
  const WaitOutcome wait =
      wait_child_until(*child, steady_clock::now() + seconds(domain::k_catalog_version_seconds));
  const bool ok = exited_zero(wait);
  FinishedOutput output = finish_child(std::move(*child), !ok);
  if (!ok) return std::nullopt;
  return std::move(output.stdout_text);
}

// The cause of a failed read is dropped: callers treat a missing and an unreadable file alike.
std::optional<std::string> read_text(const std::string& path) {
  auto content = support::read_file(path);
  if (!content) return std::nullopt;
  return std::move(*content);
}

// Nanoseconds are cut to whole milliseconds: 12 s and 345,678,901 ns give 12345.
std::optional<std::int64_t> modified_ms(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
}

// The content is checked on each use, so a damaged catalog counts as none. Age plays no part here,
// which lets the failure paths offer a stale catalog.
std::optional<std::string> valid_catalog_path(const CatalogPaths& paths) {
  const auto content = read_text(paths.catalog);
  if (!content || !domain::is_valid_catalog(*content)) return std::nullopt;
  return paths.catalog;
}

std::optional<std::string> fresh_catalog_path(const CatalogPaths& paths,
                                              std::uint64_t refresh_seconds) {
  const auto modified = modified_ms(paths.catalog);
  if (!modified) return std::nullopt;
  // A file time ahead of the clock counts as age 0; a negative age would become a huge number in
  // the unsigned cast below and make the catalog look stale.
  const std::int64_t age_ms = std::max<std::int64_t>(now_ms() - *modified, 0);
  // Whole seconds are compared: with a limit of 300, an age of 299,999 ms gives 299 and is fresh,
  // 300,000 ms is stale. A limit of 0 makes every catalog stale.
  if (static_cast<std::uint64_t>(age_ms / 1000) >= refresh_seconds) return std::nullopt;
  return valid_catalog_path(paths);
}

// What a recent recorded failure imposes on this launch.
std::optional<CatalogOutcome> recorded_failure(const CatalogPaths& paths) {
  const auto content = read_text(paths.failure);
  if (!content) return std::nullopt;
  const auto failure = domain::read_catalog_failure(*content);
  if (!failure) return std::nullopt;
  const auto catalog_time = modified_ms(paths.catalog);
  // A catalog written after the failure supersedes it; at equal times the failure still stands.
  if (catalog_time && *catalog_time > failure->failed_at_ms) return std::nullopt;
  // now - failed_at_ms, saturating: a record from the far past has expired.
  std::int64_t elapsed = 0;
  if (__builtin_sub_overflow(now_ms(), failure->failed_at_ms, &elapsed)) {
    elapsed = std::numeric_limits<std::int64_t>::max();
  }
  if (elapsed >= domain::k_catalog_failure_ms) return std::nullopt;
  CatalogOutcome outcome;
  outcome.path = valid_catalog_path(paths);
  outcome.note = domain::catalog_failure_note(failure->reason, outcome.path.has_value());
  return outcome;
}

// Builds the same outcome that recorded_failure gives later launches. A record that cannot be
// written only lengthens the note; any valid catalog is still handed out.
CatalogOutcome record_failure(const CatalogPaths& paths, const std::string& reason,
                              std::int64_t failed_at_ms) {
  const auto written =
      support::replace_file(paths.failure, domain::write_catalog_failure({failed_at_ms, reason}));
  CatalogOutcome outcome;
  outcome.path = valid_catalog_path(paths);
  std::string note = domain::catalog_failure_note(reason, outcome.path.has_value());
  if (!written) {
    note += "; that failure could not be recorded at " + paths.failure + " (" +
            domain::SystemError::from_os_error(written.error()).text() +
            "), so the next launch tries the refresh again";
  }
  outcome.note = std::move(note);
  return outcome;
}

// Writes one line to the app-server's standard input without letting a
// closed pipe raise SIGPIPE on this thread.
void write_line_quietly(int fd, std::string_view line) {
  sigset_t broken_pipe;
  sigset_t previous;
  sigemptyset(&broken_pipe);
  sigaddset(&broken_pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &broken_pipe, &previous);
  (void)support::write_all(fd, line);
  // A zero timeout makes sigtimedwait poll. The pending SIGPIPE has to be consumed before the old
  // mask returns, or unblocking would deliver it and, by default, end the process.
  const timespec no_wait{};
  while (::sigtimedwait(&broken_pipe, nullptr, &no_wait) > 0) {
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Runs with the lock held. It starts the app-server, then polls the models cache in the Codex home
// until the file is accepted, the child exits or the deadline passes.
CatalogOutcome refresh_catalog(const CatalogPaths& paths, const CatalogRequest& request,
                               const fs::path& home, const std::string& version) {
  if (auto fresh = fresh_catalog_path(paths, request.refresh_seconds)) return {fresh, {}};
  if (auto failure = recorded_failure(paths)) return *failure;

  // Taken before the child starts, so a cache file left by an earlier run can be told from one
  // this child writes.
  const std::int64_t start_ms = now_ms();
  const auto deadline = steady_clock::now() + seconds(domain::k_catalog_refresh_seconds);
  auto child = spawn_piped(catalog_command(request,
                                           {"app-server", "--disable", "plugins", "--disable",
                                            "apps", "-c", "analytics.enabled=false", "--stdio"},
                                           StdinMode::pipe),
                           nullptr);
  if (!child) {
    return record_failure(paths,
                          "cannot start `" + request.bin + " app-server`: " +
                              domain::SystemError::from_os_error(child.error()).text(),
                          now_ms());
  }
  std::optional<support::Fd> input = child->take_stdin();
  // The pipe stays open after the request, since closing it would signal end of input while the
  // catalog is still awaited. A failed write is ignored: a child that has gone shows up in the
  // wait below.
  if (input) {
    std::string line(domain::probe_initialize_request());
    line += '\n';
    write_line_quietly(input->get(), line);
  }

  const std::string models_file = (home / "models_cache.json").string();
  // Reads the file anew on each call; content that is not accepted gives none, and the loop looks
  // again.
  const auto accepted = [&]() -> std::optional<std::string> {
    const auto content = read_text(models_file);
    if (!content) return std::nullopt;
    return domain::read_codex_models_cache(*content, start_ms, version);
  };
  std::optional<std::string> catalog;
  std::optional<std::string> reason;
  bool running = true;
  while (true) {
    // Tested before the deadline, so a catalog that arrived during the last wait is still taken.
    if ((catalog = accepted())) {
      // End of input asks the child to finish. It gets one second, and finish_child is told
      // whether it is still running.
      input.reset();
      const WaitOutcome wait = wait_child_until(*child, steady_clock::now() + seconds(1));
      running = wait.kind != WaitOutcome::Kind::exited;
      break;
    }
    const auto now = steady_clock::now();
    if (now >= deadline) {
      reason = "Codex wrote no fresh catalog to " + models_file + " within " +
               std::to_string(domain::k_catalog_refresh_seconds) + " s";
      break;
    }
    // This wait is also the polling interval: it ends early when the child exits, and 10 ms before
    // the deadline it lasts 10 ms, not 25.
    const WaitOutcome wait = wait_child_until(*child, std::min(deadline, now + milliseconds(25)));
    if (wait.kind == WaitOutcome::Kind::exited) {
      running = false;
      // The child may have written the file between the last look and its exit, so one more look
      // decides.
      if (!(catalog = accepted())) {
        reason = "the refresh `" + request.bin + " app-server` exited (" +
                 status_text(wait.raw_status) + ") before writing a fresh catalog";
      }
      break;
    }
  }
  (void)finish_child(std::move(*child), running);
  input.reset();

  // The reason is set here: each way out of the loop leaves either a catalog or a reason.
  if (!catalog) return record_failure(paths, *reason, now_ms());
  // The catalog is replaced before the failure record is removed. Should the removal fail, the
  // newer catalog still outranks the record in recorded_failure.
  if (auto written = support::replace_file(paths.catalog, *catalog); !written) {
    return record_failure(paths,
                          "cannot write " + paths.catalog + ": " +
                              domain::SystemError::from_os_error(written.error()).text(),
                          now_ms());
  }
  ::unlink(paths.failure.c_str());
  return {paths.catalog, {}};
}

}  // namespace

CatalogOutcome shared_codex_catalog(const CatalogRequest& request) {
  const std::optional<fs::path> home = launch_codex_home(request.env, request.unset, request.cwd);
  if (!home) return {};
  const std::optional<std::string> output = version_output(request);
  // Without a home, a usable version or a state root there is no id or place for a catalog, so
  // these returns carry neither path nor note.
  if (!output) return {};
  const std::optional<std::string> version = domain::codex_cli_version(*output);
  if (!version) return {};
  const std::optional<fs::path> root = state_root();
  if (!root) return {};

  const fs::path dir = *root / "codex-model-catalog";
  // The id is built from the whole version output, while the parsed version serves to check the
  // models cache.
  const std::string id = domain::catalog_id(home->string(), *output);
  const CatalogPaths paths{(dir / (id + ".json")).string(), (dir / (id + ".lock")).string(),
                           (dir / (id + ".failure.json")).string()};

  // Nothing in the cache is read or written before its directory passes the
  // state directory's checks: a catalog someone else put there would be
  // handed to Codex. A failure is not recorded there either.
  if (const auto opened = open_state_directory(dir); !opened) {
    return {std::nullopt, domain::catalog_unusable_note(
                              "cannot use " + dir.string() + ": " +
                              domain::SystemError::from_os_error(opened.error()).text())};
  }
  if (auto fresh = fresh_catalog_path(paths, request.refresh_seconds)) return {fresh, {}};
  if (auto failure = recorded_failure(paths)) return *failure;

  // flock belongs to the open file description, and each call opens its own, which is why threads
  // of one process exclude each other too. The file's content is never used.
  auto lock = support::open_file(paths.lock, O_WRONLY | O_CREAT, 0666);
  if (!lock) {
    return record_failure(paths,
                          "cannot open " + paths.lock + ": " +
                              domain::SystemError::from_os_error(lock.error()).text(),
                          now_ms());
  }
  const auto give_up = steady_clock::now() + seconds(domain::k_catalog_lock_wait_seconds);
  while (true) {
    // A blocking flock could not be bounded in time, hence the retries. An error other than a held
    // lock is retried in the same way until the wait runs out.
    if (::flock(lock->get(), LOCK_EX | LOCK_NB) == 0) {
      // The result is on disk before the lock is released, so the next holder finds it in its own
      // check.
      CatalogOutcome outcome = refresh_catalog(paths, request, *home, *version);
      ::flock(lock->get(), LOCK_UN);
      return outcome;
    }
    if (steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(milliseconds(25));
  }
  // Taken before the last look at the cache. If this launch gives up at 5000, a refresh stores its
  // catalog at 5040 and the failure is written at 5060, the record still says 5000 and the catalog
  // wins.
  const std::int64_t gave_up_at = now_ms();
  if (auto fresh = fresh_catalog_path(paths, request.refresh_seconds)) return {fresh, {}};
  if (auto failure = recorded_failure(paths)) return *failure;
  return record_failure(paths,
                        "another launch's refresh gave no fresh catalog within " +
                            std::to_string(domain::k_catalog_lock_wait_seconds) + " s",
                        gave_up_at);
}

}  // namespace tallyforge::io
