/*
 * Covers the parts of a mock Codex start that hang on its arguments: the version answer, the check
 * for a thread's active writer, feature switches and the plugin log. The writer check and the
 * plugin log return without effect when the subcommand does not concern them, whereas the version
 * answer always ends the process. The plugin log relies on the feature switches to decide whether
 * it reads the plugins directory at all. Malformed settings end the process instead of falling
 * back to a default.
 */
#include "app/mock_harness/codex_cli.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/mock_harness/mock_io.hpp"
#include "core/support/json/json_write.hpp"

namespace tallyforge::app::mock_harness {

namespace {

constexpr std::string_view k_default_version_text = R"({"result":"mock ok"})";

// The directory names under $CODEX_HOME/plugins, sorted by bytes; a
// missing directory has none.
std::vector<std::string> plugin_directories(const std::string& codex_home) {
  const std::string dir_path = codex_home + "/plugins";
  DIR* dir = ::opendir(dir_path.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) {
      return {};
    }
    mock_fatal("$CODEX_HOME/plugins could not be read: " + error_text(errno));
  }
  // Tested after the directory has opened, so a missing directory still yields an empty list under
  // this fault.
  if (mock_codex_env_raw("MOCK_CODEX_PLUGINS_LIST_FAULT")) {
    ::closedir(dir);
    mock_fatal("$CODEX_HOME/plugins could not be read: injected listing fault");
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      // Saved first, since closedir may change errno.
      const int error = errno;
      ::closedir(dir);
      if (error == 0 || error == ENOENT) {
        break;
      }
      mock_fatal("$CODEX_HOME/plugins could not be read: " + error_text(error));
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    struct stat info {};
    // With flags of 0 symbolic links are followed: a link to a directory is listed, and a dangling
    // link ends the process.
    if (::fstatat(::dirfd(dir), entry->d_name, &info, 0) != 0) {
      const int error = errno;
      mock_fatal("$CODEX_HOME/plugins entry `" + lossy_utf8(name) +
                 "` could not be read: " + error_text(error));
    }
    if (S_ISDIR(info.st_mode)) {
      names.push_back(lossy_utf8(name));
    }
  }
  // readdir promises no order, so sorting keeps the logged list stable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string process_id_text() { return std::to_string(::getpid()); }

std::string nanos_since_epoch_text() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock before 1970 gives 0, which keeps a minus sign out of the build text.
  return std::to_string(nanos < 0 ? 0 : nanos);
}

// The thread id of `exec resume [OPTIONS] <id> ...`: the first operand
// after "resume" (the options that take a value skipped with it); none
// for `--last` or when there is no operand.
std::optional<std::string> resumed_thread(const Args& args) {
  static constexpr std::string_view k_valued[] = {"-c",
                                                  "--config",
                                                  "-m",
                                                  "--model",
                                                  "--enable",
                                                  "--disable",
                                                  "-p",
                                                  "--profile",
                                                  "-i",
                                                  "--image",
                                                  "-o",
                                                  "--output-last-message",
                                                  "--output-schema"};
  // Starts past "exec resume". For `exec resume -c x=1 abc`, index 2 is a valued option, so index
  // 3 is skipped and index 4 gives "abc".
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--last") return std::nullopt;
    if (std::find(std::begin(k_valued), std::end(k_valued), arg) != std::end(k_valued)) {
      ++i;
      continue;
    }
    // Other dash words, such as `--model=x`, are skipped alone. An option that takes a separate
    // value must be in k_valued, or that value would be returned as the thread id.
    if (!arg.starts_with("-")) return arg;
  }
  return std::nullopt;
}

}  // namespace

// Home "/h" and thread "t1" give "/h/sessions/writer-t1.lock". The id goes in unchanged, so
// keeping slashes out is up to the caller.
std::string codex_thread_writer_path(std::string_view codex_home, std::string_view thread_id) {
  std::string path(codex_home);
  path.append("/sessions/writer-").append(thread_id).append(".lock");
  return path;
}

void mock_codex_resume_writer_check(const Args& args) {
  if (args.size() < 3 || args[0] != "exec" || args[1] != "resume") {
    return;
  }
  const auto home = env_given("CODEX_HOME");
  const auto thread = resumed_thread(args);
  // An id with a slash would make the path name a file in another directory, so such ids skip the
  // check.
  if (!home || !thread || thread->find('/') != std::string::npos || *thread == "." ||
      *thread == "..") {
    return;
  }
  // A file that cannot be opened, including one that does not exist, means no writer. O_NONBLOCK
  // keeps the open from waiting if the path is a FIFO.
  const int fd = ::open(codex_thread_writer_path(*home, *thread).c_str(),
                        O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    return;
  }
  // A shared lock fails only against an exclusive holder, so several checks at once do not mistake
  // each other for a writer. Failures other than EWOULDBLOCK count as not held, and closing the
  // descriptor drops a lock that was gained.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  if (held) {
    (void)write_stderr("Error: thread/resume: thread/resume failed: thread " + *thread +
                       " already has an active writer (code -32600)\n");
    end_process(k_status_scripted_failure);
  }
}

