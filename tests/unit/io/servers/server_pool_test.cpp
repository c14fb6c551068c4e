/*
 * Exercises a pool of shared server processes with real child processes and real files in
 * temporary directories. A taker either joins the server recorded in an entry's server.json or
 * starts a new one, and holds it through a file under leases; giving up the last lease marks the
 * server idle or stops it, depending on the linger. The tests follow that path from both ends,
 * comparing the files on disk with the lease objects and probing pids with signal 0. A stopped
 * child still answers that probe until it is reaped, so several checks depend on who reaps the
 * server and when.
 */
#include "core/io/servers/server_pool.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/io/servers/app_server_connection.hpp"
#include "core/io/servers/pool_files.hpp"
#include "core/io/servers/pooled_process.hpp"
#include "core/support/fs.hpp"
#include "tests/patience.hpp"
#include "tests/unit/io/child_helpers.hpp"
#include "tests/unit/temp_dir.hpp"

namespace tallyforge::io {
namespace {

namespace srv = domain::servers;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// This is the name of the entry's directory directly under the pool directory, so the tests can
// work out an entry's path without asking a lease for it.
constexpr std::string_view k_srvpool_key = "stand-in-0123456789abcdef";

// A stand-in server: `sleep` for the "port" number of seconds plus a few
// more; launches that differ in the extra seconds do not match each other
// (a different port alone would: a running server keeps its address).
srv::ServerLaunch srvpool_launch(const std::string& more_seconds = "0") {
  // The address placeholder takes the port, so the default launch runs as "sleep 3600 0". GNU
  // sleep adds its operands, which makes srvpool_launch("1") a valid 3601 second sleep with a
  // different argv.
  auto launch = srv::check_address_kind("/bin/sleep", domain::HttpServerSpec{},
                                        {"{address}", more_seconds}, srv::TcpAddress{3600}, {});
  EXPECT_TRUE(launch.has_value());
  return *launch;
}

// Uses lstat, so a link reports itself and not its target. A missing path gives 0, which equals
// none of the expected modes, so a mode check also proves that the file exists. The mask keeps the
// setuid, setgid and sticky bits, making the comparison exact.
mode_t srvpool_mode(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A failed read gives a marker text instead of stopping the test, so the mismatch shows up in the
// caller's comparison.
std::string srvpool_read(const fs::path& path) {
  auto text = support::read_file(path.string());
  return text ? *text : std::string("<unreadable>");
}

// A private file as the pool writes them, put in place by hand.
bool srvpool_write(const fs::path& path, std::string_view text) {
  return support::replace_file(path.string(), text,
                               {.mode = 0600, .exact_mode = true, .durable = false})
      .has_value();
}

// A set makes comparisons independent of directory order. Dot files are included, which matters
// for the case named ".tmp", and a missing directory throws.
std::set<std::string> srvpool_names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(dir)) names.insert(item.path().filename());
  return names;
}

// Spells out by hand the exact text of a lease without a note: pid 12 and identity "ab" give
// {"pid":12,"identity":"ab"}. Nothing is escaped, so the identity must not contain quotes or
// backslashes.
std::string srvpool_holder_json(std::uint64_t pid, const std::string& identity) {
  return R"({"pid":)" + std::to_string(pid) + R"(,"identity":")" + identity + "\"}";
}

std::string srvpool_own_identity() { return process_identity(::getpid())->text(); }

// Signal 0 delivers nothing and just tests whether the pid exists. A zombie still exists, so a
// false result for a child of this process means that it was reaped as well as stopped.
bool srvpool_running(pid_t pid) { return ::kill(pid, 0) == 0; }

