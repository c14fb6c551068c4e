// The shared Codex app-server and its sweeper as processes: the sweeper's
// start refusals through the program, and leasing, sharing, lingering and
// tearing down through the shared-server driver (tests/drivers), which
// enters like the program does and so may start sweepers. The codex
// executable is a two-line shim that runs the program's mock harness.
//
// Every process of a test carries CODEX_TEST_TAG=<its sandbox> (a forwarded
// variable, so the server gets it too); the fixture's end kills whatever
// still carries it, and fails the test when anything did.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/domain/servers/pool_record.hpp"
#include "core/io/servers/pool_files.hpp"
#include "core/io/servers/pooled_process.hpp"
#include "core/support/fs.hpp"
#include "tests/e2e/mock_harness_fixture.hpp"
#include "tests/e2e/process_helper.hpp"
#include "tests/e2e/sandbox.hpp"
#include "tests/patience.hpp"

namespace tallyforge::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The whole file, or "" when it cannot be read to its end. The files under
// /proc/<pid> fail a read (ESRCH) once their process exits, which a scan of
// /proc meets whenever a process ends during it, most often under load; a
// stream would throw from its buffer there, so plain reads are used and a
// vanished process simply reads as nothing.
std::string shared_read_text(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) text.clear();
    break;
  }
  ::close(fd);
  return text;
}

bool shared_pid_alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  // A zombie is no longer running.
  const std::string stat = shared_read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// Polls `done` until it holds or a generous limit passes.
template <typename Done>
bool shared_eventually(Done done) {
  const auto end = test_support::patient_deadline();
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

ProcessResult shared_run_program(std::vector<std::string> argv, std::vector<std::string> env) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.env = std::move(env);
  return run_process(spec);
}

