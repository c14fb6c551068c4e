// The program's state directories as ordinary set-ups leave them: umask 002
// or 022, a fresh state, an earlier version's tree, a --history-dir and a
// --session-dir the user made, stores moved elsewhere behind links, run by
// root or by another user. Sessions continue, history lists, and the user's
// directories keep their modes. What someone else may write to, or put in
// the way, is refused naming it, and nothing of the user's is touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "tests/access_list.hpp"
#include "tests/e2e/run_fixture.hpp"

namespace tallyforge::e2e {
namespace {

namespace fs = std::filesystem;

constexpr uid_t k_nobody = 65534;

class StateDirs : public RunTest {
 protected:
  std::string root() const { return path("state/tallyforge"); }

  // A run with a named session (and `history`); as `user` when given (the
  // sandbox handed to that user first).
  ProcessResult session_run(const std::string& token, const Args& extra,
                            std::optional<uid_t> user = std::nullopt, Env env = {},
                            bool history = true) const {
    Args args = {"run",         "--format",  "json",   "--harness", "claude-code", "--mock-harness",
                 "claude-code", "--session", "review", "--prompt",  "hi"};
    if (history) args.push_back("--history");
    args.insert(args.end(), extra.begin(), extra.end());
    env.emplace_back(
        "MOCK_STDOUT",
        R"({"type":"result","subtype":"success","result":"ok","session_id":")" + token + R"("})");
    return run_process(as(user, spec(args, env)));
  }

  ProcessResult list(const Args& extra, std::optional<uid_t> user = std::nullopt) const {
    Args args = {"history", "list", "--format", "json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_process(as(user, spec(args)));
  }

  static ProcessSpec as(std::optional<uid_t> user, ProcessSpec spec) {
    if (!user) return spec;
    const std::string id = std::to_string(*user);
    spec.argv.insert(spec.argv.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
                                         "--clear-groups", "--"});
    return spec;
  }

