// The server pool's entry as somebody else might have prepared it: links
// and special files planted where the pool keeps its records, directories
// and lock. A controlled Codex run on the shared app-server (the codex
// executable a shim that runs the program as the mock) must end within its
// `--timeout` with its report, leave every outside file as it was, and
// leave no process but the pool's one server and its sweeper.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "tests/e2e/run_fixture.hpp"
#include "tests/patience.hpp"

namespace tallyforge::e2e {
namespace {

namespace fs = std::filesystem;

class PoolSafety : public RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    m_shim = write_mock_shim("codex");
  }

  void TearDown() override {
    stop_the_pool();
    EXPECT_TRUE(nothing_left());
    RunTest::TearDown();
  }

  ProcessResult shared_run() const {
    // The mock daemon completes the turn as soon as it is idle.
    const Args args = {"run",       "--format", "json",      "--control",
                       "--session", "s1",       "--timeout", "30",
                       "--harness", "codex",    "--bin",     "codex=" + m_shim,
                       "--prompt",  "a task",   "--env",     "MOCK_CODEX_COMPLETE_TURN=1"};
    return run_process(spec(args, {{"CODEX_TEST_TAG", m_dir}, {"CODEX_MOCK_DIR", path("mock")}}));
  }

  // The pool's processes (servers and sweepers carry the forwarded tag).
  std::vector<pid_t> tagged(const std::string& also = "") const {
    std::vector<pid_t> found;
    std::error_code ignored;
    for (const auto& item : fs::directory_iterator("/proc", ignored)) {
      const std::string name = item.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string environ = read_text(item.path().string() + "/environ").value_or("");
      const auto carries = [&](const std::string& entry) {
        return environ.starts_with(entry) || environ.find('\0' + entry) != std::string::npos;
      };
      if (carries("CODEX_TEST_TAG=" + m_dir + '\0') && (also.empty() || carries(also))) {
        found.push_back(static_cast<pid_t>(std::stoi(name)));
      }
    }
    return found;
  }