// A feature is on by default. The last matching `-c` setting wins among its kind, `--enable`
// overrides a false one, and `--disable` beats both wherever it stands: `-c features.apps=false
// --enable apps` is on, and adding `--disable apps` turns it off.
bool mock_feature_enabled(const Args& args, std::string_view name) {
  const std::string setting = "features." + std::string(name) + "=";
  bool config_value = true;
  bool enabled = false;
  bool disabled = false;
  // Adding 1 to i, not subtracting from size(), avoids unsigned wrap-around on an empty list. A
  // flag in last place has no value and is ignored.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    const std::string& flag = args[i];
    const std::string& value = args[i + 1];
    if (flag == "-c") {
      if (value == setting + "true") {
        config_value = true;
      } else if (value == setting + "false") {
        config_value = false;
      }
    } else if (flag == "--enable" && value == name) {
      enabled = true;
    } else if (flag == "--disable" && value == name) {
      disabled = true;
    }
  }
  return (config_value || enabled) && !disabled;
}

std::optional<std::uint64_t> mock_millis_env(std::string_view name) {
  const auto text = mock_codex_env(name);
  if (!text) {
    return std::nullopt;
  }
  const auto millis = parse_u64(*text);
  if (!millis) {
    mock_fatal(std::string(name) + " must be whole milliseconds, got `" + *text + "`");
  }
  return *millis;
}

void mock_codex_version(const Args& args) {
  if (const auto delay = mock_millis_env("MOCK_CODEX_VERSION_DELAY_MS")) {
    sleep_ms(*delay);
  }
  if (const auto argv_file = env_given("MOCK_ARGV_FILE")) {
    (void)replace_file(*argv_file, join_lines(args));
  }
  std::string text;
  // A version of "1.2.3" prints "codex-cli 1.2.3" and a newline, while MOCK_STDOUT is used as it
  // stands, with none added.
  if (const auto version = mock_codex_env("MOCK_CODEX_VERSION")) {
    text = "codex-cli " + *version + "\n";
  } else {
    text = env_given("MOCK_STDOUT").value_or(std::string(k_default_version_text));
  }
  // Each start reports a different build, as a Codex upgraded under a
  // running server would.
  if (env_given("CODEX_MOCK_FAULT") == "vary-version") {
    // The trailing newline is trimmed so the suffix lands on the same line. The time is added
    // because process ids can be reused.
    text = std::string(trim_space_end(text)) + " build-" + process_id_text() + "-" +
           nanos_since_epoch_text() + "\n";
  }
  (void)write_stdout(text);

  // Read after the text is written, so a malformed exit status still leaves the version on
  // standard output. MOCK_EXIT counts only when the Codex-specific variable is absent.
  auto status_text = mock_codex_env("MOCK_CODEX_VERSION_EXIT");
  if (!status_text) {
    status_text = env_given("MOCK_EXIT");
  }
  if (!status_text) {
    end_process(k_status_ok);
  }
  const auto status = parse_i32(*status_text);
  if (!status) {
    mock_fatal("`--version`'s exit code must be a number, got `" + *status_text + "`");
  }
  end_process(*status);
}

void mock_codex_plugins_list(const std::string& log_path, const Args& args) {
  if (args.empty() || (args.front() != "app-server" && args.front() != "exec")) {
    return;
  }
  // With plugins off, CODEX_HOME is not consulted and the logged list is empty.
  const bool plugins = mock_feature_enabled(args, "plugins");
  std::vector<std::string> loaded;
  if (plugins) {
    const auto codex_home = env_raw("CODEX_HOME");
    if (!codex_home) {
      mock_fatal("MOCK_CODEX_PLUGINS_LOG loads plugins from CODEX_HOME, which is unset");
    }
    loaded = plugin_directories(*codex_home);
  }
  // catalog_fetched repeats the plugins switch; nothing is fetched here. A failure to list the
  // directory ends the process before this point, so it leaves no log line.
  const nlohmann::json line = {{"catalog_fetched", plugins},
                               {"loaded", loaded},
                               {"plugins", plugins},
                               {"subcommand", args.front()}};
  if (const auto failure = append_file(log_path, support::to_json_text(line) + "\n")) {
    mock_abort(failure->step == AppendFailure::Step::open
                   ? "MOCK_CODEX_PLUGINS_LOG could not be opened"
                   : "MOCK_CODEX_PLUGINS_LOG could not be written",
               failure->error);
  }
}

}  // namespace tallyforge::app::mock_harness