  // Two runs and a list: the second run continues the first's session, the
  // list shows both runs' sessions.
  void expect_store_works(const Args& extra, std::optional<uid_t> user) const {
    const ProcessResult first = session_run("sess-1", extra, user);
    ASSERT_EQ(first.exit_code, 0) << describe(first);
    EXPECT_EQ(first.err, "");
    const ProcessResult second = session_run("sess-2", extra, user);
    ASSERT_EQ(second.exit_code, 0) << describe(second);
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(report_of(second)["session"]["phase"], "continue") << describe(second);
    Args history_dir;
    for (std::size_t i = 0; i + 1 < extra.size(); ++i) {
      if (extra[i] == "--history-dir") history_dir = {extra[i], extra[i + 1]};
    }
    const ProcessResult listed = list(history_dir, user);
    ASSERT_EQ(listed.exit_code, 0) << describe(listed);
    const nlohmann::json sessions = nlohmann::json::parse(listed.out, nullptr, false);
    EXPECT_TRUE(sessions.is_array() && sessions.size() == 2) << describe(listed);
  }
};

TEST_F(StateDirs, OrdinarySetUpsKeepWorkingAndTheUsersDirectoriesKeepTheirModes) {
  struct Row {
    std::string name;
    // Prepares the sandbox (under the umask); the run's extra arguments.
    std::function<Args(mode_t made)> prepare;
    // Directories and the modes they must have after the runs (0: made
    // private by the program, 0700).
    std::function<std::vector<std::pair<std::string, unsigned>>(mode_t made)> modes;
  };
  const std::vector<Row> rows = {
      {"a fresh state", [](mode_t) { return Args{}; },
       [&](mode_t) {
         return std::vector<std::pair<std::string, unsigned>>{
             {root(), 0700}, {root() + "/sessions", 0700}, {root() + "/history", 0700}};
       }},
      {"an earlier version's tree",
       [&](mode_t made) {
         for (const char* dir : {"sessions", "history"}) {
           fs::create_directories(root() + "/" + dir);
         }
         EXPECT_EQ(own_mode(root() + "/sessions"), made);
         return Args{};
       },
       [&](mode_t) {
         return std::vector<std::pair<std::string, unsigned>>{
             {root(), 0700}, {root() + "/sessions", 0700}, {root() + "/history", 0700}};
       }},
      {"a --history-dir and a --session-dir the user made",
       [&](mode_t) {
         fs::create_directories(path("mine/h"));
         fs::create_directories(path("mine/s"));
         return Args{"--history-dir", path("mine/h"), "--session-dir", path("mine/s")};
       },
       [&](mode_t made) {
         return std::vector<std::pair<std::string, unsigned>>{{path("mine/h"), made},
                                                              {path("mine/s"), made}};
       }},
      {"the working directory as both",
       [&](mode_t) {
         fs::remove_all(path("work"));
         fs::create_directory(path("work"));
         return Args{"--history-dir", ".", "--session-dir", "."};
       },
       [&](mode_t made) {
         return std::vector<std::pair<std::string, unsigned>>{{path("work"), made}};
       }},
      {"history/ and sessions/ moved behind links",
       [&](mode_t) {
         fs::create_directories(root());
         fs::create_directories(path("disk/h"));
         fs::create_directories(path("disk/s"));
         fs::create_directory_symlink(path("disk/h"), root() + "/history");
         fs::create_directory_symlink(path("disk/s"), root() + "/sessions");
         return Args{};
       },
       [&](mode_t made) {
         EXPECT_TRUE(fs::is_symlink(root() + "/history"));
         EXPECT_TRUE(fs::is_symlink(root() + "/sessions"));
         return std::vector<std::pair<std::string, unsigned>>{{path("disk/h"), made},
                                                              {path("disk/s"), made}};
       }},
  };
  std::vector<std::optional<uid_t>> users = {std::nullopt};
  if (::geteuid() == 0) users.emplace_back(k_nobody);
  for (const std::optional<uid_t>& user : users) {
    for (const mode_t mask : {mode_t{002}, mode_t{022}}) {
      for (const Row& row : rows) {
        // nobody's group, nogroup, has other members: a group-writable tree of
        // its is rightly refused.
        if (user && mask == 002) continue;
        SCOPED_TRACE(row.name + (mask == 002 ? ", umask 002" : ", umask 022") +
                     (user ? ", as another user" : ""));
        const UmaskScope umask(mask);
        const mode_t made = 0777 & ~mask;
        fs::remove_all(path("state"));
        fs::remove_all(path("mine"));
        fs::remove_all(path("disk"));
        fs::create_directory(path("state"));
        const Args extra = row.prepare(made);
        if (user) {
          // The sandbox is that user's.
          for (const auto& item : fs::recursive_directory_iterator(m_dir)) {
            ASSERT_EQ(::lchown(item.path().c_str(), *user, *user), 0);
          }
          ASSERT_EQ(::chown(m_dir.c_str(), *user, *user), 0);
        }
        expect_store_works(extra, user);
        for (const auto& [dir, mode] : row.modes(made)) EXPECT_EQ(own_mode(dir), mode) << dir;
        if (user) {
          for (const auto& item : fs::recursive_directory_iterator(m_dir)) {
            ASSERT_EQ(::lchown(item.path().c_str(), 0, 0), 0);
          }
          ASSERT_EQ(::chown(m_dir.c_str(), 0, 0), 0);
        }
        for (const char* dir : {"work", "tmp"}) {
          fs::remove_all(path(dir));
          fs::create_directory(path(dir));
        }
      }
    }
  }
  EXPECT_TRUE(nothing_left());
}

// A directory whose group has other members, another user's link or
// directory in the way, a file of the user's where a directory belongs:
// refused naming it (and the fix), nothing of the user's changed.
TEST_F(StateDirs, WhatOthersMayWriteOrPlantIsRefusedNamingIt) {
  const bool root_user = ::geteuid() == 0;
  const std::string victim = path("victim");
  const auto victim_files = [&] {
    fs::create_directories(victim);
    write_text(victim + "/history", "mine\n");
    write_text(victim + "/sessions", "mine\n");
    fs::permissions(victim, static_cast<fs::perms>(0755));
  };
  const auto shared_group = [](const std::string& dir) {
    fs::create_directories(dir);
    fs::permissions(dir, static_cast<fs::perms>(0775));
    ASSERT_EQ(::chown(dir.c_str(), static_cast<uid_t>(-1), k_nobody), 0);
  };
  const auto refused_session = [&](const std::string& role, const std::string& dir,
                                   const std::string& reason, const std::string& store) {
    return "tallyforge: could not access the session store under `" + store + "`: refusing the " +
           role + " directory " + dir + ": " + reason + "\n";
  };
  // The fix names the top of the tree the directory lies in.
  const auto fix = [](const std::string& dir, const std::string& mode, const std::string& top) {
    return "group or others may write to it (mode " + mode + "); fix it " +
           (dir == top ? "" : "and the rest of " + top + " ") + "with `chmod -R go-w " + top + "`";
  };
  struct Row {
    std::string name;
    bool needs_root;
    std::function<Args()> prepare;
    std::string err;  // the whole standard error of the refused run (exit 2)
    std::function<void()> check;
  };
  const std::string sessions = root() + "/sessions";
  const std::vector<Row> rows = {
      {"a --session-dir whose group has other members", true,
       [&] {
         shared_group(path("team"));
         return Args{"--session-dir", path("team")};
       },
       refused_session("session", path("team"), fix(path("team"), "0775", path("team")),
                       path("team")),
       [&] { EXPECT_EQ(own_mode(path("team")), 0775U); }},
      {"sessions/ whose group has other members", true,
       [&] {
         shared_group(sessions);
         ::chmod(root().c_str(), 0700);
         return Args{};
       },
       refused_session("state", sessions, fix(sessions, "0775", root()), sessions),
       [&] { EXPECT_EQ(own_mode(sessions), 0775U); }},
      {"a shared sticky --session-dir", false,
       [&] {
         fs::create_directories(path("shared"));
         fs::permissions(path("shared"), static_cast<fs::perms>(01777));
         return Args{"--session-dir", path("shared")};
       },
       refused_session("session", path("shared"),
                       "it is a shared directory others may add names to (mode 1777); name a "
                       "directory of your own",
                       path("shared")),
       [&] { EXPECT_TRUE(fs::is_empty(path("shared"))); }},
      {"a file of the user's at sessions/", false,
       [&] {
         fs::create_directories(root());
         write_text(sessions, "mine\n");
         return Args{};
       },
       refused_session("state", sessions, "it is a regular file, not a directory", sessions),
       [&] { EXPECT_EQ(read_text(sessions), "mine\n"); }},
      {"a state root planted as a link in a state home others may write to", false,
       [&] {
         victim_files();
         fs::permissions(path("state"), static_cast<fs::perms>(0777));
         fs::create_directory_symlink(victim, root());
         return Args{};
       },
       "tallyforge: could not access the session store under `" + sessions +
           "`: refusing the state home " + path("state") +
           ": group or others may write to it (mode 0777) and it is not sticky; fix it with "
           "`chmod o-w " +
           path("state") + "`\n",
       [&] {
         EXPECT_EQ(own_mode(victim), 0755U);
         EXPECT_EQ(read_text(victim + "/history"), "mine\n");
         EXPECT_EQ(read_text(victim + "/sessions"), "mine\n");
       }},
  };
  for (const Row& row : rows) {
    if (row.needs_root && !root_user) continue;
    SCOPED_TRACE(row.name);
    fs::remove_all(path("state"));
    fs::create_directory(path("state"));
    const Args extra = row.prepare();
    const ProcessResult result = session_run("sess-1", extra, std::nullopt, {}, false);
    EXPECT_EQ(result.exit_code, 2) << describe(result);
    EXPECT_EQ(result.err, row.err);
    row.check();
    for (const char* dir : {"team", "shared", "victim"}) fs::remove_all(path(dir));
  }
  EXPECT_TRUE(nothing_left());
}

// A home below a directory its user may only traverse (root's 0711, as a
// shared machine's /home may be): every command that keeps or reads state
// works for that user under either umask, with no warning.
TEST_F(StateDirs, AHomeBelowADirectoryItsUserMayOnlyTraverseWorks) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  ASSERT_EQ(::chmod(m_dir.c_str(), 0711), 0);
  for (const char* sub : {"home", "config", "state", "tmp", "work"}) {
    ASSERT_EQ(::chown(path(sub).c_str(), k_nobody, k_nobody), 0);
  }
  // The state home is HOME's: ~/.local/state.
  const Env home_state = {{"XDG_STATE_HOME", std::nullopt}};
  const auto expect_clean = [](const ProcessResult& result) {
    EXPECT_EQ(result.exit_code, 0) << describe(result);
    EXPECT_EQ(result.err, "") << describe(result);
  };
  const Args mocked = {"run",         "--format",       "json",        "--harness",
                       "claude-code", "--mock-harness", "claude-code", "--prompt",
                       "hi",          "--history"};
  const Env answer = {{"XDG_STATE_HOME", std::nullopt},
                      {"MOCK_STDOUT", R"({"type":"result","subtype":"success","result":"ok"})"}};
  for (const mode_t mask : {mode_t{022}, mode_t{002}}) {
    SCOPED_TRACE(mask == 002 ? "umask 002" : "umask 022");
    const UmaskScope umask(mask);
    fs::remove_all(path("home/.local"));
    fs::remove_all(path("home/h"));
    fs::remove(path("work/tallyforge.toml"));
    // Under umask 002 `init` leaves a file its group may write, which the
    // configuration files' rule refuses for a user whose group is shared.
    if (mask == 022) {
      expect_clean(run_process(as(k_nobody, spec({"init"}, home_state))));
      expect_clean(run_process(as(k_nobody, spec({"config"}, home_state))));
    }
    expect_clean(run_process(as(k_nobody, spec(mocked, answer))));
    Args named = mocked;
    named.insert(named.end(), {"--history-dir", path("home/h")});
    expect_clean(run_process(as(k_nobody, spec(named, answer))));
    expect_clean(session_run("sess-1", {}, k_nobody, home_state));
    const ProcessResult second = session_run("sess-2", {}, k_nobody, home_state);
    expect_clean(second);
    EXPECT_EQ(report_of(second)["session"]["phase"], "continue") << describe(second);
    const ProcessResult listed =
        run_process(as(k_nobody, spec({"history", "list", "--format", "json"}, home_state)));
    expect_clean(listed);
    const nlohmann::json sessions = nlohmann::json::parse(listed.out, nullptr, false);
    EXPECT_TRUE(sessions.is_array() && sessions.size() == 3) << describe(listed);
    expect_clean(run_process(as(k_nobody, spec({"history", "show", "--last"}, home_state))));
    EXPECT_TRUE(fs::is_directory(path("home/.local/state/tallyforge/sessions")));
  }
  EXPECT_TRUE(nothing_left());
}

// A private --session-dir whose access list lets another user write
// (`ls -l` shows drwxrwx---+): that user could swap its sessions, so it is
// refused naming it and the fix.
TEST_F(StateDirs, ADirectoryWhoseAccessListLetsAnotherUserWriteIsRefused) {
  using namespace test_support;
  const std::string dir = path("mine/s");
  fs::create_directories(dir);
  if (!set_access_list(dir, {{k_acl_user_obj, 07},
                             {k_acl_user, 07, k_nobody},
                             {k_acl_group_obj, 0},
                             {k_acl_mask, 07},
                             {k_acl_other, 0}})) {
    GTEST_SKIP() << "no access lists here";
  }
  const ProcessResult result =
      session_run("sess-1", {"--session-dir", dir}, std::nullopt, {}, false);
  EXPECT_EQ(result.exit_code, 2) << describe(result);
  EXPECT_EQ(result.err, "tallyforge: could not access the session store under `" + dir +
                            "`: refusing the session directory " + dir +
                            ": its access list lets uid 65534 write to it (mode 0770); fix it "
                            "with `chmod -R go-w " +
                            dir + "`\n");
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_TRUE(nothing_left());
}

// Root run with another user's HOME (sudo without -H) makes nothing there:
// a history run goes on without history, a session run is refused, both
// naming the directory, its owner and the way out.
TEST_F(StateDirs, RootWithAnotherUsersHomeCreatesNothingInIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run with another user's HOME";
  const std::string home = path("home");
  ASSERT_EQ(::chown(home.c_str(), k_nobody, k_nobody), 0);
  const std::string why = "refusing to create " + home +
                          "/.local for the state directory: " + home +
                          " belongs to uid 65534, not to this user (uid 0); run tallyforge as "
                          "that user, or with `sudo -H`";

  Args args = {"run",         "--format",  "json",     "--harness", "claude-code", "--mock-harness",
               "claude-code", "--history", "--prompt", "hi"};
  const ProcessResult history = run(args, {{"XDG_STATE_HOME", std::nullopt},
                                           {"MOCK_STDOUT", R"({"type":"result","result":"ok"})"}});
  EXPECT_EQ(history.exit_code, 0) << describe(history);
  EXPECT_EQ(history.err, "tallyforge: warning: could not open a history file under `" + home +
                             "/.local/state/tallyforge/history`: " + why +
                             "; skipping history for this run\n");
  EXPECT_TRUE(fs::is_empty(home));

  args = {"run",         "--format",  "json", "--harness", "claude-code", "--mock-harness",
          "claude-code", "--session", "s1",   "--prompt",  "hi"};
  const ProcessResult session = run(args, {{"XDG_STATE_HOME", std::nullopt},
                                           {"MOCK_STDOUT", R"({"type":"result","result":"ok"})"}});
  EXPECT_EQ(session.exit_code, 2) << describe(session);
  EXPECT_EQ(session.err, "tallyforge: could not access the session store under `" + home +
                             "/.local/state/tallyforge/sessions`: " + why + "\n");
  EXPECT_TRUE(fs::is_empty(home));
  EXPECT_TRUE(nothing_left());
}

}  // namespace
}  // namespace tallyforge::e2e