  void stop_the_pool() const {
    for (const pid_t pid : tagged()) ::kill(pid, SIGKILL);
    const auto deadline = test_support::patient_deadline();
    while (!tagged().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::vector<pid_t> servers() const { return tagged("TALLYFORGE_APP_SERVER_MARKER="); }

  // Waits, within a patience, until `done` holds of the servers.
  template <typename Done>
  bool servers_settle(Done done) const {
    const auto deadline = test_support::patient_deadline();
    while (!done(servers()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done(servers());
  }

  fs::path the_entry() const {
    std::error_code ignored;
    for (const auto& item : fs::directory_iterator(path("state/tallyforge/servers"), ignored)) {
      if (item.path().filename().string().starts_with("codex-app-server-")) return item.path();
    }
    return {};
  }

  void expect_ok_report(const ProcessResult& result) const {
    ASSERT_FALSE(result.timed_out) << describe(result);
    EXPECT_EQ(result.exit_code, 0) << describe(result);
    const nlohmann::json report = report_of(result);
    ASSERT_TRUE(report.contains("results")) << describe(result);
    ASSERT_EQ(report.at("results").size(), 1u);
    EXPECT_EQ(report.at("results").at(0).at("status"), "ok") << describe(result);
  }

  std::string m_shim;
};

TEST_F(PoolSafety, PlantedLinksAndSpecialFilesAreNeitherFollowedNorWaitedOn) {
  // A first run makes the entry the others plant into.
  expect_ok_report(shared_run());
  const fs::path entry = the_entry();
  ASSERT_FALSE(entry.empty());

  struct Row {
    std::string name;
    std::function<void(const fs::path& outside)> plant;
    bool keep_server;  // the old server runs on, its record lost
  };
  const auto relink = [&](const std::string& name, const fs::path& target) {
    fs::remove_all(entry / name);
    fs::create_directories((entry / name).parent_path());
    fs::create_symlink(target, entry / name);
  };
  const auto hard_link = [&](const std::string& name, const fs::path& target) {
    fs::remove_all(entry / name);
    fs::create_hard_link(target, entry / name);
  };
  const auto fifo = [&](const std::string& name) {
    fs::remove_all(entry / name);
    fs::create_directories((entry / name).parent_path());
    ASSERT_EQ(::mkfifo((entry / name).c_str(), 0600), 0);
  };
  const std::vector<Row> rows = {
      {"leases links to a directory of the user's",
       [&](const fs::path& outside) { relink("leases", outside); }, false},
      {"a lease is a FIFO", [&](const fs::path&) { fifo("leases/1-0.lease"); }, false},
      {"a lease links to /dev/zero",
       [&](const fs::path&) { relink("leases/1-1.lease", "/dev/zero"); }, false},
      {"server.json.tmp links to a file",
       [&](const fs::path& outside) { relink("server.json.tmp", outside / "precious.txt"); },
       false},
      {"sweeper.json links to a file",
       [&](const fs::path& outside) { relink("sweeper.json", outside / "precious.txt"); }, false},
      {"sweeper.json is a FIFO", [&](const fs::path&) { fifo("sweeper.json"); }, false},
      {".lock links to a file",
       [&](const fs::path& outside) { relink(".lock", outside / "precious.txt"); }, false},
      {".lock is a hard link to a file",
       [&](const fs::path& outside) { hard_link(".lock", outside / "precious.txt"); }, false},
      {"sweeper.log is a hard link to a file",
       [&](const fs::path& outside) { hard_link("sweeper.log", outside / "precious.txt"); }, false},
      {"sweeper.json is a hard link to a file",
       [&](const fs::path& outside) { hard_link("sweeper.json", outside / "precious.txt"); },
       false},
      {"sock links to a directory", [&](const fs::path& outside) { relink("sock", outside); },
       false},
      {"server.json is a FIFO", [&](const fs::path&) { fifo("server.json"); }, true},
      {"server.json does not parse",
       [&](const fs::path&) { write_text((entry / "server.json").string(), "{\"pid\":"); }, true},
  };
  int row_number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path outside = path("outside-" + std::to_string(row_number++));
    fs::create_directories(outside);
    write_text((outside / "precious.txt").string(), "keep");
    write_text((outside / "notes.lease").string(), "{}");
    fs::permissions(outside / "precious.txt", static_cast<fs::perms>(0644));
    fs::permissions(outside, static_cast<fs::perms>(0755));
    std::optional<pid_t> lost;
    if (row.keep_server) {
      const std::vector<pid_t> running = servers();
      ASSERT_EQ(running.size(), 1u) << "no server to lose";
      lost = running.front();
    } else {
      // Each row starts from an entry of a stopped server, the planting of
      // the rows before it gone.
      stop_the_pool();
      for (const auto& item : fs::directory_iterator(entry)) {
        if (item.path().filename() != "server.json") fs::remove_all(item.path());
      }
    }
    row.plant(outside);

    expect_ok_report(shared_run());
    EXPECT_EQ(read_text((outside / "precious.txt").string()), "keep");
    EXPECT_EQ(own_mode((outside / "precious.txt").string()), 0644u);
    EXPECT_EQ(own_mode(outside.string()), 0755u);
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(outside)) {
      names.insert(item.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"notes.lease", "precious.txt"}));
    EXPECT_TRUE(servers_settle([](const std::vector<pid_t>& left) { return left.size() == 1; }));
    if (lost) {
      EXPECT_TRUE(servers_settle([&](const std::vector<pid_t>& left) {
        return std::find(left.begin(), left.end(), *lost) == left.end();
      })) << "the server whose record was lost runs on";
    }
  }
}

// An entry prepared by another user, as an OpenCode or Codex entry's name
// can be guessed: refused, with the reason, before anything in it is read
// or removed.
TEST_F(PoolSafety, EntryOfAnotherUserIsRefusedBeforeItIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a directory another user's";
  expect_ok_report(shared_run());
  const fs::path entry = the_entry();
  ASSERT_FALSE(entry.empty());
  stop_the_pool();
  const fs::path outside = path("documents");
  fs::create_directories(outside);
  write_text((outside / "precious.txt").string(), "keep");
  write_text((outside / "notes.lease").string(), "{}");
  fs::remove_all(entry / "leases");
  fs::create_symlink(outside, entry / "leases");
  ::chmod(entry.c_str(), 0777);
  ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0);

  const ProcessResult result = shared_run();
  ASSERT_FALSE(result.timed_out) << describe(result);
  EXPECT_EQ(result.exit_code, 1) << describe(result);
  const nlohmann::json report = report_of(result);
  const std::string error = report.at("results").at(0).value("error", "");
  EXPECT_NE(error.find("refusing the pool directory " + entry.string() +
                       ": it belongs to uid 65534, not to this user (uid 0)"),
            std::string::npos)
      << error;
  EXPECT_EQ(read_text((outside / "precious.txt").string()), "keep");
  EXPECT_EQ(read_text((outside / "notes.lease").string()), "{}");
  EXPECT_TRUE(fs::is_symlink(entry / "leases"));
}

}  // namespace
}  // namespace tallyforge::e2e
