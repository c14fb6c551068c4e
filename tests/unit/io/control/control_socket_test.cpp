#include "core/io/control/control_socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "tests/reachable_dir.hpp"
#include "tests/unit/temp_dir.hpp"

namespace tallyforge::io::control {
namespace {

namespace fs = std::filesystem;
using domain::ControlOutcome;
using domain::RefusalReason;

const ControlOutcome k_socket_no_turn = ControlOutcome::refuse(
    "the run is alive but no turn is in flight", RefusalReason::no_active_turn);

std::unique_ptr<ControlServer> socket_listen(const fs::path& path, ListenOptions options = {}) {
  auto server = listen_control_socket(path, domain::ControlMechanism::claude_control_request,
                                      std::move(options));
  if (!server) ADD_FAILURE() << server.error().text();
  return server ? std::move(*server) : nullptr;
}

int socket_connect(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes; closes `fd`.
std::string socket_read_all(int fd) {
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) {
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Connects and sends raw bytes, leaving the connection open; -1 when
// either fails.
int socket_send_open(const fs::path& path, std::string_view bytes) {
  const int fd = socket_connect(path);
  if (fd < 0) return -1;
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends raw bytes (then shuts the sending side) and reads the whole answer.
std::string socket_exchange(const fs::path& path, std::string_view bytes) {
  const int fd = socket_connect(path);
  if (fd < 0) return "<no connection>";
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  return socket_read_all(fd);
}

std::string socket_padded_request(std::size_t total) {
  std::string line = R"({"v":2,"verb":"interrupt"})";
  line.append(total - line.size() - 1, ' ');
  line += '\n';
  return line;
}

TEST(ControlSocket, ListensPrivatelyAndRemovesItsFile) {
  test_support::TempDir dir;
  const fs::path path = dir / "store/control/s1.sock";
  {
    auto server = socket_listen(path);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->socket_path(), fs::canonical(dir.path()) / "store/control/s1.sock");
    struct stat info {};
    ASSERT_EQ(::stat((dir / "store/control").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(send_control_request(path, {}), k_socket_no_turn);

    // A second run on the same session.
    auto second = listen_control_socket(path, domain::ControlMechanism::acp_cancel);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(),
              "another run is already listening on this session's control socket");
    server->stop();
    server->stop();  // returns at once
    EXPECT_EQ(server->live_turn()->interrupt_log().size(), 1u);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  const ControlOutcome gone = send_control_request(path, {});
  EXPECT_EQ(gone.reason, RefusalReason::not_running);
  EXPECT_EQ(gone.error, "no run is listening on `" + path.string() +
                            "` (No such file or directory (os error 2)). Suggestion: start the "
                            "run with `--control --session <NAME>`");
}

TEST(ControlSocket, ReadsOneLineOfAtMost65536Bytes) {
  test_support::TempDir dir;
  auto server = socket_listen(dir / "c/s.sock");
  ASSERT_TRUE(server);
  const fs::path& path = server->socket_path();
  const std::string too_long =
      R"({"v":2,"ok":false,"error":"the control request is longer than 65536 bytes","reason":"unsupported"})"
      "\n";
  const std::string empty =
      R"({"v":2,"ok":false,"error":"empty control request","reason":"unsupported"})"
      "\n";
  const std::string no_turn = domain::encode_response_wire(k_socket_no_turn);
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  };
  const Case cases[] = {
      {"65536 bytes", socket_padded_request(65536), no_turn},
      {"65537 bytes", socket_padded_request(65537), too_long},
      {"nothing written", "", empty},
      {"CRLF", "{\"v\":2,\"verb\":\"interrupt\"}\r\n", no_turn},
      {"only the first line counts", "{\"v\":2,\"verb\":\"interrupt\"}\n{\"v\":3}\n", no_turn},
      // A NUL byte is part of the line, not its end.
      {"a NUL byte after the request", std::string("{\"v\":2,\"verb\":\"interrupt\"}\0\n", 28),
       R"({"v":2,"ok":false,"error":"malformed control request: trailing characters at line 1 )"
       R"(column 27","reason":"unsupported"})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(socket_exchange(path, c.request), c.answer);
  }
}

TEST(ControlSocket, ReplacesAStaleSocketButNothingElse) {
  test_support::TempDir dir;
  const fs::path path = dir / "stale.sock";
  {
    // A socket file whose listener is gone, as a killed run leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  EXPECT_TRUE(socket_listen(path));

  const fs::path file = dir.write("file.sock", "keep me");
  auto refused = listen_control_socket(file, domain::ControlMechanism::acp_cancel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "something other than a socket is in the way at the control socket path");
  std::ifstream in(file);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");
}

// A directory others may write to could hold anybody's socket: refused,
// and left as it is.
TEST(ControlSocket, ADirectoryOthersMayWriteToIsRefused) {
  test_support::TempDir dir;
  const fs::path wide = dir / "wide";
  fs::create_directory(wide);
  ASSERT_EQ(::chmod(wide.c_str(), 0777), 0);
  auto refused = listen_control_socket(wide / "s.sock", domain::ControlMechanism::acp_cancel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "refusing the state directory " + wide.string() +
                                        ": group or others may write to it (mode 0777); fix it "
                                        "with `chmod -R go-w " +
                                        wide.string() + "`");
  struct stat info {};
  ASSERT_EQ(::stat(wide.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0777u);
  EXPECT_FALSE(fs::exists(wide / "s.sock"));
}

// After the run's socket was removed by hand, a second run bound the same
// name: the first run's end leaves the second's socket alone.
TEST(ControlSocket, RemovesOnlyTheSocketFileItBound) {
  test_support::TempDir dir;
  const fs::path path = dir / "s.sock";
  auto first = socket_listen(path);
  ASSERT_TRUE(first);
  ASSERT_TRUE(fs::remove(path));
  auto second = socket_listen(path);
  ASSERT_TRUE(second);
  first->remove();
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(send_control_request(path, {}), k_socket_no_turn);
  EXPECT_EQ(second->live_turn()->interrupt_log().size(), 1u);
  second.reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

// A link at a session's socket path leads elsewhere, here to another
// session's live socket: the client refuses it, and a new run replaces the
// link without connecting through it or touching what it names.
TEST(ControlSocket, ALinkAtTheSocketPathIsNeverFollowed) {
  test_support::TempDir dir;
  auto other = socket_listen(dir / "other.sock");
  ASSERT_TRUE(other);
  const fs::path link = dir / "s.sock";
  fs::create_symlink(other->socket_path(), link);

  const ControlOutcome refused = send_control_request(link, {});
  EXPECT_EQ(refused, ControlOutcome::refuse("no run is listening on `" + link.string() +
                                                "` (a symbolic link is at the socket path, and "
                                                "it was not followed). Suggestion: start the run "
                                                "with `--control --session <NAME>`",
                                            RefusalReason::not_running));
  EXPECT_TRUE(other->live_turn()->interrupt_log().empty());

  auto server = socket_listen(link);
  ASSERT_TRUE(server);
  struct stat info {};
  ASSERT_EQ(::lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(send_control_request(link, {}), k_socket_no_turn);
  EXPECT_EQ(send_control_request(other->socket_path(), {}), k_socket_no_turn);
  EXPECT_EQ(other->live_turn()->interrupt_log().size(), 1u);

  // A dangling link, or one to a file, goes the same way; the file stays.
  server.reset();
  const fs::path file = dir.write("file", "keep me");
  fs::create_symlink(file, link);
  EXPECT_TRUE(socket_listen(link));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
}

TEST(ControlSocket, AnswersClientsInTurnAndDrainsAtTheStop) {
  test_support::TempDir dir;
  ListenOptions options;
  options.delivery.answer_wait = std::chrono::seconds(1);
  options.warn = [](std::string_view) {};
  auto server = socket_listen(dir / "s.sock", std::move(options));
  ASSERT_TRUE(server);
  // A turn on the shared app-server that never answers: the first request
  // holds the accept thread for the whole wait.
  auto dialogue =
      domain::new_dialogue(domain::ControlMechanism::codex_app_server, domain::DialogueSetup{});
  dialogue->state = domain::DialogueState::turn_running;
  dialogue->session_id = "thr";
  dialogue->turn_id = "turn";
  server->live_turn()->begin_dialogue_turn(std::move(*dialogue));
  int sink[2];
  ASSERT_EQ(::pipe2(sink, O_CLOEXEC), 0);
  support::Fd sink_read(sink[0]);
  server->live_turn()->attach_app_server_writer(std::make_unique<FdTurnSink>(support::Fd(sink[1])),
                                                std::make_shared<InterruptAnswers>(),
                                                AppServerRef{1, "k"}, {"codex"});

  const fs::path path = server->socket_path();
  ControlOutcome first;
  std::jthread held([&] { first = send_control_request(path, {}); });
  // Wait until the first request went out to the "app-server".
  char byte;
  ASSERT_EQ(::read(sink_read.get(), &byte, 1), 1);
  // A second client waits in the backlog while the first is served; the
  // stop comes before the accept thread got to it.
  const int waiting = socket_send_open(path, "{\"v\":2,\"verb\":\"interrupt\"}\n");
  ASSERT_GE(waiting, 0);
  server->stop();
  held.join();
  const std::string timeout = "the shared codex app-server did not answer the interrupt within 1s";
  EXPECT_EQ(first, ControlOutcome::refuse(timeout, RefusalReason::not_running));
  const std::string answer = socket_read_all(waiting);
  EXPECT_EQ(answer, domain::encode_response_wire(
                        ControlOutcome::refuse(timeout, RefusalReason::not_running)));
  EXPECT_EQ(server->live_turn()->interrupt_log().size(), 2u);
}

TEST(ControlSocket, ClosesPeersOfAnotherUserUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  constexpr uid_t k_nobody = 65534;
  // Made reachable on purpose: only the credential check stands in the way.
  const test_support::ReachableDir dir;
  if (dir.path().empty()) GTEST_SKIP() << test_support::ReachableDir::k_unreachable;
  auto server = socket_listen(dir / "ctl/s.sock");
  ASSERT_TRUE(server);
  const fs::path path = server->socket_path();
  ::chmod(path.parent_path().c_str(), 0755);
  ::chmod(path.c_str(), 0666);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(k_nobody) != 0 || ::setuid(k_nobody) != 0) ::_exit(3);
    const std::string answer = socket_exchange(path, "{\"v\":2,\"verb\":\"interrupt\"}\n");
    ::_exit(answer.empty() ? 0 : answer == "<no connection>" ? 2 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 2: could not connect, 3: setuid failed";
  server->stop();
  EXPECT_TRUE(server->live_turn()->interrupt_log().empty());
  // The same user is still served.
  EXPECT_EQ(send_control_request(path, {}).reason, RefusalReason::not_running);

  // A parent directory of another user is refused before its mode changes.
  const fs::path foreign = dir / "foreign";
  fs::create_directory(foreign);
  ::chmod(foreign.c_str(), 0755);
  ASSERT_EQ(::chown(foreign.c_str(), k_nobody, k_nobody), 0);
  auto refused = listen_control_socket(foreign / "s.sock", domain::ControlMechanism::acp_cancel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "refusing the state directory " + foreign.string() +
                                        ": it belongs to uid " + std::to_string(k_nobody) +
                                        ", not to this user (uid " + std::to_string(::geteuid()) +
                                        "); move it away");
  struct stat info {};
  ASSERT_EQ(::stat(foreign.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
}

// Slow by nature: the server gives a stalled client the whole receive
// timeout before it refuses it and turns to the next one.
TEST(ControlSocket, AHalfLineIsRefusedAfterTheReceiveTimeoutAndTheNextClientIsServed) {
  test_support::TempDir dir;
  auto server = socket_listen(dir / "s.sock");
  ASSERT_TRUE(server);
  const fs::path path = server->socket_path();
  const int stalled = socket_send_open(path, R"({"v":2,"ver)");
  ASSERT_GE(stalled, 0);
  // Queued behind the stalled one; answered once the accept thread gives up.
  std::string next_answer;
  std::jthread next(
      [&] { next_answer = socket_exchange(path, "{\"v\":2,\"verb\":\"interrupt\"}\n"); });

  const std::string answer = socket_read_all(stalled);
  const auto refused = domain::parse_response_wire(answer);
  ASSERT_TRUE(refused) << answer;
  EXPECT_FALSE(refused->served);
  EXPECT_EQ(refused->reason, RefusalReason::not_running);
  EXPECT_TRUE(refused->error.starts_with("could not read the control request: ")) << refused->error;
  next.join();
  EXPECT_EQ(next_answer, domain::encode_response_wire(k_socket_no_turn));
}

// A client that sends its request a byte at a time gets one deadline for
// all of it: it is refused about 10 s after the accept, long before its
// last byte would have come (each byte resetting a per-read timeout would
// let it hold the run as long as it liked).
TEST(ControlSocket, ARequestTricklingInIsRefusedAtOneDeadline) {
  test_support::TempDir dir;
  auto server = socket_listen(dir / "s.sock");
  ASSERT_TRUE(server);
  const int fd = socket_connect(server->socket_path());
  ASSERT_GE(fd, 0);
  constexpr int k_bytes = 40;  // one a second: far past the deadline
  const std::string request = R"({"v":2,"verb":"interrupt","input":"x)";
  int sent = 0;
  std::string answer;
  for (; sent < k_bytes; ++sent) {
    ASSERT_EQ(
        ::send(fd, &request[static_cast<std::size_t>(sent) % request.size()], 1, MSG_NOSIGNAL), 1);
    // The pace of the trickle; ends early when the server answers.
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 1000) > 0) break;
  }
  answer = socket_read_all(fd);
  EXPECT_LT(sent, k_bytes) << "the trickle held the server to its end";
  const auto refused = domain::parse_response_wire(answer);
  ASSERT_TRUE(refused) << answer;
  EXPECT_EQ(refused->reason, RefusalReason::not_running);
  EXPECT_TRUE(refused->error.starts_with("could not read the control request: ")) << refused->error;
}

// The run's stop does not wait for a request still arriving: its
// connection is closed unanswered, while one that arrived whole before the
// stop is still answered.
TEST(ControlSocket, TheStopClosesAConnectionStillBeingRead) {
  test_support::TempDir dir;
  auto server = socket_listen(dir / "s.sock");
  ASSERT_TRUE(server);
  const fs::path path = server->socket_path();
  const int stalled = socket_send_open(path, R"({"v":2,"ver)");
  ASSERT_GE(stalled, 0);
  const int whole = socket_send_open(path, "{\"v\":2,\"verb\":\"interrupt\"}\n");
  ASSERT_GE(whole, 0);
  server->stop();
  EXPECT_EQ(socket_read_all(stalled), "");
  EXPECT_EQ(socket_read_all(whole), domain::encode_response_wire(k_socket_no_turn));
}

}  // namespace
}  // namespace tallyforge::io::control