// The driver with a pipe on its standard input (held: the lease is held)
// and one on its standard output (its one JSON line).
class SharedDriver {
 public:
  explicit SharedDriver(const std::vector<std::string>& env) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> texts = env;
    std::vector<char*> envp;
    for (auto& text : texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string program = TALLYFORGE_SHARED_SERVER_DRIVER;
    std::string shim = env_value(env, "SHARED_SHIM");
    // The driver waits for the server within a patience.
    std::string budget = std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(test_support::patience()).count());
    char* argv[] = {program.data(), shim.data(), budget.data(), nullptr};
    ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    m_stdin = in[1];
    m_stdout = out[0];
  }
  SharedDriver(const SharedDriver&) = delete;
  SharedDriver& operator=(const SharedDriver&) = delete;
  ~SharedDriver() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      finish();
    }
    if (m_stdout >= 0) ::close(m_stdout);
  }

  // The driver's line, parsed (null when none came).
  json line() {
    std::string text;
    const auto end = test_support::patient_deadline();
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd wait{m_stdout, POLLIN, 0};
      if (::poll(&wait, 1, 100) <= 0) continue;
      char buffer[512];
      const ssize_t got = ::read(m_stdout, buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return json::parse(text, nullptr, false);
  }

  // Releases the lease: standard input ends and the driver exits.
  int finish() {
    if (m_stdin >= 0) ::close(m_stdin);
    m_stdin = -1;
    int status = 0;
    while (m_pid > 0 && ::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  static std::string env_value(const std::vector<std::string>& env, const std::string& name) {
    for (const auto& entry : env) {
      if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
    }
    return "";
  }

  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_stdout = -1;
};

class SharedAppServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_shim = m_sandbox.write_file(
        m_sandbox.home() / "bin" / "codex",
        "#!/bin/sh\nTALLYFORGE_INTERNAL_MOCK_HARNESS=1 exec " TALLYFORGE_BINARY " \"$@\"\n",
        fs::perms::owner_all);
  }

  void TearDown() override {
    // A process still finishing its exit is given a patience; one that is
    // still there after that was left behind.
    shared_eventually([&] { return tagged_processes().empty(); });
    const std::vector<pid_t> left = tagged_processes();
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
    EXPECT_TRUE(left.empty()) << left.size() << " process(es) left behind";
  }

  fs::path pool() const { return m_sandbox.home() / "state" / "tallyforge" / "servers"; }

  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> entries = {
        "HOME=" + m_sandbox.home().string(),
        "XDG_STATE_HOME=" + (m_sandbox.home() / "state").string(),
        "PATH=/usr/bin:/bin",
        "SHARED_SHIM=" + m_shim.string(),
        "CODEX_TEST_TAG=" + m_sandbox.home().string(),
        "CODEX_MOCK_DIR=" + (m_sandbox.home() / "mock").string(),
    };
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  }

  // Every process, other than this one, whose environment carries our tag.
  std::vector<pid_t> tagged_processes() const {
    const std::string tag = "CODEX_TEST_TAG=" + m_sandbox.home().string();
    std::vector<pid_t> found;
    for (const auto& item : fs::directory_iterator("/proc")) {
      const std::string name = item.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      if (pid == ::getpid() || !shared_pid_alive(pid)) continue;
      const std::string environ = shared_read_text(item.path() / "environ");
      std::size_t start = 0;
      while (start < environ.size()) {
        const std::size_t end = environ.find('\0', start);
        if (environ.compare(start, end - start, tag) == 0) {
          found.push_back(pid);
          break;
        }
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
    return found;
  }

  // The sweeper "sweeper.json" names, once it names one. The launching run
  // wrote it before its line, but the sweeper writes itself there again as
  // it starts (truncating, then writing), so one read may find it empty.
  static std::optional<pid_t> sweeper_pid(const fs::path& entry) {
    std::optional<pid_t> pid;
    shared_eventually([&] {
      const auto holder =
          domain::servers::parse_lease_holder(shared_read_text(entry / "sweeper.json"));
      if (holder) pid = static_cast<pid_t>(holder->pid);
      return holder.has_value();
    });
    return pid;
  }

  static std::vector<fs::path> lease_files(const fs::path& entry) {
    std::vector<fs::path> files;
    std::error_code ignored;
    for (const auto& item : fs::directory_iterator(entry / "leases", ignored)) {
      files.push_back(item.path());
    }
    return files;
  }

  void entry_made_anew(bool late_sweeper);

  Sandbox m_sandbox;
  fs::path m_shim;
};

// --- the sweeper's start, through the program ---

TEST_F(SharedAppServerTest, SweeperRefusesWhatIsNoPoolEntry) {
  fs::create_directories(pool() / "codex-app-server-0123456789abcdef");
  fs::create_directories(m_sandbox.home() / "elsewhere" / "abc");
  fs::create_directory_symlink(pool() / "codex-app-server-0123456789abcdef", pool() / "linked");
  const std::string canonical_pool = fs::canonical(pool()).string();
  const std::string missing_pool =
      (m_sandbox.home() / "nostate" / "tallyforge" / "servers").string();
  struct Row {
    std::string value;
    std::vector<std::string> env;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"", env(), "its name is no pool key"},
      {"/", env(), "its name is no pool key"},
      {(pool() / "..").string(), env(), "its name is no pool key"},
      {(pool() / "a.b").string(), env(), "its name is no pool key"},
      {(m_sandbox.home() / "elsewhere" / "abc").string(), env(),
       "it is not a directory under " + canonical_pool},
      {(pool() / "linked").string(), env(), "it is not a directory under " + canonical_pool},
      {(pool() / "absent").string(), env(), "it is not a directory under " + canonical_pool},
      {"/tmp/x", {"PATH=/usr/bin:/bin"}, "no state directory holds a pool"},
      {"/tmp/x",
       {"PATH=/usr/bin:/bin", "XDG_STATE_HOME=" + (m_sandbox.home() / "nostate").string()},
       missing_pool + ": No such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    std::vector<std::string> launch_env = row.env;
    launch_env.push_back("TALLYFORGE_INTERNAL_APP_SERVER_SWEEPER=" + row.value);
    const ProcessResult outcome = shared_run_program({TALLYFORGE_BINARY, "--version"}, launch_env);
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "tallyforge: TALLYFORGE_INTERNAL_APP_SERVER_SWEEPER=" + row.value +
                               " is not a shared app-server pool entry: " + row.reason + "\n");
  }
}