// Polls until the predicate holds or the deadline passes. The predicate runs at least once and may
// have side effects: some callers reap children in it, without which their condition could not
// come true.
template <class Predicate>
bool srvpool_eventually(Predicate done) {
  const auto deadline = testing::patient_deadline();
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ServerPool, OneServerServesSuccessiveLeasesUntilItsLingerPasses) {
  test_support::TempDir dir("srvpool-seq");
  const fs::path servers = dir / "state/servers";
  const fs::path entry = servers / std::string(k_srvpool_key);

  auto first = take_lease(servers, k_srvpool_key, srvpool_launch(), 60s);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_TRUE(first->spawned());
  // Copied out of the lease so that the process can still be probed after the lease is released or
  // another server has taken its place.
  const auto pid = static_cast<pid_t>(first->server().pid);
  EXPECT_EQ(first->entry(), entry);
  EXPECT_EQ(first->holder().pid, static_cast<std::uint32_t>(::getpid()));
  // The file name carries the holder's pid and 32 hex digits, so one process can hold several
  // leases on an entry without their files colliding.
  EXPECT_TRUE(std::regex_match(first->lease_path().filename().string(),
                               std::regex(std::to_string(::getpid()) + "-[0-9a-f]{32}\\.lease")));
  EXPECT_EQ(srvpool_read(first->lease_path()),
            srvpool_holder_json(static_cast<std::uint64_t>(::getpid()), srvpool_own_identity()));
  // The record on disk and the one in the lease must agree, because later takers learn about the
  // server from the file.
  EXPECT_EQ(read_server_record(entry), first->server());
  EXPECT_FALSE(first->server().idle_since.has_value());

  // Everything the pool creates is private to the user.
  for (const fs::path& created : {servers, entry, entry / "leases"}) {
    EXPECT_EQ(srvpool_mode(created), 0700U) << created;
  }
  for (const fs::path& created : {entry / ".lock", entry / "server.json", first->lease_path()}) {
    EXPECT_EQ(srvpool_mode(created), 0600U) << created;
  }

  // Remembered before the note is written, to show that the note replaces the lease file under the
  // same name and leaves no temporary file beside it.
  const auto lease_name = first->lease_path().filename();
  const srv::LeaseNote note{*srv::DispatchMarker::make("d-1"),
                            srv::LeasedThread{*srv::ThreadId::make("t-1"), std::nullopt}};
  ASSERT_TRUE(write_lease_note(*first, note).has_value());
  EXPECT_EQ(srvpool_names(entry / "leases"), std::set<std::string>{lease_name});
  // The rewritten file must still carry the holder. Without it, a reclaim could not tell whether
  // the lease belongs to a live process.
  EXPECT_EQ(srv::parse_lease_file(srvpool_read(first->lease_path())),
            (srv::LeaseFile{first->holder(), note}));
  EXPECT_EQ(srvpool_mode(first->lease_path()), 0600U);

  // The last release leaves the server idle, not stopped.
  first->release();
  EXPECT_TRUE(srvpool_names(entry / "leases").empty());
  // Idleness is kept in the record on disk, so the linger can be judged by a later taker without
  // anything running in between.
  const auto idle = read_server_record(entry);
  ASSERT_TRUE(idle.has_value());
  EXPECT_TRUE(idle->idle_since.has_value() && idle->idle_since_ms.has_value());
  EXPECT_TRUE(srvpool_running(pid));

  // The next taker joins it and clears the idle mark; dropping its lease
  // marks it idle again.
  {
    auto second = take_lease(servers, k_srvpool_key, srvpool_launch(), 60s);
    ASSERT_TRUE(second.has_value()) << second.error().text();
    EXPECT_FALSE(second->spawned());
    EXPECT_EQ(second->server().pid, static_cast<std::uint32_t>(pid));
    EXPECT_FALSE(read_server_record(entry)->idle_since.has_value());
  }
  EXPECT_TRUE(read_server_record(entry)->idle_since.has_value());
  EXPECT_TRUE(srvpool_running(pid));

  // A taker with a linger of 0 finds it idle long enough: stopped, and a
  // new server started in its place.
  auto third = take_lease(servers, k_srvpool_key, srvpool_launch(), 0ms);
  ASSERT_TRUE(third.has_value()) << third.error().text();
  EXPECT_TRUE(third->spawned());
  // There is no waiting here: the old server must already be stopped and reaped when take_lease
  // returns.
  EXPECT_FALSE(srvpool_running(pid));
  const auto third_pid = static_cast<pid_t>(third->server().pid);
  // This lease was taken with a linger of 0, so the release itself stops the server and removes
  // its record, unlike the first release above.
  third->release();
  EXPECT_FALSE(srvpool_running(third_pid));
  EXPECT_FALSE(fs::exists(entry / "server.json"));
}

// Puts hand-written lease files next to one real lease, reclaims under the entry's lock, and
// compares the names that remain.
TEST(ServerPool, ReclaimKeepsLiveLeasesAndNotesInProgressAndRemovesTheRest) {
  test_support::TempDir dir("srvpool-leases");
  auto lease = take_lease(dir.path(), k_srvpool_key, srvpool_launch(), 0ms);
  ASSERT_TRUE(lease.has_value()) << lease.error().text();
  const fs::path leases = lease->entry() / "leases";

  // A pid that is certainly dead: a child already waited for.
  const pid_t dead = ::fork();
  // Leaves through _exit so that the forked child runs no destructors or exit handlers copied from
  // the test process.
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const std::string own = srvpool_own_identity();
  const auto own_pid = static_cast<std::uint64_t>(::getpid());

  struct Case {
    std::string name;
    std::string text;
    bool kept;
  };
  // A file stays if its extension is .tmp, or if its pid and identity both match a running
  // process. The recycled case has this process's pid but its identity with a 7 appended, as if
  // the pid had passed to another process. The dead case has a well-formed identity but no process
  // behind the pid.
  const std::vector<Case> cases = {
      {"a.lease.tmp", "{", true},  // a note being written
      {"x.tmp", "garbage", true},
      {".tmp", "garbage", false},  // no extension: read as a lease
      {"live.lease", srvpool_holder_json(own_pid, own), true},
      {"live-noted.lease",
       R"({"pid":)" + std::to_string(own_pid) + R"(,"identity":")" + own +
           R"(","note":{"marker":"m"}})",
       true},
      {"invalid.lease", "{\"pid\":", false},
      {"pid-zero.lease", srvpool_holder_json(0, own), false},
      {"no-identity.lease", srvpool_holder_json(own_pid, ""), false},
      {"recycled.lease", srvpool_holder_json(own_pid, own + "7"), false},
      {"dead.lease", srvpool_holder_json(static_cast<std::uint64_t>(dead), own), false},
  };
  // The real lease must survive too, so it belongs in the expected set from the start.
  std::set<std::string> expected{lease->lease_path().filename()};
  for (const auto& c : cases) {
    ASSERT_TRUE(srvpool_write(leases / c.name, c.text));
    if (c.kept) expected.insert(c.name);
  }

  // The reclaim works on the locked entry, so no other taker can add or drop a lease while the
  // files are being judged. Its result is examined after the unlock.
  auto lock = lock_pool_entry(lease->entry());
  ASSERT_TRUE(lock.has_value()) << lock.error().text();
  const auto record = reclaim_dead_leases(lock->entry(), 0ms);
  ASSERT_TRUE(unlock_pool_entry(std::move(*lock)).has_value());
  ASSERT_TRUE(record.has_value()) << record.error().text();
  // Held by live leases: running, with no idle mark even at a linger of 0.
  ASSERT_TRUE(record->has_value());
  EXPECT_EQ((*record)->pid, lease->server().pid);
  EXPECT_FALSE((*record)->idle_since.has_value());
  EXPECT_EQ(srvpool_names(leases), expected);

  // The planted live leases name this process and would count as holders. They have to go before
  // the real lease is released, or the server would be kept running for them.
  for (const auto& c : cases) {
    if (c.kept) fs::remove(leases / c.name);
  }
  const auto pid = static_cast<pid_t>(lease->server().pid);
  lease->release();
  EXPECT_FALSE(srvpool_running(pid));
}

