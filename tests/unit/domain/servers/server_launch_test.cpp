/*
 * Follows a server launch from its declared spec to a concrete argv, and then to the question of
 * whether a recorded server can serve a later launch. Rendering puts the address into the argv,
 * check_address_kind builds an unmarked launch that inherits its environment, and marker_env
 * builds a marked one that does not. The matching tests turn a launch into a record, as if its
 * server had been started, and compare other launches with it.
 */
#include "core/domain/servers/server_launch.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace tallyforge::domain::servers {
namespace {

constexpr std::array<std::string_view, 1> k_launch_serve = {"serve"};
// The `{address}` element is replaced at launch, so with TCP port 4100 these two become `--port
// 4100`.
constexpr std::array<std::string_view, 2> k_launch_port = {"--port", "{address}"};

HttpServerSpec launch_opencode_spec() {
  return HttpServerSpec{k_launch_serve, k_launch_port, {}, ServerTransport::tcp_loopback};
}

// Copies the argv, address and marker from the launch; the remaining fields are fixed fillers. The
// launch's environment has no place in the record, so it cannot affect matching.
ServerRecord launch_record_of(const ServerLaunch& launch) {
  return ServerRecord{9,
                      *ProcessIdentity::make("1"),
                      launch.argv,
                      launch.address,
                      std::nullopt,
                      std::nullopt,
                      launch.marker,
                      std::nullopt};
}

TEST(ServerLaunch, RenderReplacesEveryPlaceholder) {
  // A TCP address renders as its bare port, and two placeholders inside one element are both
  // replaced.
  EXPECT_EQ(render_argv({"x", "{address}", "a{address}b{address}"}, TcpAddress{4100}),
            (std::vector<std::string>{"x", "4100", "a4100b4100"}));
  // A stdio address renders as empty text, but its argument stays in the argv as an empty string.
  EXPECT_EQ(render_argv({"{address}"}, StdioAddress{}), std::vector<std::string>{""});
  EXPECT_EQ(render_argv({"unix://{address}"}, UnixSocketAddress{"/s"}),
            std::vector<std::string>{"unix:///s"});
}

TEST(ServerLaunch, ControlServerLaunchAndMatching) {
  const auto launch =
      check_address_kind("opencode", launch_opencode_spec(), {}, TcpAddress{4100}, {{"K", "v"}});
  ASSERT_TRUE(launch.has_value()) << launch.error();
  EXPECT_EQ(launch->argv.items(),
            (std::vector<std::string>{"opencode", "serve", "--port", "4100"}));
  EXPECT_FALSE(launch->clear_env);
  EXPECT_FALSE(launch->marker.has_value());

  // A server started on port 4100 serves a later launch that chose 4200.
  const ServerRecord record = launch_record_of(*launch);
  // The two rendered argvs differ in 4100 against 4200, so a match shows that the address part of
  // the argv is not compared literally.
  const auto later =
      check_address_kind("opencode", launch_opencode_spec(), {}, TcpAddress{4200}, {});
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(launch_matches(*later, record));

  const auto other_program =
      check_address_kind("opencode2", launch_opencode_spec(), {}, TcpAddress{4100}, {});
  // Same port, different program: an equal address does not make up for a different command.
  EXPECT_FALSE(launch_matches(*other_program, record));
  const auto extra =
      check_address_kind("opencode", launch_opencode_spec(), {"--v"}, TcpAddress{4100}, {});
  EXPECT_FALSE(launch_matches(*extra, record));
  // Only the address kind changes here; the argv still equals the recorded one, so the refusal
  // comes from the transport.
  ServerRecord stdio_record = record;
  stdio_record.address = StdioAddress{};
  EXPECT_FALSE(launch_matches(*later, stdio_record));

  HttpServerSpec socket_spec = launch_opencode_spec();
  socket_spec.transport = ServerTransport::unix_socket;
  EXPECT_EQ(check_address_kind("crush", socket_spec, {}, TcpAddress{1}, {}).error(),
            "a `Tcp` address cannot back a server declared as `UnixSocket`");
  // A program name made of blanks counts as missing.
  EXPECT_EQ(check_address_kind("  ", launch_opencode_spec(), {}, TcpAddress{1}, {}).error(),
            "a launch argv must name a program");
}

TEST(ServerLaunch, MarkedLaunchStartsFromItsOwnEnvironment) {
  const auto launch =
      marker_env({"codex", "app-server", "--listen", "unix://{address}"},
                 UnixSocketAddress{"/e/sock"}, {{"HOME", "/h"}}, *ServerMarker::make("m"));
  ASSERT_TRUE(launch.has_value());
  // With clear_env set, the entries in `env` have to be complete: the caller's HOME plus the
  // marker variable that marker_env adds.
  EXPECT_TRUE(launch->clear_env);
  EXPECT_EQ(launch->env, (EnvEntries{{"HOME", "/h"}, {"TALLYFORGE_APP_SERVER_MARKER", "m"}}));
  EXPECT_EQ(launch->argv.items().back(), "unix:///e/sock");
  EXPECT_TRUE(launch_matches(*launch, launch_record_of(*launch)));
}

}  // namespace
}  // namespace tallyforge::domain::servers