TEST_F(SharedAppServerTest, SweeperLeavesAtOnceWhenAnotherWatchesOrNothingRuns) {
  const fs::path entry = pool() / "codex-app-server-0123456789abcdef";
  fs::create_directories(entry / "leases");
  // This test process stands in for a live sweeper; the server record names
  // a marked server that is this process too.
  const auto self = io::process_identity(::getpid());
  ASSERT_TRUE(self);
  const std::string other =
      domain::servers::lease_holder_json({static_cast<std::uint32_t>(::getpid()), *self});
  m_sandbox.write_file(entry / "sweeper.json", other);
  const domain::servers::ServerRecord record{static_cast<std::uint32_t>(::getpid()),
                                             *self,
                                             *domain::servers::LaunchArgv::make({"codex"}),
                                             domain::servers::UnixSocketAddress{"/x"},
                                             std::nullopt,
                                             std::nullopt,
                                             *domain::servers::ServerMarker::make("m"),
                                             std::nullopt};
  ASSERT_TRUE(io::write_server_record(entry, record));
  const std::string server = shared_read_text(entry / "server.json");

  const std::vector<std::string> sweeper_env =
      env({"TALLYFORGE_INTERNAL_APP_SERVER_SWEEPER=" + entry.string()});
  ProcessResult outcome = shared_run_program({TALLYFORGE_BINARY}, sweeper_env);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(shared_read_text(entry / "sweeper.json"), other);
  EXPECT_EQ(shared_read_text(entry / "server.json"), server);

  // Without a server record there is nothing to watch: the sweeper that
  // takes the entry over clears its own record and leaves.
  fs::remove(entry / "server.json");
  m_sandbox.write_file(entry / "sweeper.json", R"({"pid":2147483647,"identity":"1"})");
  outcome = shared_run_program({TALLYFORGE_BINARY}, sweeper_env);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_FALSE(fs::exists(entry / "sweeper.json"));
}

// --- ensure_shared_server through the driver ---

TEST_F(SharedAppServerTest, LeaseStartsOneServerAndSweeperThatLeaveAfterTheLinger) {
  SharedDriver driver(env({"TALLYFORGE_INTERNAL_APP_SERVER_LINGER_MS=500"}));
  const json line = driver.line();
  ASSERT_TRUE(line.contains("key")) << line.dump();
  const std::string key = line["key"];
  EXPECT_TRUE(std::regex_match(key, std::regex("codex-app-server-[0-9a-f]{16}"))) << key;
  EXPECT_EQ(line["spawned"], true);
  EXPECT_EQ(line["user_agent"], "tallyforge-mock-app-server");

  const fs::path entry = pool() / key;
  const auto record = io::read_server_record(entry);
  ASSERT_TRUE(record);
  const auto server = static_cast<pid_t>(record->pid);
  EXPECT_EQ(line["pid"], record->pid);
  EXPECT_TRUE(record->marker);
  EXPECT_EQ(record->linger_ms, 500u);
  EXPECT_TRUE(shared_pid_alive(server));
  const auto sweeper = sweeper_pid(entry);
  ASSERT_TRUE(sweeper);
  EXPECT_TRUE(shared_pid_alive(*sweeper));
  EXPECT_EQ(lease_files(entry), std::vector<fs::path>{line["lease"].get<std::string>()});

  // Everything of the entry is private to the user.
  for (const fs::path& dir : {pool(), entry, entry / "leases", entry / "sock"}) {
    EXPECT_EQ(own_mode(dir.string()), 0700u) << dir;
  }
  for (const fs::path& file : {entry / ".lock", entry / "server.json", entry / "sweeper.json",
                               entry / "sweeper.log", fs::path(line["lease"].get<std::string>())}) {
    EXPECT_EQ(own_mode(file.string()), 0600u) << file;
  }

  EXPECT_EQ(driver.finish(), 0);
  EXPECT_TRUE(lease_files(entry).empty());
  EXPECT_TRUE(shared_eventually([&] {
    return !shared_pid_alive(server) && !shared_pid_alive(*sweeper) &&
           !fs::exists(entry / "server.json");
  }));
  EXPECT_FALSE(fs::exists(entry / "sweeper.json"));
  EXPECT_EQ(shared_read_text(entry / "sweeper.log"), "");
}