TEST(ServerPool, ReplacedServersAreStoppedOnlyWhenNobodyHoldsThem) {
  test_support::TempDir dir("srvpool-replace");
  const fs::path entry = dir / std::string(k_srvpool_key);

  // A record whose pid now names another process (recycled): a new server
  // starts and that process gets no signal.
  auto other = spawn_process(testing::shell("exec sleep 3600"), nullptr);
  ASSERT_TRUE(other.has_value()) << other.error().text();
  fs::create_directories(entry);
  const srv::ServerLaunch launch = srvpool_launch();
  // The pid is alive, and the argv and address equal those of the launch requested below. The
  // identity "1" is the one thing that does not fit, so it alone must keep the taker from joining.
  srv::ServerRecord recycled{static_cast<std::uint32_t>(other->pid()),
                             *srv::ProcessIdentity::make("1"),
                             launch.argv,
                             launch.address,
                             std::nullopt,
                             std::nullopt,
                             std::nullopt,
                             std::nullopt};
  ASSERT_TRUE(write_server_record(entry, recycled).has_value());
  auto fresh = take_lease(dir.path(), k_srvpool_key, launch, 60s);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().text();
  EXPECT_TRUE(fresh->spawned());
  // A new pid shows that the taker did not adopt the process named by the stale record.
  EXPECT_NE(fresh->server().pid, recycled.pid);
  EXPECT_TRUE(srvpool_running(other->pid()));
  const auto first_pid = static_cast<pid_t>(fresh->server().pid);

  // Another launch while the first server is held: it keeps running for its
  // holder, and stops once that holder lets go.
  auto held_elsewhere = take_lease(dir.path(), k_srvpool_key, srvpool_launch("1"), 60s);
  // The extra second changes the argv, so this launch does not match the running server and gets
  // one of its own in the same entry.
  ASSERT_TRUE(held_elsewhere.has_value()) << held_elsewhere.error().text();
  EXPECT_TRUE(held_elsewhere->spawned());
  EXPECT_TRUE(srvpool_running(first_pid));
  const auto second_pid = static_cast<pid_t>(held_elsewhere->server().pid);

  // The second server, idle now, is stopped when a third launch replaces
  // it, although its linger has not passed.
  held_elsewhere->release();
  // Releasing the second server's lease must not touch the first, which still has its holder.
  EXPECT_TRUE(srvpool_running(first_pid));
  // The first server was replaced while held, so its last release stops it at once despite the
  // linger of 60 seconds. The second is the entry's current server and just stays idle.
  fresh->release();
  EXPECT_FALSE(srvpool_running(first_pid));
  EXPECT_TRUE(srvpool_running(second_pid));
  auto third = take_lease(dir.path(), k_srvpool_key, srvpool_launch("2"), 60s);
  ASSERT_TRUE(third.has_value()) << third.error().text();
  EXPECT_FALSE(srvpool_running(second_pid));
  const auto third_pid = static_cast<pid_t>(third->server().pid);
  third->release();
  EXPECT_TRUE(srvpool_running(third_pid));
  // The third server is idle within its 60 seconds, but the linger that counts is the one passed
  // here. With 0 the reclaim stops it and succeeds with an empty result, meaning that the entry
  // has no server left.
  auto lock = lock_pool_entry(entry);
  ASSERT_TRUE(lock.has_value());
  const auto none = reclaim_dead_leases(lock->entry(), 0ms);
  EXPECT_TRUE(none.has_value() && !none->has_value());
  EXPECT_FALSE(srvpool_running(third_pid));
  // The process behind the recycled pid has outlived three servers of the entry without being
  // signalled.
  EXPECT_TRUE(srvpool_running(other->pid()));
  other->stop();
}

