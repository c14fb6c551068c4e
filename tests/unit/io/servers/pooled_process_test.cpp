#include "core/io/servers/pooled_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/io/servers/pool_files.hpp"
#include "core/io/servers/socket_path.hpp"
#include "core/support/fs.hpp"
#include "tests/unit/io/child_helpers.hpp"
#include "tests/unit/temp_dir.hpp"

namespace tallyforge::io {
namespace {

using domain::servers::LeaseHolder;
using domain::servers::ProcessIdentity;
using domain::servers::ServerLaunch;
using namespace std::chrono_literals;

bool pooled_gone(pid_t pid) { return ::kill(pid, 0) != 0; }

// Waits, within the tests' patience, for `done`.
template <class Predicate>
bool pooled_eventually(Predicate done) {
  const auto deadline = testing::patient_deadline();
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string pooled_read(const std::filesystem::path& path) {
  auto text = support::read_file(path.string());
  return text ? *text : std::string("<unreadable>");
}

ServerLaunch pooled_sleep_launch(const std::string& marker) {
  auto launch = domain::servers::marker_env(
      {"/bin/sleep", "{address}"}, domain::servers::TcpAddress{100}, {{"HOME", "/pooled-home"}},
      *domain::servers::ServerMarker::make(marker));
  EXPECT_TRUE(launch.has_value());
  return *launch;
}

TEST(PooledProcess, IdentityIsCountedAfterTheLastParenthesis) {
  const std::string fields_3_to_21 = "S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18";
  EXPECT_EQ(identity_from_stat("42 (a) b) " + fields_3_to_21 + " 98765 19 20\n")->text(), "98765");
  EXPECT_EQ(identity_from_stat("42 (x) " + fields_3_to_21 + " 55")->text(), "55");
  EXPECT_FALSE(identity_from_stat("42 (x) " + fields_3_to_21).has_value());
  EXPECT_FALSE(identity_from_stat("42 x " + fields_3_to_21 + " 55").has_value());

  // A real program named "a) b", started through a link of that name.
  test_support::TempDir dir("pooled-stat");
  std::filesystem::create_symlink("/bin/sleep", dir / "a) b");
  Command command;
  command.program = (dir / "a) b").string();
  command.args = {"100"};
  command.stdout_mode = command.stderr_mode = OutputMode::null_device;
  auto child = spawn_process(std::move(command), nullptr);
  ASSERT_TRUE(child.has_value()) << child.error().text();
  const std::string stat = pooled_read("/proc/" + std::to_string(child->pid()) + "/stat");
  ASSERT_NE(stat.find("(a) b)"), std::string::npos) << stat;

  const auto identity = process_identity(child->pid());
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->text().find_first_not_of("0123456789"), std::string::npos);
  const auto pid = static_cast<std::uint32_t>(child->pid());
  EXPECT_TRUE(holder_alive(LeaseHolder{pid, *identity}));
  // The same pid with another start time is a recycled pid: not alive.
  EXPECT_FALSE(holder_alive(LeaseHolder{pid, *ProcessIdentity::make(identity->text() + "0")}));
  child->stop();
  EXPECT_FALSE(holder_alive(LeaseHolder{pid, *identity}));
  EXPECT_FALSE(process_identity(child->pid()).has_value());
}

TEST(PooledProcess, ServerStartsDetachedRecordedAndStops) {
  test_support::TempDir entry("pooled-entry");
  // A descriptor without close-on-exec must still not reach the server.
  const support::Fd leaked(::dup(STDERR_FILENO));
  ASSERT_TRUE(leaked.valid());

  const ServerLaunch launch = pooled_sleep_launch("pooled-marker");
  const auto record = spawn_server(entry.path(), launch, 1500ms);
  ASSERT_TRUE(record.has_value()) << record.error().text();
  const auto pid = static_cast<pid_t>(record->pid);
  const std::string proc = "/proc/" + std::to_string(pid);

  EXPECT_EQ(process_identity(pid), record->identity);
  EXPECT_EQ(record->argv.items(), (std::vector<std::string>{"/bin/sleep", "100"}));
  EXPECT_EQ(record->marker, launch.marker);
  EXPECT_EQ(record->linger_ms, 1500U);
  EXPECT_FALSE(record->idle_since.has_value());
  EXPECT_EQ(read_server_record(entry.path()), *record);
  struct stat info {};
  ASSERT_EQ(::stat((entry / "server.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600U);
  EXPECT_FALSE(std::filesystem::exists(entry / "server.json.tmp"));

  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd"), entry.path());
  // The kernel fills in the environment's range only as the exec finishes,
  // which can be just after the spawn returned.
  std::string environment;
  pooled_eventually([&] {
    environment = pooled_read(proc + "/environ");
    return !environment.empty();
  });
  EXPECT_EQ(environment, std::string("HOME=/pooled-home") + '\0' +
                             "TALLYFORGE_APP_SERVER_MARKER=pooled-marker" + '\0');
  // The new program's loader opens its libraries on descriptor 3 for a
  // moment after the exec; what we gave the server is what stays.
  const std::set<std::string> given = {"0", "1", "2"};
  std::set<std::string> fds;
  pooled_eventually([&] {
    fds.clear();
    for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd")) {
      fds.insert(fd.path().filename().string());
    }
    return fds == given;
  });
  EXPECT_EQ(fds, given);

  ASSERT_EQ(::kill(-pid, SIGTERM), 0);
  EXPECT_TRUE(wait_spawned_server(pid));
  EXPECT_TRUE(pooled_gone(pid));
  EXPECT_FALSE(wait_spawned_server(pid));
}

TEST(PooledProcess, ExitedServersAreReapedAndUnmarkedOnesGetNoLinger) {
  test_support::TempDir entry("pooled-reap");
  auto launch = domain::servers::check_address_kind("/bin/true", domain::HttpServerSpec{}, {},
                                                    domain::servers::TcpAddress{1}, {});
  ASSERT_TRUE(launch.has_value());
  const auto record = spawn_server(entry.path(), *launch, 1500ms);
  ASSERT_TRUE(record.has_value()) << record.error().text();
  EXPECT_FALSE(record->linger_ms.has_value());
  EXPECT_FALSE(record->marker.has_value());
  const auto pid = static_cast<pid_t>(record->pid);
  // An exited server stays a zombie (answering signal 0) until a reap.
  EXPECT_TRUE(pooled_eventually([pid] {
    reap_spawned_servers();
    return pooled_gone(pid);
  }));
  EXPECT_FALSE(wait_spawned_server(pid));
}

TEST(PooledProcess, StartFailuresAreReturned) {
  test_support::TempDir entry("pooled-fail");
  ServerLaunch launch = pooled_sleep_launch("m");
  launch.argv = *domain::servers::LaunchArgv::make({(entry / "missing").string()});
  const auto missing = spawn_server(entry.path(), launch, 0ms);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "posix_spawn: No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(entry / "server.json"));
}

TEST(PooledProcess, ServerWithoutIdentityIsKilledWithItsGroup) {
  test_support::TempDir entry("pooled-noid");
  testing::SubreaperScope reaper;
  // The server writes the pid with a builtin and execs sleep, so the shell
  // never waits for a child: a shell blocked in wait() when the group is
  // killed can reap the background process first and hide how it ended.
  auto launch = domain::servers::check_address_kind(
      "/bin/sh", domain::HttpServerSpec{}, {"-c", "sleep 100 & echo $! > bg; exec sleep 100"},
      domain::servers::TcpAddress{1}, {});
  ASSERT_TRUE(launch.has_value());
  pid_t server = 0;
  pid_t background = 0;
  const auto unreadable = [&](pid_t pid) -> std::optional<ProcessIdentity> {
    server = pid;
    // echo writes the whole line at once; the file exists empty before that.
    pooled_eventually([&] { return pooled_read(entry / "bg").ends_with('\n'); });
    background = std::stoi(pooled_read(entry / "bg"));
    return std::nullopt;
  };
  const auto record = spawn_server(entry.path(), *launch, 0ms, unreadable);
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().text(),
            "could not read the identity of spawned server pid " + std::to_string(server));
  EXPECT_TRUE(pooled_gone(server));
  EXPECT_FALSE(wait_spawned_server(server));
  EXPECT_FALSE(std::filesystem::exists(entry / "server.json"));
  int signal_number = 0;
  EXPECT_TRUE(testing::ended_by_signal(background, &signal_number));
  EXPECT_EQ(signal_number, SIGKILL);
}

TEST(PoolFiles, UnreadableRecords) {
  test_support::TempDir entry("pool-files");
  EXPECT_FALSE(read_server_record(entry.path()).has_value());
  for (const std::string& text : std::vector<std::string>{"{", "{\"pid\":\"\xff\"}"}) {
    entry.write("server.json", text);
    EXPECT_FALSE(read_server_record(entry.path()).has_value());
  }
}

TEST(SocketPath, OneLevelOfLinkIsResolved) {
  test_support::TempDir dir("socket-path");
  std::filesystem::create_directories(dir / "d");
  std::filesystem::create_symlink("real.sock", dir / "d/relative");
  std::filesystem::create_symlink("/run/abs.sock", dir / "absolute");
  std::filesystem::create_symlink(dir / "d/relative", dir / "chain");
  EXPECT_EQ(resolve_symlink(dir / "d/relative"), dir / "d/real.sock");
  EXPECT_EQ(resolve_symlink(dir / "absolute"), "/run/abs.sock");
  EXPECT_EQ(resolve_symlink(dir / "chain"), dir / "d/relative");
  EXPECT_EQ(resolve_symlink(dir / "d"), dir / "d");
  EXPECT_EQ(resolve_symlink(dir / "missing"), dir / "missing");
}

// A relative target is walked from the link's own directory, as connect(2)
// would walk it: the result is the short path the link leads to, not the
// long way through the link's directory and back.
TEST(SocketPath, RelativeTargetIsResolvedFromTheLinksDirectory) {
  test_support::TempDir dir("socket-relative");
  const std::filesystem::path deep = dir / (std::string(90, 'e') + "/sock");
  std::filesystem::create_directories(deep);
  std::filesystem::create_directories(dir / "run/inner");
  std::filesystem::create_directory_symlink(dir / "run/inner", deep.parent_path() / "via");
  std::filesystem::create_symlink("../../run/x.sock", deep / "app-server.sock");
  std::filesystem::create_symlink("../via/../y.sock", deep / "through-link.sock");
  EXPECT_EQ(resolve_symlink(deep / "app-server.sock"), dir / "run/x.sock");
  // ".." after a linked directory leaves the directory the link names.
  EXPECT_EQ(resolve_symlink(deep / "through-link.sock"), dir / "run/y.sock");
}

}  // namespace
}  // namespace tallyforge::io
