/*
 * Checks stop_server with real child processes that carry a marker in their environment. Each
 * child prints a ready line and then sleeps; the test fills an entry directory with a socket path
 * and, in one case, lease files, and stop_server gets that directory and a server record.
 * Afterwards the test asks whether each child exited or still runs. The record names pid 1, not a
 * child, so the marker is what links a child to it.
 */
#include "core/io/servers/app_server_stop.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/io/process/child_process.hpp"
#include "tests/unit/io/child_helpers.hpp"
#include "tests/unit/temp_dir.hpp"

namespace tallyforge::io {
namespace {

using namespace std::chrono_literals;

// The process id and counter keep markers apart between calls and between test programs running at
// once, so that no stop hits another test's child.
std::string stop_unique(const std::string& what) {
  static int counter = 0;
  return what + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

PipedChild stop_marked_child(const std::string& name, const std::string& value) {
  // exec turns the shell into sleep, leaving one process whose environment still has the marker.
  // The ready line shows that the shell is running before the test goes on.
  Command command = testing::shell("echo ready; exec sleep 100");
  command.environment.set(name, value);
  auto child = spawn_piped(std::move(command), nullptr);
  EXPECT_TRUE(child.has_value());
  EXPECT_EQ(testing::expect_line(*child), "ready\n");
  return std::move(*child);
}

bool stop_child_exited(PipedChild& child) {
  return wait_child_until(child, testing::patient_deadline()).kind == WaitOutcome::Kind::exited;
}

// A deadline 1 ms ahead makes this a quick look, whereas stop_child_exited waits up to the patient
// deadline.
bool stop_child_running(PipedChild& child) {
  return wait_child_until(child, std::chrono::steady_clock::now() + 1ms).kind ==
         WaitOutcome::Kind::still_running;
}

domain::servers::ServerRecord stop_record(std::optional<std::string> marker) {
  std::optional<domain::servers::ServerMarker> server_marker;
  if (marker) server_marker = *domain::servers::ServerMarker::make(*marker);
  return {1,
          *domain::servers::ProcessIdentity::make("1"),
          *domain::servers::LaunchArgv::make({"codex"}),
          domain::servers::StdioAddress{},
          std::nullopt,
          std::nullopt,
          server_marker,
          std::nullopt};
}

TEST(AppServerStop, StopsNotedDispatchesAndTheServerTreeThenTheSocket) {
  test_support::TempDir entry("stop-entry");
  std::filesystem::create_directories(entry / "leases");
  std::filesystem::create_directories(entry / "sock");
  // A plain file stands in for the socket; only its removal is checked.
  entry.write("sock/app-server.sock", "");
  const std::string server_marker = stop_unique("server");
  const std::string noted = stop_unique("noted");
  const std::string unnoted = stop_unique("unnoted");
  entry.write("leases/1-a.lease",
              R"({"pid":1,"identity":"1","note":{"marker":")" + noted + R"("}})");
  entry.write("leases/2-b.lease", R"({"pid":2,"identity":"2"})");
  // The note key appears twice, and the test counts such a file as unreadable: the marker in the
  // first note must not stop a process.
  entry.write("leases/3-c.lease",
              R"({"pid":3,"identity":"3","note":{"marker":")" + unnoted + R"("},"note":null})");
  // Neither this text nor the lease without a note may keep the first lease from being handled.
  entry.write("leases/4-d.lease", "not json");

  PipedChild server = stop_marked_child("TALLYFORGE_APP_SERVER_MARKER", server_marker);
  PipedChild dispatch = stop_marked_child("TALLYFORGE_DISPATCH_MARKER", noted);
  // Named only by a lease file that does not parse: left alone.
  PipedChild bystander = stop_marked_child("TALLYFORGE_DISPATCH_MARKER", unnoted);

  stop_server(entry.path(), stop_record(server_marker));
  EXPECT_TRUE(stop_child_exited(server));
  EXPECT_TRUE(stop_child_exited(dispatch));
  EXPECT_TRUE(stop_child_running(bystander));
  EXPECT_FALSE(std::filesystem::exists(entry / "sock/app-server.sock"));
}

TEST(AppServerStop, UnmarkedRecordStopsNoServerButRemovesTheSocket) {
  test_support::TempDir entry("stop-unmarked");
  std::filesystem::create_directories(entry / "sock");
  entry.write("sock/app-server.sock", "");
  const std::string marker = stop_unique("server");
  PipedChild server = stop_marked_child("TALLYFORGE_APP_SERVER_MARKER", marker);
  stop_server(entry.path(), stop_record(std::nullopt));  // no leases/ directory either
  EXPECT_TRUE(stop_child_running(server));
  EXPECT_FALSE(std::filesystem::exists(entry / "sock/app-server.sock"));
}

TEST(AppServerStop, SurvivorListForm) {
  EXPECT_EQ(pid_list_text({123, 456}), "[123, 456]");
  EXPECT_EQ(pid_list_text({}), "[]");
}

}  // namespace
}  // namespace tallyforge::io