// A server one run found unusable while another run's turn is still on it:
// the next run starts a fresh server rather than join it, and the retired
// one runs until its last holder lets go. Alone on it, a run that retires
// its server stops it at once.
TEST(ServerPool, RetiredServerTakesNoNewLeaseAndStopsWithItsLastHolder) {
  test_support::TempDir dir("srvpool-retire");
  const fs::path entry = dir / std::string(k_srvpool_key);
  auto holding = take_lease(dir.path(), k_srvpool_key, srvpool_launch(), 60s);
  ASSERT_TRUE(holding.has_value()) << holding.error().text();
  // The same launch joins the running server. Both leases belong to this process, yet they count
  // as two separate holders.
  auto retiring = take_lease(dir.path(), k_srvpool_key, srvpool_launch(), 60s);
  ASSERT_TRUE(retiring.has_value()) << retiring.error().text();
  ASSERT_FALSE(retiring->spawned());
  const auto retired = static_cast<pid_t>(holding->server().pid);

  // Retiring also gives up the caller's own lease: further down, releasing the other lease is
  // enough to stop this server although the retiring object is still in scope.
  retiring->retire();
  EXPECT_TRUE(srvpool_running(retired));
  // With server.json gone, the next taker finds nothing to join, even though the process is still
  // running.
  EXPECT_FALSE(fs::exists(entry / "server.json"));

  auto next = take_lease(dir.path(), k_srvpool_key, srvpool_launch(), 60s);
  ASSERT_TRUE(next.has_value()) << next.error().text();
  EXPECT_TRUE(next->spawned());
  const auto fresh = static_cast<pid_t>(next->server().pid);
  EXPECT_NE(fresh, retired);
  EXPECT_TRUE(srvpool_running(retired));
  // The retired server is tracked in a file of its own, so it can still be stopped after
  // server.json describes its successor.
  EXPECT_EQ(srvpool_mode(entry / "retired.json"), 0600U);

  // The retired server's holder does not hold the fresh one: released, the
  // fresh server starts its idle time.
  next->release();
  EXPECT_TRUE(read_server_record(entry)->idle_since.has_value());
  EXPECT_TRUE(srvpool_running(retired));

  // The last lease on the retired server takes the process and its record away, while the idle
  // successor is left alone.
  holding->release();
  EXPECT_FALSE(srvpool_running(retired));
  EXPECT_FALSE(fs::exists(entry / "retired.json"));
  EXPECT_TRUE(srvpool_running(fresh));

  auto alone = take_lease(dir.path(), k_srvpool_key, srvpool_launch(), 60s);
  ASSERT_TRUE(alone.has_value()) << alone.error().text();
  // The successor is still within its 60 second linger, so this taker joins it and becomes its
  // sole holder.
  EXPECT_EQ(alone->server().pid, static_cast<std::uint32_t>(fresh));
  alone->retire();
  EXPECT_FALSE(srvpool_running(fresh));
  EXPECT_FALSE(fs::exists(entry / "server.json"));
  EXPECT_FALSE(fs::exists(entry / "retired.json"));
}

// Two forked children take the same entry concurrently and report what they got through files.
// They hold their leases until the test creates the file "go", so the shared state can be
// inspected while both are in place.
TEST(ServerPool, TwoProcessesAtOnceShareOneServer) {
  test_support::TempDir dir("srvpool-two");
  // The server is a grandchild of this process. If the child that started it exits first, the
  // orphan passes to this process, which can then wait for it.
  testing::SubreaperScope reaper;
  const fs::path go = dir / "go";
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      // Stays 1 if taking the lease fails, so the parent sees the failure in the exit status.
      int status = 1;
      {
        // The lease lives in an inner block so that its destructor releases it before _exit, which
        // runs no destructors and would leave the lease file behind.
        auto lease = take_lease(dir.path(), k_srvpool_key, srvpool_launch(), 0ms);
        if (lease) {
          // The report has the form "4321 spawned" or "4321 joined", which the parent splits at
          // the space.
          const std::string ready =
              std::to_string(lease->server().pid) + " " + (lease->spawned() ? "spawned" : "joined");
          (void)srvpool_write(dir / ("ready-" + std::to_string(i)), ready);
          while (!fs::exists(go)) std::this_thread::sleep_for(5ms);
          status = 0;
        }
      }
      ::_exit(status);
    }
    children.push_back(child);
  }
  // Waiting for both reports ensures that the two leases overlap. Otherwise one child could
  // finish, and with a linger of 0 the other would rightly start a second server.
  ASSERT_TRUE(srvpool_eventually(
      [&] { return fs::exists(dir / "ready-0") && fs::exists(dir / "ready-1"); }));
  const std::string ready0 = srvpool_read(dir / "ready-0");
  const std::string ready1 = srvpool_read(dir / "ready-1");
  const std::string server = ready0.substr(0, ready0.find(' '));
  EXPECT_EQ(ready1.substr(0, ready1.find(' ')), server);
  // Either child may win the race, so the outcomes are compared without regard to order: one
  // started the server and the other joined it.
  EXPECT_EQ(std::multiset<std::string>(
                {ready0.substr(ready0.find(' ') + 1), ready1.substr(ready1.find(' ') + 1)}),
            (std::multiset<std::string>{"joined", "spawned"}));
  const fs::path entry = dir / std::string(k_srvpool_key);
  EXPECT_EQ(srvpool_names(entry / "leases").size(), 2U);

  ASSERT_TRUE(srvpool_write(go, ""));
  for (const pid_t child : children) {
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The last release stopped the server (linger 0). Whichever child started
  // it may have reaped it; otherwise it is left to this test to reap.
  const pid_t server_pid = std::stoi(server);
  // The wait with WNOHANG reaps the server if it has become this process's child; otherwise it
  // fails harmlessly. Without it a zombie would keep answering signal 0 until the deadline.
  EXPECT_TRUE(srvpool_eventually([server_pid] {
    ::waitpid(server_pid, nullptr, WNOHANG);
    return !srvpool_running(server_pid);
  }));
  EXPECT_TRUE(srvpool_names(entry / "leases").empty());
  EXPECT_FALSE(fs::exists(entry / "server.json"));
}