TEST_F(SharedAppServerTest, TwoLesseesAtOnceShareOneServerAndOneSweeper) {
  const auto lessee_env = env({"TALLYFORGE_INTERNAL_APP_SERVER_LINGER_MS=500"});
  SharedDriver first(lessee_env);
  SharedDriver second(lessee_env);
  const json one = first.line();
  const json two = second.line();
  ASSERT_TRUE(one.contains("key") && two.contains("key")) << one.dump() << two.dump();
  EXPECT_EQ(one["key"], two["key"]);
  EXPECT_EQ(one["pid"], two["pid"]);
  EXPECT_NE(one["spawned"], two["spawned"]);
  const fs::path entry = pool() / one["key"].get<std::string>();
  EXPECT_EQ(lease_files(entry).size(), 2u);

  int servers = 0;
  int sweepers = 0;
  for (const pid_t pid : tagged_processes()) {
    const std::string environ = shared_read_text("/proc/" + std::to_string(pid) + "/environ");
    servers += environ.find("TALLYFORGE_APP_SERVER_MARKER=") != std::string::npos;
    sweepers += environ.find("TALLYFORGE_INTERNAL_APP_SERVER_SWEEPER=") != std::string::npos;
  }
  EXPECT_EQ(servers, 1);
  EXPECT_EQ(sweepers, 1);

  EXPECT_EQ(first.finish(), 0);
  EXPECT_EQ(second.finish(), 0);
  EXPECT_TRUE(shared_eventually([&] { return tagged_processes().empty(); }));
}

TEST_F(SharedAppServerTest, SweeperStopsTheServerWhenTheLeasesAreTakenAway) {
  SharedDriver driver(env());
  const json line = driver.line();
  ASSERT_TRUE(line.contains("key")) << line.dump();
  const fs::path entry = pool() / line["key"].get<std::string>();
  const auto server = static_cast<pid_t>(line["pid"].get<int>());
  const auto sweeper = sweeper_pid(entry);
  ASSERT_TRUE(sweeper);

  fs::remove_all(entry / "leases");
  EXPECT_TRUE(
      shared_eventually([&] { return !shared_pid_alive(server) && !shared_pid_alive(*sweeper); }));
  // The driver that started the sweeper still runs, and has reaped it: no
  // zombie is left for as long as the starter lives.
  EXPECT_TRUE(shared_eventually([&] { return ::kill(*sweeper, 0) != 0; }));
  EXPECT_EQ(driver.finish(), 0);
}

// The state directory deleted under a running server, and the entry made
// anew by another run before the first server's sweeper looks again: that
// sweeper finds its entry recording another server (or, the moment before,
// none), and stops its own server, which no entry records any more. With
// `late_sweeper` the first sweeper is held back until the second run has
// started its server and sweeper, as a loaded machine may start it: its
// first look is already at the new entry, whose files tell nothing of the
// server it was started for.
void SharedAppServerTest::entry_made_anew(bool late_sweeper) {
  const fs::path gate = m_sandbox.home() / "sweeper-gate";
  std::vector<std::string> extra = {"TALLYFORGE_INTERNAL_APP_SERVER_LINGER_MS=500"};
  if (late_sweeper) extra.push_back("SHARED_DRIVER_SWEEPER_GATE=" + gate.string());
  const auto lessee_env = env(extra);
  SharedDriver first(lessee_env);
  const json one = first.line();
  ASSERT_TRUE(one.contains("key")) << one.dump();
  const fs::path entry = pool() / one["key"].get<std::string>();
  const auto old_server = static_cast<pid_t>(one["pid"].get<int>());
  const auto old_sweeper = sweeper_pid(entry);
  ASSERT_TRUE(old_sweeper);

  // Another run would make the entry's directories as the pool does; making
  // them here, at once, keeps the first sweeper from seeing the entry gone.
  // The first sweeper may remove its own files meanwhile, and remove_all
  // fails on a name that vanished under it: go again until the tree is gone.
  const fs::path root = m_sandbox.home() / "state" / "tallyforge";
  std::error_code removing;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::remove_all(root, removing);
    if (!removing) break;
  }
  ASSERT_FALSE(fs::exists(root)) << removing.message();
  std::error_code made;
  for (fs::path dir = entry / "leases"; dir != m_sandbox.home() / "state";
       dir = dir.parent_path()) {
    fs::create_directories(dir, made);
    fs::permissions(dir, fs::perms::owner_all, made);
  }
  SharedDriver second(lessee_env);
  const json two = second.line();
  ASSERT_TRUE(two.contains("key")) << two.dump();
  EXPECT_EQ(two["key"], one["key"]);
  EXPECT_EQ(two["spawned"], true);
  const auto new_server = static_cast<pid_t>(two["pid"].get<int>());
  m_sandbox.write_file(gate, "");

  // Stopped at the first sweeper's next (or first) look, whether that
  // sweeper then leaves or takes on the new server (when it looked before
  // the second run's own sweeper came).
  EXPECT_TRUE(shared_eventually([&] { return !shared_pid_alive(old_server); }))
      << "the first sweeper's server runs on";
  EXPECT_TRUE(shared_pid_alive(new_server));
  EXPECT_EQ(first.finish(), 0);
  EXPECT_EQ(second.finish(), 0);
  EXPECT_TRUE(shared_eventually([&] { return !shared_pid_alive(*old_sweeper); }));
  EXPECT_TRUE(shared_eventually([&] { return tagged_processes().empty(); }));
}

