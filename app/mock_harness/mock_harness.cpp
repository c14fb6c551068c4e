// Mode selection of the mock harness.
//
// The checks run in one fixed order and the first that applies decides the
// mode. A few early steps are preliminary actions after which the selection
// goes on (the hold, the argument file, the Codex plugin load and catalog
// fetch), so one process can log its start-up and then serve a protocol.
// The order is part of the contract tests rely on: for example the turn log
// wins over the ACP log, and a reply after stdin lines makes the later
// probes unreachable.
#include "app/mock_harness/mock_harness.hpp"

#include <algorithm>
#include <string>

#include "app/mock_harness/acp.hpp"
#include "app/mock_harness/app_server_daemon/daemon.hpp"
#include "app/mock_harness/app_server_stdio.hpp"
#include "app/mock_harness/codex_cli.hpp"
#include "app/mock_harness/http_control.hpp"
#include "app/mock_harness/mock_common.hpp"
#include "app/mock_harness/mock_io.hpp"
#include "app/mock_harness/oneshot.hpp"
#include "app/mock_harness/probes.hpp"
#include "app/mock_harness/stream_turns.hpp"

namespace tallyforge::app {

namespace {

using namespace mock_harness;

constexpr std::uint64_t k_helper_nap_ms = 3600ULL * 1000;

// A child of the app-server daemon that only holds a process slot until a
// signal ends it.
[[noreturn]] void helper_sleeper() {
  for (;;) {
    sleep_ms(k_helper_nap_ms);
  }
}

Args collect_args(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string arg(argv[i]);
    if (!is_valid_utf8(arg)) {
      check_failed("argument " + std::to_string(i) + " is not valid UTF-8");
    }
    args.push_back(std::move(arg));
  }
  return args;
}

bool is_daemon_command_line(const Args& args) {
  return !args.empty() && args.front() == "app-server" &&
         std::find(args.begin(), args.end(), "--listen") != args.end();
}

}  // namespace

void mock_harness_main(int argc, char** argv) {
  // The process entry has set SIGPIPE to be ignored: a write to a reader
  // that went away fails with EPIPE, and each mode handles the failure.
  if (env_is_set("TALLYFORGE_MOCK_APP_SERVER_HELPER")) {
    helper_sleeper();
  }
  const Args args = collect_args(argc, argv);
  if (args.size() == 1 && args.front() == "--version") {
    mock_codex_version(args);
  }

  // Start-up actions; the selection goes on after each.
  if (const auto hold = env_given("MOCK_HOLD_FILE")) {
    mock_hold_until_released(*hold);
  }
  if (const auto argv_file = env_given("MOCK_ARGV_FILE")) {
    (void)replace_file(*argv_file, join_lines(args));
  }
  if (const auto log = mock_codex_env("MOCK_CODEX_PLUGINS_LOG")) {
    mock_codex_plugins_list(*log, args);
  }
  if (const auto log = mock_codex_env("MOCK_CODEX_CATALOG_LOG")) {
    mock_codex_model_catalog(*log, args);
  }
  mock_codex_resume_writer_check(args);

  // Modes; none of them returns.
  if (is_daemon_command_line(args)) {
    mock_daemon_main(args);
  }
  if (const auto ms = env_given("MOCK_NATIVE_GRANDCHILD_MS")) {
    mock_native_grandchild(*ms);
  }
  if (env_is_set("MOCK_ECHO_PWD")) {
    mock_echo_pwd();
  }
  if (const auto name = env_given("MOCK_ECHO_ENV")) {
    mock_echo_env(*name);
  }
  if (const auto path = env_given("MOCK_CAT_FILE")) {
    mock_cat_file(*path);
  }
  if (const auto log = env_given("MOCK_TURN_LOG")) {
    mock_turn_mode(*log);
  }
  if (const auto log = mock_codex_env("MOCK_CODEX_APP_SERVER_LOG")) {
    mock_app_server_stdio(*log);
  }
  if (const auto log = env_given("MOCK_ACP_LOG")) {
    mock_acp_agent(*log);
  }
  if (const auto log = env_given("MOCK_HTTP_CONTROL_LOG")) {
    mock_http_control_server(*log, args);
  }
  if (const auto count = env_given("MOCK_REPLY_AFTER_LINES")) {
    mock_reply_after_lines(*count);
  }
  if (env_is_set("MOCK_ECHO_STDIN")) {
    mock_echo_stdin();
  }
  if (const auto flag = env_given("MOCK_CAT_ARG_AFTER")) {
    mock_cat_arg_after(args, *flag);
  }
  if (const auto model = env_given("MOCK_FAIL_IF_MODEL")) {
    if (mock_model_requested(args, *model)) {
      mock_fail_model(*model);
    }
  }
  mock_default_reply(args);
}

}  // namespace tallyforge::app