// The mock's app-server daemon as the pool's shared server.
srv::ServerLaunch srvpool_daemon_launch(const fs::path& entry, const fs::path& mock_dir) {
  // The socket lies inside the entry's own directory, and the environment switches the binary to
  // its mock and tells it where to write its state and logs. The server marker is what the pool
  // later stops the daemon by.
  auto launch = srv::marker_env(
      {TALLYFORGE_BINARY, "app-server", "--listen", "unix://{address}"},
      srv::UnixSocketAddress{(entry / "sock/app-server.sock").string()},
      {{"TALLYFORGE_INTERNAL_MOCK_HARNESS", "1"}, {"CODEX_MOCK_DIR", mock_dir.string()}},
      *srv::ServerMarker::make("srvpool-server-marker"));
  EXPECT_TRUE(launch.has_value()) << launch.error();
  return *launch;
}

// A missing file gives null, and a half-written one gives a discarded value because parsing is
// told not to throw. Neither is an object, so callers test is_object() and poll again.
nlohmann::json srvpool_daemon_state(const fs::path& mock_dir, std::uint32_t pid) {
  const auto text =
      support::read_file((mock_dir / ("state-" + std::to_string(pid) + ".json")).string());
  if (!text) return nullptr;
  return nlohmann::json::parse(*text, nullptr, false);
}

// Runs a turn on a mock daemon, fakes a dead holder whose lease note names that turn, and checks
// from the daemon's own state and logs that the next taker cleans up after it.
TEST(ServerPool, DeadDispatchIsInterruptedStoppedAndReleased) {
  test_support::TempDir dir("srvpool-dead");
  const fs::path servers = dir / "servers";
  const fs::path entry = servers / std::string(k_srvpool_key);
  const fs::path mock_dir = dir / "mock";
  fs::create_directories(entry / "sock");
  const srv::ServerLaunch launch = srvpool_daemon_launch(entry, mock_dir);

  // The daemon records the linger of 0: the last release stops it.
  auto own = take_lease(servers, k_srvpool_key, launch, 0ms);
  ASSERT_TRUE(own.has_value()) << own.error().text();
  const std::uint32_t daemon = own->server().pid;
  // The connection below needs the socket, which the daemon creates in its own time after it is
  // started.
  ASSERT_TRUE(srvpool_eventually([&] { return fs::exists(entry / "sock/app-server.sock"); }));

  // A dispatch starts a turn whose command runs on, marked as the
  // dispatch's, and its holder dies.
  std::string thread;
  {
    auto client = servers::initialize_connection(own->server(), test_support::patience());
    ASSERT_TRUE(client.has_value());
    // These variables reach the thread's commands through its config. The marker ties them to the
    // dispatch, and the mock runs the given command, which would go on for an hour if nothing
    // stopped it.
    const nlohmann::json env = {{"TALLYFORGE_DISPATCH_MARKER", "srvpool-dispatch"},
                                {"MOCK_CODEX_RUN_COMMAND", "exec sleep 3600"},
                                {"PATH", "/usr/bin:/bin"}};
    const auto started = servers::rpc_call(
        *client, "thread/start",
        {{"cwd", dir.path().string()}, {"config", {{"shell_environment_policy", {{"set", env}}}}}},
        test_support::patience());
    // Both layers are checked, the call itself and the reply inside it, before the double
    // dereference takes the reply out.
    ASSERT_TRUE(started.has_value() && started->has_value());
    thread = (**started)["result"]["thread"]["id"].get<std::string>();
    const auto turn =
        servers::rpc_call(*client, "turn/start",
                          {{"threadId", thread}, {"input", {{{"type", "text"}, {"text", "go"}}}}},
                          test_support::patience());
    ASSERT_TRUE(turn.has_value() && turn->has_value());
    // The turn outlives the connection that started it, so the later clean-up has to open another
    // one.
    servers::close_connection(*client);
  }
  nlohmann::json state;
  // Looking up a missing key in a json object yields null, which counts as empty, so a state
  // without commands simply leads to another poll.
  ASSERT_TRUE(srvpool_eventually([&] {
    state = srvpool_daemon_state(mock_dir, daemon);
    return state.is_object() && !state["commands"].empty() && state["commands"][0].contains("pid");
  }));
  const auto command = state["commands"][0]["pid"].get<pid_t>();
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  // The holder is a pid that has already been waited for, and the note names what it left running.
  // The mock numbers its turns per thread, so thread "abc" has the first turn "abc-turn-1".
  const srv::LeaseFile dead_lease{
      srv::LeaseHolder{static_cast<std::uint32_t>(dead), *srv::ProcessIdentity::make("1")},
      srv::LeaseNote{
          *srv::DispatchMarker::make("srvpool-dispatch"),
          srv::LeasedThread{*srv::ThreadId::make(thread), *srv::TurnId::make(thread + "-turn-1")}}};
  ASSERT_TRUE(srvpool_write(entry / "leases" / (std::to_string(dead) + "-0.lease"),
                            srv::lease_file_json(dead_lease)));

  // The next taker cleans up after it before joining the same server.
  auto next = take_lease(servers, k_srvpool_key, launch, 0ms);
  ASSERT_TRUE(next.has_value()) << next.error().text();
  // The test's own lease keeps the daemon alive through the clean-up. Just the dead dispatch's
  // turn goes, and the server is shared as before.
  EXPECT_FALSE(next->spawned());
  EXPECT_EQ(next->server().pid, daemon);
  // The daemon reaps its command and records the release just after its
  // replies, so both are awaited.
  EXPECT_TRUE(srvpool_eventually([command] { return !srvpool_running(command); }));
  EXPECT_TRUE(srvpool_eventually([&] {
    state = srvpool_daemon_state(mock_dir, daemon);
    return state.is_object() && !state["releases"].empty() && state["turns"][0].contains("status");
  }));
  ASSERT_EQ(state["interrupts"].size(), 1U) << state;
  EXPECT_EQ(state["interrupts"][0]["thread"], thread);
  EXPECT_EQ(state["interrupts"][0]["turn"], thread + "-turn-1");
  EXPECT_EQ(state["turns"][0]["status"], "interrupted");
  ASSERT_EQ(state["releases"].size(), 1U) << state;
  EXPECT_EQ(state["releases"][0]["thread"], thread);
  EXPECT_EQ(state["releases"][0]["status"], "unsubscribed");
  // One connection did all of it, in this order.
  const auto conn = state["releases"][0]["conn"].get<std::uint64_t>();
  EXPECT_EQ(state["interrupts"][0]["conn"], conn);
  std::vector<std::string> methods;
  // The log is named after the daemon's pid and the connection number found in the release, so it
  // holds the traffic of the connection that did the cleaning up.
  std::istringstream log(srvpool_read(
      mock_dir / ("conn-" + std::to_string(daemon) + "-" + std::to_string(conn) + ".jsonl")));
  for (std::string line; std::getline(log, line);) {
    const auto record = nlohmann::json::parse(line, nullptr, false);
    // Keeps incoming requests: a line without "in" is something else, and a message without an id
    // is a notification, not a request.
    if (!record.is_object() || !record.contains("in")) continue;
    const auto& request = record["in"];
    if (request.contains("id") && request.contains("method")) methods.push_back(request["method"]);
  }
  // This connection did not start the thread, so after interrupting the turn it resumes the thread
  // before unsubscribing from it.
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "turn/interrupt", "thread/resume",
                                               "thread/unsubscribe"}));
  // The dead holder's lease is gone, while the two live ones are untouched.
  EXPECT_EQ(srvpool_names(entry / "leases"),
            (std::set<std::string>{own->lease_path().filename(), next->lease_path().filename()}));

  // Stopping the unheld daemon by its marker leaves nothing behind.
  own->release();
  EXPECT_TRUE(srvpool_running(static_cast<pid_t>(daemon)));
  next->release();
  EXPECT_FALSE(srvpool_running(static_cast<pid_t>(daemon)));
  EXPECT_FALSE(fs::exists(entry / "server.json"));
  // The socket file has to go along with the process and its record.
  EXPECT_FALSE(fs::exists(entry / "sock/app-server.sock"));
}