TEST_F(SharedAppServerTest, SweeperStopsItsServerWhenTheEntryIsMadeAnew) { entry_made_anew(false); }

TEST_F(SharedAppServerTest, LateSweeperStopsItsServerWhenTheEntryWasMadeAnew) {
  entry_made_anew(true);
}

// The state directory deleted before the sweeper started for a server takes
// its first look, as on a loaded machine: the sweeper refuses the entry as
// it always did, and stops the server it was started for on its way out,
// since no entry records that server and nothing else would ever stop it.
TEST_F(SharedAppServerTest, SweeperRefusingAVanishedEntryStopsTheServerItWasStartedFor) {
  const fs::path gate = m_sandbox.home() / "sweeper-gate";
  SharedDriver driver(env({"SHARED_DRIVER_SWEEPER_GATE=" + gate.string()}));
  const json line = driver.line();
  ASSERT_TRUE(line.contains("key")) << line.dump();
  const auto server = static_cast<pid_t>(line["pid"].get<int>());
  const auto sweeper = sweeper_pid(pool() / line["key"].get<std::string>());
  ASSERT_TRUE(sweeper);

  const fs::path root = m_sandbox.home() / "state" / "tallyforge";
  fs::remove_all(root);
  m_sandbox.write_file(gate, "");
  EXPECT_TRUE(shared_eventually([&] { return !shared_pid_alive(*sweeper); }));
  EXPECT_TRUE(shared_eventually([&] { return !shared_pid_alive(server); }))
      << "the server runs on without a sweeper";
  EXPECT_EQ(driver.finish(), 0);
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(SharedAppServerTest, ServerThatDiesBeforeListeningIsLaunchedOnceMore) {
  const fs::path marker = m_sandbox.home() / "exited-once";
  SharedDriver driver(env(
      {"TALLYFORGE_INTERNAL_APP_SERVER_LINGER_MS=0", "CODEX_MOCK_EXIT_FIRST=" + marker.string()}));
  const json line = driver.line();
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(line["user_agent"], "tallyforge-mock-app-server") << line.dump();
  EXPECT_EQ(driver.finish(), 0);
  EXPECT_TRUE(shared_eventually([&] { return tagged_processes().empty(); }));

  // A server that never comes up: the second death is the error.
  m_shim =
      m_sandbox.write_file(m_sandbox.home() / "bin" / "codex-dies",
                           "#!/bin/sh\n[ \"$1\" = app-server ] && exit 1\n"
                           "TALLYFORGE_INTERNAL_MOCK_HARNESS=1 exec " TALLYFORGE_BINARY " \"$@\"\n",
                           fs::perms::owner_all);
  SharedDriver dying(env({"TALLYFORGE_INTERNAL_APP_SERVER_LINGER_MS=0"}));
  const json failed = dying.line();
  EXPECT_TRUE(std::regex_match(
      failed.value("error", ""),
      std::regex("the shared codex app-server \\(pid [0-9]+\\) exited before accepting a "
                 "connection on " +
                 pool().string() + "/codex-app-server-[0-9a-f]{16}/sock/app-server\\.sock: .*")))
      << failed.dump();
  EXPECT_EQ(dying.finish(), 1);
  EXPECT_TRUE(shared_eventually([&] { return tagged_processes().empty(); }));
}

}  // namespace
}  // namespace tallyforge::e2e
