/*
 * Checks how one launch request and the process environment are split between a shared app-server
 * and the thread that runs on it. Variables with forwardable names go to the server's environment,
 * other usable ones go to the thread's set, and a request that cannot share a server gives no
 * launch at all. The tests start from one valid request and change it, so a different outcome
 * comes from that change or from the environment passed in.
 */
#include "core/domain/servers/thread_env.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallyforge::domain::servers {
namespace {

DispatchMarker thread_env_marker() { return *DispatchMarker::make("d-marker"); }

// The baseline is shareable because `app-server` follows the program; the arguments after it
// become the launch's own args.
ThreadLaunchRequest thread_env_request() {
  ThreadLaunchRequest request;
  request.argv = {"/bin/codex", "app-server", "--x"};
  request.cwd = "/work";
  return request;
}

TEST(ThreadEnv, ForwardableNamesByExactCase) {
  // Names match with exact case, so both `HTTP_PROXY` and `http_proxy` pass but `Http_Proxy` does
  // not. `LC_` and `CODEX_` are prefixes that may stand alone, while `LC` without the underscore
  // fails.
  for (const char* name :
       {"PATH", "HTTP_PROXY", "http_proxy", "LC_", "LC_ALL", "CODEX_", "CODEX_X", "OPENAI_API_KEY",
        "OPENAI_BASE_URL", "no_proxy", "SSL_CERT_FILE", "TALLYFORGE_INTERNAL_MOCK_HARNESS"}) {
    EXPECT_TRUE(is_forwardable_env_name(name)) << name;
  }
  for (const char* name :
       {"Http_Proxy", "path", "OPENAI_ORG", "LC", "TALLYFORGE_X", "lc_all", ""}) {
    EXPECT_FALSE(is_forwardable_env_name(name)) << name;
  }
}

TEST(ThreadEnv, LaunchesThatCannotShareGiveNone) {
  std::vector<ThreadLaunchRequest> requests(6, thread_env_request());
  requests[0].argv = {"/bin/codex"};
  requests[1].argv = {"/bin/codex", "exec"};
  requests[2].env_set = {{"", "v"}};
  requests[3].env_set = {{"A=B", "v"}};
  // The explicit length of 3 keeps the embedded NUL; without it the string would end after `x` and
  // be a valid value.
  requests[4].env_set = {{"A", std::string("x\0y", 3)}};
  requests[5].env_unset = {"A=B"};
  for (const ThreadLaunchRequest& request : requests) {
    // The environment holds a value that is not UTF-8, which would normally cause a warning. A
    // refused request must stay silent, since no thread will miss the variable.
    const auto collected = collect_thread_env(request, {{"BAD", "\xff"}}, thread_env_marker());
    EXPECT_FALSE(collected.launch.has_value());
    EXPECT_TRUE(collected.warnings.empty());
  }
}

TEST(ThreadEnv, SplitsTheDispatchEnvironment) {
  ThreadLaunchRequest request = thread_env_request();
  request.env_set = {{"SECRET", "s"}, {"LANG", "C"}};
  request.env_unset = {"DROPPED"};
  request.plugins = true;
  // Covers one rule per entry: a repeated name, a name in the wrong case, an unset name, one
  // overridden by the request, two inherited markers, and bad UTF-8 in a name and in a value.
  const EnvEntries process_env = {
      {"PATH", "/z"},
      {"PATH", "/a"},
      {"Http_Proxy", "h"},
      {"HOME", "/h"},
      {"DROPPED", "1"},
      {"LANG", "fr"},
      {"TALLYFORGE_APP_SERVER_MARKER", "inherited-server"},
      {"TALLYFORGE_DISPATCH_MARKER", "inherited-dispatch"},
      {"BAD\xff", "v"},
      {"VALUE", "\xfe"},
  };
  const auto collected = collect_thread_env(request, process_env, thread_env_marker());
  ASSERT_TRUE(collected.launch.has_value());
  const SharedLaunch& launch = *collected.launch;
  EXPECT_EQ(launch.program, "/bin/codex");
  EXPECT_EQ(launch.args, std::vector<std::string>{"--x"});
  EXPECT_TRUE(launch.plugins);
  // The smaller of two values of one forwardable name; set values win.
  EXPECT_EQ(launch.server_env, (EnvEntries{{"HOME", "/h"}, {"LANG", "C"}, {"PATH", "/a"}}));
  EXPECT_EQ(launch.dispatch_marker, thread_env_marker());
  // The second value of a forwarded name ("/z" for PATH) still reaches the thread.
  const std::map<std::string, std::string> expected_set = {
      {"Http_Proxy", "h"},
      {"PATH", "/z"},
      {"PWD", "/work"},
      {"SECRET", "s"},
      {"TALLYFORGE_DISPATCH_MARKER", "d-marker"},
  };
  // The whole map is compared, so `HOME` and `LANG` must not be repeated for the thread. `PWD`
  // comes from the request's cwd, and the inherited dispatch marker is replaced by this dispatch's
  // own.
  EXPECT_EQ(launch.thread_env.set, expected_set);
  // The server's marker is excluded by name, so the inherited value does not travel in the
  // thread's set.
  EXPECT_EQ(launch.thread_env.exclude, std::vector<std::string>{"TALLYFORGE_APP_SERVER_MARKER"});

  const std::string tail =
      " is not UTF-8, so it cannot travel to a shared codex app-server's thread; that thread's "
      "commands run without it";
  // One warning per lost variable. A name that is not UTF-8 is printed with U+FFFD in place of its
  // bad byte.
  EXPECT_EQ(collected.warnings, (std::vector<std::string>{"the variable BAD\xEF\xBF\xBD" + tail,
                                                          "the variable VALUE" + tail}));
}

TEST(ThreadEnv, WorkingDirectoryAgainstSetAndUnset) {
  ThreadLaunchRequest unset = thread_env_request();
  unset.env_unset = {"PWD", "HOME"};
  const auto without =
      collect_thread_env(unset, {{"PWD", "/old"}, {"HOME", "/h"}}, thread_env_marker());
  ASSERT_TRUE(without.launch.has_value());
  // Unsetting `PWD` wins twice: the inherited `/old` is dropped, and the cwd `/work` is not put in
  // its place.
  EXPECT_FALSE(without.launch->thread_env.set.contains("PWD"));
  EXPECT_TRUE(without.launch->server_env.empty());

  ThreadLaunchRequest set = thread_env_request();
  set.env_set = {{"PWD", "/mine"}};
  const auto with = collect_thread_env(set, {{"PWD", "/old"}}, thread_env_marker());
  ASSERT_TRUE(with.launch.has_value());
  // An explicit `PWD` in the request beats both the inherited value and the one derived from cwd.
  EXPECT_EQ(with.launch->thread_env.set.at("PWD"), "/mine");
}

}  // namespace
}  // namespace tallyforge::domain::servers