TEST(ServerPool, DeadDispatchOnAnUnreachableServerIsReportedAndRemoved) {
  test_support::TempDir dir("srvpool-unreachable");
  const fs::path entry = dir / std::string(k_srvpool_key);
  fs::create_directories(entry / "leases");
  // A marked server that runs but whose socket is gone.
  auto server = spawn_process(testing::shell("exec sleep 3600"), nullptr);
  ASSERT_TRUE(server.has_value()) << server.error().text();
  // The pid and identity are real, so the record passes for a live server, while nothing listens
  // at its socket path. The last value is the linger in milliseconds, kept in the record itself.
  const srv::ServerRecord record{static_cast<std::uint32_t>(server->pid()),
                                 *process_identity(server->pid()),
                                 *srv::LaunchArgv::make({"codex"}),
                                 srv::UnixSocketAddress{(entry / "sock/gone.sock").string()},
                                 std::nullopt,
                                 std::nullopt,
                                 *srv::ServerMarker::make("srvpool-unreachable"),
                                 60000};
  ASSERT_TRUE(write_server_record(entry, record).has_value());
  // 0x7ffffffe is 2147483646, the pid in the expected warning. It lies far above the highest pid
  // Linux hands out, so no process can have it.
  const srv::LeaseFile dead{
      srv::LeaseHolder{0x7ffffffe, *srv::ProcessIdentity::make("1")},
      srv::LeaseNote{*srv::DispatchMarker::make("srvpool-nothing"),
                     srv::LeasedThread{*srv::ThreadId::make("t"), *srv::TurnId::make("u")}}};
  ASSERT_TRUE(srvpool_write(entry / "leases/x.lease", srv::lease_file_json(dead)));

  ::testing::internal::CaptureStderr();
  const auto entry_dir = PrivateDir::open(entry, "pool");
  ASSERT_TRUE(entry_dir.has_value()) << entry_dir.error().text();
  const auto reclaimed = reclaim_dead_leases(*entry_dir, 0ms);
  // A failed interrupt is reported on stderr and does not fail the reclaim, so an unreachable
  // server cannot block later takers.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tallyforge: warning: could not interrupt the dead dispatch's turn on the shared "
            "codex app-server (pid 2147483646)\n");
  ASSERT_TRUE(reclaimed.has_value() && reclaimed->has_value());
  // The caller passed 0ms, which would have stopped the server. The 60000 in the record takes
  // precedence, so it is marked idle instead.
  EXPECT_TRUE((*reclaimed)->idle_since.has_value());  // the record's own linger
  // The lease is removed although its turn could not be interrupted, so the next reclaim does not
  // repeat the warning.
  EXPECT_TRUE(srvpool_names(entry / "leases").empty());
  server->stop();
}

