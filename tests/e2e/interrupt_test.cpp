// `tallyforge interrupt`: finds the session's control socket from the name
// alone, sends one request line and prints the run's answer (exit 0 served,
// 1 refused); refusals it can make on its own are made without connecting.
// The run side is a small stub on the socket that records what it got.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/e2e/run_fixture.hpp"

namespace tallyforge::e2e {
namespace {

namespace fs = std::filesystem;

// A listener at a control socket path that answers every connection with
// one fixed line and keeps the request lines it read.
class InterruptStubRun {
 public:
  // Binds and listens before the thread starts, so a client can connect as soon as the constructor
  // returns, even if the thread has not reached accept yet.
  InterruptStubRun(const std::string& path, std::string answer) : m_answer(std::move(answer)) {
    fs::create_directories(fs::path(path).parent_path());
    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The struct is zeroed and the last byte is left alone, so the path stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_listener, 8) != 0) {
      // Does not stop the constructor: the thread still starts, its accept fails at once, and the
      // destructor can join it as usual.
      ADD_FAILURE() << "cannot listen on " << path;
    }
    // Started in the body, when the mutex and the request list, declared after the thread, are
    // already constructed.
    m_thread = std::thread([this] { serve(); });
  }
  // On Linux the shutdown wakes a blocked accept, which ends the thread. The descriptor is closed
  // after the join, so its number cannot be reused while accept still holds it.
  ~InterruptStubRun() {
    ::shutdown(m_listener, SHUT_RDWR);
    m_thread.join();
    ::close(m_listener);
  }

  // Returns a copy made under the lock, since the serving thread may be adding to the list.
  std::vector<std::string> requests() {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }

 private:
  // Serves one connection at a time until accept fails, which is how the destructor ends it.
  void serve() {
    while (true) {
      const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string line;
      char c;
      // Reads byte by byte to stop right at the newline without waiting for the client to close. A
      // client that closes early ends the loop too, and its partial or empty line is still kept,
      // so an empty list means that nobody connected.
      while (::recv(fd, &c, 1, 0) == 1) {
        line += c;
        if (c == '\n') break;
      }
      {
        std::lock_guard lock(m_mutex);
        // Stored before the answer goes out: once the command has its answer and exits, the
        // request is there to be checked without waiting.
        m_requests.push_back(line);
      }
      (void)::send(fd, m_answer.data(), m_answer.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }

  std::string m_answer;
  int m_listener = -1;
  std::thread m_thread;
  std::mutex m_mutex;
  std::vector<std::string> m_requests;
};

// The socket path, the record and the command all use the session name `s1`, so the three have to
// change together.
class InterruptCommand : public RunTest {
 protected:
  std::string sessions() const { return path("state/tallyforge/sessions"); }
  std::string socket_path() const { return sessions() + "/control/s1.sock"; }

  ProcessResult interrupt(Args extra = {}) const {
    Args args = {"interrupt", "--session", "s1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }

  // The session's record, bound to `harness`, as a run in the work
  // directory stores it.
  void bind_session(const std::string& harness) const {
    // The record lies under the slug of the work directory, the same directory it names as its
    // project.
    const fs::path file = fs::path(sessions()) / project_slug_of(path("work")) / "s1.json";
    fs::create_directories(file.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the command
    // started next sees a complete file. A second call overwrites the earlier binding.
    std::ofstream(file) << nlohmann::json{{"schema_version", "0.2"},
                                          {"name", "s1"},
                                          {"project", path("work")},
                                          {"harness", harness},
                                          {"token", "tok"},
                                          {"created", "2026-07-29T12:00:00Z"},
                                          {"updated", "2026-07-29T12:00:00Z"}}
                               .dump();
  }
};

TEST_F(InterruptCommand, NoRunListening) {
  const ProcessResult result = interrupt();
  EXPECT_EQ(result.exit_code, 1) << describe(result);
  // A refusal is the command's answer, so it goes to standard output and standard error stays
  // empty.
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "interrupt refused (not_running): no run is listening on `" +
                            socket_path() +
                            "` (No such file or directory (os error 2)). Suggestion: start the "
                            "run with `--control --session <NAME>`\n");
  // The JSON form carries exactly the refusal's keys.
  const ProcessResult as_json = interrupt({"--format", "json"});
  EXPECT_EQ(as_json.exit_code, 1);
  const nlohmann::json answer = nlohmann::json::parse(as_json.out);
  EXPECT_EQ(answer.size(), 4u) << as_json.out;
  EXPECT_EQ(answer.at("reason"), "not_running");
  EXPECT_EQ(answer.at("ok"), false);
}

TEST_F(InterruptCommand, ServedWithARedirection) {
  InterruptStubRun stub(
      socket_path(), R"({"v":2,"ok":true,"mechanism":"claude-control-request","redirected":true})"
                     "\n");
  const ProcessResult result = interrupt({"--input", "do X instead"});
  EXPECT_EQ(result.exit_code, 0) << describe(result);
  EXPECT_EQ(result.out, "interrupt served via claude-control-request \u00b7 redirection taken\n");
  // Comparing the whole vector checks the number of requests, the exact text and the closing
  // newline at once.
  EXPECT_EQ(stub.requests(),
            std::vector<std::string>{R"({"v":2,"verb":"interrupt","input":"do X instead"})"
                                     "\n"});
}

TEST_F(InterruptCommand, RefusedLocallyWithoutConnecting) {
  // The stub would agree to anything, so a command that did connect would exit 0 and not with the
  // 2 and 1 expected below.
  InterruptStubRun stub(socket_path(), R"({"v":2,"ok":true,"mechanism":"acp-cancel"})"
                                       "\n");
  {
    SCOPED_TRACE("blank input");
    const ProcessResult result = interrupt({"--input", "   "});
    // An unusable option ends with 2, unlike a refused interrupt, which ends with 1.
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "tallyforge: --input is not a usable redirection: the interrupt's `input` is blank, "
              "so it redirects the turn at nothing (send the interrupt without `--input` to just "
              "stop it)\n");
  }
  {
    SCOPED_TRACE("a session bound to a harness without control");
    // The message names `qwen`, the part ahead of the colon, so control is judged by the harness
    // without its suffix.
    bind_session("qwen:work");
    const ProcessResult result = interrupt();
    EXPECT_EQ(result.exit_code, 1) << describe(result);
    EXPECT_EQ(result.out,
              "interrupt refused (unsupported): harness `qwen` has no out-of-band turn control "
              "(control-capable: claude-code, codex, opencode, goose, crush, copilot)\n");
  }
  // Covers both blocks above and must stay ahead of the next one, which does connect.
  EXPECT_TRUE(stub.requests().empty());
  {
    SCOPED_TRACE("a controllable harness still connects");
    bind_session("goose");
    EXPECT_EQ(interrupt().exit_code, 0);
    // Exactly one, as the two local refusals added nothing; it also proves that the stub was
    // reachable all along.
    EXPECT_EQ(stub.requests().size(), 1u);
  }
}

}  // namespace
}  // namespace tallyforge::e2e
