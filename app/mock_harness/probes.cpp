/*
 * Test probes for a mock harness process. Two kinds of wait, one for a file that lists this
 * process id and one for a file that merely exists, poll every 2 ms against a 30 s limit and
 * report a setting error when time runs out. The echo and cat probes all funnel into one helper
 * that writes a text and ends the process, so nothing after such a call runs. The grandchild probe
 * spawns a shell, waits for it and passes on its exit status.
 */
#include "app/mock_harness/probes.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>

#include "app/mock_harness/mock_io.hpp"
#include "core/support/text/trim.hpp"

extern char** environ;

namespace tallyforge::app::mock_harness {

namespace {

// The timeout messages below spell this limit out as "30s", so a new value has to be changed there
// too.
constexpr auto k_hold_limit = std::chrono::seconds(30);
constexpr std::uint64_t k_hold_poll_ms = 2;
// Must equal the "sleep 0.05" of the shell script below, as the tick count is computed from it.
constexpr std::uint64_t k_tick_ms = 50;

// The grandchild ignores SIGTERM and ticks for $1 times 50 ms, so a run
// engine that stops only the direct child, or only with SIGTERM, leaves it
// behind for a test to see.
constexpr std::string_view k_grandchild_script = R"(
            trap '' TERM
            printf '%s' "${MOCK_STDOUT:-}"
            printf '%s' "${MOCK_STDERR:-}" >&2
            i=0
            while [ "$i" -lt "$1" ]; do
                if [ -n "${MOCK_TICK_FILE:-}" ]; then
                    printf x >> "$MOCK_TICK_FILE"
                fi
                i=$((i + 1))
                sleep 0.05
            done
        )";

// Compares whole trimmed lines, not substrings, so a file holding "1234" does not release the
// process with id 123. One file can release several processes, one id per line.
bool names_pid(std::string_view content, std::string_view word) {
  while (!content.empty()) {
    const auto newline = content.find('\n');
    std::string_view line = content.substr(0, newline);
    // A last line without a newline is still checked: the whole rest is consumed, which ends the
    // loop.
    content.remove_prefix(newline == std::string_view::npos ? content.size() : newline + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (support::trim_white_space(line) == word) {
      return true;
    }
  }
  return false;
}

[[noreturn]] void print_and_end(std::string_view text) {
  (void)write_stdout(text);
  end_process(k_status_ok);
}

std::string env_value_or_empty(const char* name) { return env_given(name).value_or(""); }

int wait_for(pid_t pid) {
  int status = 0;
  pid_t rc = -1;
  // A signal may interrupt the wait while the child still runs, so EINTR starts it again.
  do {
    rc = ::waitpid(pid, &status, 0);
  } while (rc < 0 && errno == EINTR);
  // A child ended by a signal has no exit status, so it is reported with the same failure status
  // as a failed wait.
  if (rc < 0 || !WIFEXITED(status)) {
    return k_status_scripted_failure;
  }
  return WEXITSTATUS(status);
}

}  // namespace

void mock_hold_until_released(const std::string& path) {
  // Appending nothing tests that the file can be opened, so a bad path fails at once rather than
  // after 30 s. Failures at a later step than the open are ignored.
  const auto released = append_file(path, "");
  if (released && released->step == AppendFailure::Step::open) {
    setting_error("mock harness: MOCK_HOLD_FILE '" + path +
                  "' cannot be opened for a release to arrive in: " + released->error + "\n");
  }
  const std::string word = std::to_string(::getpid());
  // The steady clock keeps the limit independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + k_hold_limit;
  for (;;) {
    const auto content = read_file(path);
    // An unreadable file or one that is not valid UTF-8 counts as not released yet, and the next
    // poll reads it afresh.
    if (content && is_valid_utf8(*content) && names_pid(*content, word)) {
      return;
    }
    // Checked after the read, so the file is looked at at least once, and once more after the last
    // sleep.
    if (std::chrono::steady_clock::now() >= deadline) {
      setting_error("mock harness: MOCK_HOLD_FILE " + path + " never named pid " + word +
                    " within 30s\n");
    }
    sleep_ms(k_hold_poll_ms);
  }
}

void mock_wait_for_gate(const char* variable) {
  const std::optional<std::string> gate = env_given(variable);
  if (!gate) return;
  const auto deadline = std::chrono::steady_clock::now() + k_hold_limit;
  while (::access(gate->c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      setting_error(std::string("mock harness: ") + variable + " " + *gate +
                    " was not created within 30s\n");
    }
    sleep_ms(k_hold_poll_ms);
  }
}

void mock_wait_for_interrupt_gate() { mock_wait_for_gate("MOCK_INTERRUPT_GATE"); }

void mock_native_grandchild(const std::string& ms_text) {
  // Text that is no number counts as 0, and the floor of 1 gives at least one tick: "1000" makes
  // 20 ticks, "120" makes 2 and "49" makes 1.
  const std::uint64_t ticks =
      std::max<std::uint64_t>(parse_u64(ms_text).value_or(0) / k_tick_ms, 1);
  const std::string script(k_grandchild_script);
  const std::string ticks_text = std::to_string(ticks);
  std::string sh = "sh";
  std::string dash_c = "-c";
  // With "sh -c script", the next argument becomes $0, so this name has to stand before the tick
  // count for the script to see the count as $1.
  std::string name = "tallyforge-native-child";
  char* argv[] = {sh.data(),
                  dash_c.data(),
                  const_cast<char*>(script.c_str()),
                  name.data(),
                  const_cast<char*>(ticks_text.c_str()),
                  nullptr};

  // The shell starts with default dispositions (the mock ignores SIGPIPE)
  // and an empty mask; its own trap then ignores SIGTERM.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigfillset(&defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // The error number is the return value itself; errno is not consulted.
  const int rc = ::posix_spawnp(&pid, "sh", nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    end_process(k_status_scripted_failure);
  }
  end_process(wait_for(pid));
}

void mock_echo_pwd() { print_and_end("PWD=" + env_value_or_empty("PWD")); }

void mock_echo_env(const std::string& name) {
  print_and_end(name + "=" + env_value_or_empty(name.c_str()));
}

void mock_cat_file(const std::string& path) {
  const auto content = read_file(path);
  print_and_end(content && is_valid_utf8(*content) ? *content : "");
}

void mock_echo_stdin() {
  const auto content = read_to_end(STDIN_FILENO);
  print_and_end(content && is_valid_utf8(*content) ? *content : "");
}

void mock_cat_arg_after(const Args& args, const std::string& flag) {
  const auto it = std::find(args.begin(), args.end(), flag);
  // The helper does not return, so the element after the flag is read below only when it exists.
  if (it == args.end() || it + 1 == args.end()) {
    print_and_end("");
  }
  mock_cat_file(*(it + 1));
}

bool mock_model_requested(const Args& args, const std::string& model) {
  const auto it = std::find(args.begin(), args.end(), "--model");
  return it != args.end() && it + 1 != args.end() && *(it + 1) == model;
}

void mock_fail_model(const std::string& model) {
  const std::string message =
      env_given("MOCK_FAIL_STDERR").value_or("error: model not found: " + model);
  (void)write_stderr(message);
  end_process(k_status_scripted_failure);
}

}  // namespace tallyforge::app::mock_harness