// A launch that never came up is discarded whole; an entry with a server
// or a lease is not.
TEST(ServerPool, OnlyAnEntryWithNoServerAndNoLeaseIsDiscarded) {
  test_support::TempDir dir("srvpool-discard");
  const fs::path servers = dir / "servers";
  const fs::path entry = servers / std::string(k_srvpool_key);
  auto lease = take_lease(servers, k_srvpool_key, srvpool_launch(), 60s);
  ASSERT_TRUE(lease.has_value()) << lease.error().text();
  const auto pid = static_cast<pid_t>(lease->server().pid);
  // A live lease makes this call do nothing, and so does an idle server within its linger in the
  // second call.
  discard_unused_entry(entry, 60s);
  EXPECT_TRUE(fs::exists(entry / "server.json")) << "held";
  lease->release();
  discard_unused_entry(entry, 60s);
  EXPECT_TRUE(fs::exists(entry / "server.json")) << "lingering";

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The killed server is a child of this process and stays a zombie until reaped, so the predicate
  // reaps before it probes.
  ASSERT_TRUE(srvpool_eventually([&] {
    reap_spawned_servers();
    return !srvpool_running(pid);
  }));
  // server.json is still there but names a dead process, which no longer counts as a server. The
  // whole entry goes, and the pool directory around it stays.
  discard_unused_entry(entry, 60s);
  EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
  EXPECT_TRUE(fs::exists(servers));
}

// The inode of `path`'s lock in /proc/locks has a waiter.
bool srvpool_lock_awaited(const fs::path& lock) {
  struct stat info {};
  if (::stat(lock.c_str(), &info) != 0) return false;
  std::istringstream locks(srvpool_read("/proc/locks"));
  // The inode is the last part of a colon-separated device and inode field. With the colon and the
  // space around it, inode 4567 is not mistaken for 14567 or 45678.
  const std::string inode = ":" + std::to_string(info.st_ino) + " ";
  for (std::string line; std::getline(locks, line);) {
    // In /proc/locks an arrow marks a request that is blocked behind the lock listed above it.
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

// A taker that waited for the lock of an entry discarded meanwhile makes
// the entry anew instead of writing into one that is gone.
TEST(ServerPool, ATakerOfADiscardedEntryMakesItAnew) {
  test_support::TempDir dir("srvpool-redo");
  const fs::path servers = dir / "servers";
  const fs::path entry = servers / std::string(k_srvpool_key);
  ASSERT_TRUE(make_pool_dirs(entry / "leases").has_value());
  auto held = lock_pool_entry(entry);
  ASSERT_TRUE(held.has_value());
  // The optional stays empty until the thread stores its result, which separates "not finished"
  // from a failed take.
  std::optional<std::expected<PoolLease, support::OsError>> taken;
  std::jthread taker([&] { taken = take_lease(servers, k_srvpool_key, srvpool_launch(), 0ms); });
  // The entry must not be removed before the taker is blocked on its lock. A taker arriving later
  // would simply find no entry, and the retry would go untested.
  ASSERT_TRUE(srvpool_eventually([&] { return srvpool_lock_awaited(entry / ".lock"); }));
  // The lock file is unlinked while both sides have it open, so the unlock below wakes the taker
  // with a lock on a file that no longer has a name.
  fs::remove_all(entry);
  ASSERT_TRUE(unlock_pool_entry(std::move(*held)).has_value());
  // The result is written by the other thread without a lock, so it may be read only after the
  // join.
  taker.join();
  ASSERT_TRUE(taken && taken->has_value()) << (taken ? taken->error().text() : "");
  EXPECT_EQ(read_server_record(entry), (*taken)->server());
  const auto pid = static_cast<pid_t>((*taken)->server().pid);
  taken.reset();
  ::kill(pid, SIGKILL);
  srvpool_eventually([&] {
    reap_spawned_servers();
    return !srvpool_running(pid);
  });
}

// The entry's name is predictable, so whatever stands in it may have been
// planted: a link is replaced, never listed or emptied through, and an
// entry or "leases" of another user is refused before anything in it is
// read or removed.
TEST(ServerPool, PlantedLinksAndForeignDirectoriesAreNeverFollowed) {
  test_support::TempDir dir("srvpool-planted");
  const fs::path servers = dir / "servers";
  const fs::path documents = dir / "documents";
  fs::create_directories(documents);
  dir.write("documents/precious.txt", "keep");
  // This is not a valid lease, so a reclaim that followed the link would delete it. Its survival
  // is the evidence that the link was not followed.
  dir.write("documents/notes.lease", "{");
  const auto expect_documents_untouched = [&] {
    EXPECT_EQ(srvpool_names(documents), (std::set<std::string>{"notes.lease", "precious.txt"}));
  };

  const fs::path entry = servers / std::string(k_srvpool_key);
  fs::create_directories(entry);
  fs::permissions(servers, fs::perms::owner_all);
  fs::permissions(entry, fs::perms::owner_all);
  fs::create_directory_symlink(documents, entry / "leases");
  {
    auto lease = take_lease(servers, k_srvpool_key, srvpool_launch(), 0ms);
    ASSERT_TRUE(lease.has_value()) << lease.error().text();
    // symlink_status does not follow links, so this holds only if the planted link was replaced by
    // a real directory.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(entry / "leases")));
    EXPECT_EQ(srvpool_names(entry / "leases"),
              std::set<std::string>{lease->lease_path().filename()});
  }
  expect_documents_untouched();

  // Skipping returns from the test here, after the link checks above have run for every user.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a directory another user's";
  const std::string self = std::to_string(::geteuid());
  struct Row {
    std::string name;
    fs::path refused;  // the directory handed to another user
    std::string refusal;
  };
  const fs::path foreign_entry = servers / "foreign-entry";
  const fs::path foreign_leases = entry / "leases";
  // The first row hands over the entry itself, the second just the leases directory inside an
  // entry that this user owns. The refusal must name the directory at fault and both uids.
  const std::vector<Row> rows = {
      {"foreign-entry", foreign_entry,
       "refusing the pool directory " + foreign_entry.string() +
           ": it belongs to uid 65534, not to this user (uid " + self + ")"},
      {std::string(k_srvpool_key), foreign_leases,
       "refusing the pool directory " + foreign_leases.string() +
           ": it belongs to uid 65534, not to this user (uid " + self + ")"},
  };
  fs::create_directories(foreign_entry);
  ::chmod(foreign_entry.c_str(), 0777);
  fs::create_directory_symlink(documents, foreign_entry / "leases");
  // Another invalid lease that a reclaim would remove. It is still there at the end if the refusal
  // came before the directory was worked on.
  dir.write("servers/" + std::string(k_srvpool_key) + "/leases/dead.lease", "{");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // File permissions do not stop root, so the refusal has to come from a check of the owner and
    // not from a failed system call.
    ASSERT_EQ(::chown(row.refused.c_str(), 65534, 65534), 0);
    const auto refused = take_lease(servers, row.name, srvpool_launch(), 0ms);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), row.refusal);
  }
  EXPECT_TRUE(fs::is_symlink(foreign_entry / "leases"));
  EXPECT_EQ(srvpool_read(foreign_leases / "dead.lease"), "{");
  expect_documents_untouched();
}

// A "server.json" that does not read leaves a server nothing could stop.
// Before a new one starts, the marked processes running in the entry are
// stopped by their marker, with what else carries it; nothing else is.
TEST(ServerPool, DamagedRecordStopsTheMarkedServerOfTheEntryFirst) {
  test_support::TempDir dir("srvpool-damaged");
  const fs::path servers = dir / "servers";
  const fs::path entry = servers / std::string(k_srvpool_key);
  ASSERT_TRUE(make_pool_dirs(entry).has_value());
  // The pid keeps the marker distinct from that of another run of this test on the same machine.
  const std::string marker = "srvpool-damaged-" + std::to_string(::getpid());
  // Waits for the "ready" line, so the process is known to be running with its directory and
  // environment in place. The exec keeps the same pid for the sleep that follows.
  const auto start = [&](const std::string& cwd, std::optional<std::string> marked) {
    Command command = testing::shell("echo ready; exec sleep 100");
    command.working_dir = cwd;
    if (marked) command.environment.set("TALLYFORGE_APP_SERVER_MARKER", *marked);
    auto child = spawn_piped(std::move(command), nullptr);
    EXPECT_TRUE(child.has_value());
    EXPECT_EQ(testing::expect_line(*child), "ready\n");
    return std::move(*child);
  };
  // The first process is marked and runs in the entry, which gives its marker away; the second
  // runs elsewhere and goes because it carries the same marker. The third has a longer marker that
  // merely begins with it, and the fourth runs in the entry without a marker, so both must
  // survive.
  PipedChild old_server = start(entry.string(), marker);
  PipedChild old_command = start(dir.path().string(), marker);
  PipedChild other_server = start(dir.path().string(), marker + "-other");
  PipedChild unmarked = start(entry.string(), std::nullopt);
  // The text breaks off before the pid's value, so it does not parse and names no process to stop.
  dir.write("servers/" + std::string(k_srvpool_key) + "/server.json", R"({"pid":)");

  auto lease = take_lease(servers, k_srvpool_key, srvpool_launch(), 0ms);
  ASSERT_TRUE(lease.has_value()) << lease.error().text();
  EXPECT_TRUE(lease->spawned());
  const auto exited = [](PipedChild& child) {
    return wait_child_until(child, testing::patient_deadline()).kind == WaitOutcome::Kind::exited;
  };
  // Waits one millisecond, enough to tell a running child from one that has ended. It is used
  // after the marked processes have exited, when a stray signal to the others would have been sent
  // too.
  const auto running = [](PipedChild& child) {
    return wait_child_until(child, std::chrono::steady_clock::now() + 1ms).kind ==
           WaitOutcome::Kind::still_running;
  };
  EXPECT_TRUE(exited(old_server));
  EXPECT_TRUE(exited(old_command));
  EXPECT_TRUE(running(other_server));
  EXPECT_TRUE(running(unmarked));
  lease->release();  // the bystanders stop as their handles go
}

TEST(ServerPool, TakingNeedsAWritablePool) {
  test_support::TempDir dir("srvpool-fail");
  // A regular file stands where the pool directory should be, so the take must fail with an error
  // that says what was found there.
  dir.write("servers", "a file");
  const auto refused = take_lease(dir / "servers", k_srvpool_key, srvpool_launch(), 0ms);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "refusing the pool directory " + (dir / "servers").string() +
                                        ": it is a regular file, not a directory");
}

}  // namespace
}  // namespace tallyforge::io
