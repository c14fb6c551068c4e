// The mock's app-server daemon (`app-server --listen unix://PATH`), driven
// through a small WebSocket client over its unix socket: start-up files and
// binding, connections, threads, paging, turns with ticks and holds,
// dispatched commands, approvals, interrupts, releases, the peer check and
// every CODEX_MOCK_FAULT that changes what a client sees.
// Every test stops the daemon (its process group) and the process groups of
// the commands it dispatched, and checks that none of them is left.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/mock_harness_fixture.hpp"
#include "tests/patience.hpp"
#include "tests/reachable_dir.hpp"

namespace tallyforge::e2e {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// The first approval id is 2^50, kept as decimal text because the test compares it with the id's
// JSON dump. An id sent as a string or as a floating-point number would dump differently and fail.
const std::string daemon_first_approval = "1125899906842624";

// Returns a connected descriptor that the caller must close, or -1 on any failure. DaemonClient
// keeps the descriptor, while start() uses the call only as a probe.
int daemon_connect_unix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that fills sun_path is refused, because the zeroed byte after the copied path is what
  // ends it.
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.data(), path.size());
  // Close-on-exec keeps this end out of programs the test starts later. A daemon that inherited it
  // would hold the connection open after the client closed it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A minimal client: masked text frames out, unmasked frames in.
class DaemonClient {
 public:
  // A failed connection is not reported here. It leaves m_fd at -1, so callers check connected()
  // before they rely on any answer.
  explicit DaemonClient(const std::string& path) : m_fd(daemon_connect_unix(path)) {}
  // The object owns its descriptor, so a copy would lead to closing the same number twice, the
  // second time perhaps on an unrelated file.
  DaemonClient(const DaemonClient&) = delete;
  DaemonClient& operator=(const DaemonClient&) = delete;
  ~DaemonClient() {
    if (m_fd >= 0) ::close(m_fd);
  }

  bool connected() const { return m_fd >= 0; }

  // Sends bytes with no framing, which lets a test write its own handshake, such as one that must
  // stay unanswered.
  void send_raw(const std::string& bytes) { (void)::write(m_fd, bytes.data(), bytes.size()); }

  // The opening handshake; the 101 head as received.
  std::string upgrade() {
    send_raw(
        "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string head;
    // The head is read one byte at a time so that nothing after the blank line is taken with it.
    // The ping-pong test needs this, as its ping follows the head directly. If the peer closes or
    // time runs out, the partial head is returned and the caller's check of the status line fails.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const auto byte = read_bytes(1);
      if (!byte) break;
      head += *byte;
    }
    return head;
  }

  // Writes one final, masked frame. The payload may be at most 65535 bytes, the most that the
  // two-byte length holds. For example, opcode 10 with payload "p" becomes 8A 81 11 22 33 44 61,
  // the last byte being 0x70 ^ 0x11.
  void send_frame(std::uint8_t opcode, const std::string& payload) {
    std::string frame;
    frame.push_back(static_cast<char>(0x80 | opcode));
    const std::size_t length = payload.size();
    if (length <= 125) {
      frame.push_back(static_cast<char>(0x80 | length));
    } else {
      // The value 126 announces a two-byte length, high byte first. A payload of 300 bytes gives
      // FE 01 2C.
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>((length >> 8) & 0xFF));
      frame.push_back(static_cast<char>(length & 0xFF));
    }
    // WebSocket requires client frames to be masked, but any key will do, so a fixed one keeps the
    // bytes repeatable.
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(key, 4);
    for (std::size_t i = 0; i < length; ++i) {
      frame.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    }
    send_raw(frame);
  }
  void send(const json& message) { send_frame(1, message.dump()); }

  // Exactly `count` bytes, or nothing when the peer closes or time runs out.
  std::optional<std::string> read_bytes(std::size_t count) {
    std::string bytes;
    // One deadline covers the whole count, so a peer that trickles bytes cannot extend the wait
    // with each one.
    const auto deadline = test_support::patient_deadline();
    while (bytes.size() < count) {
      const auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{m_fd, POLLIN, 0};
      // The time left is worked out again before each poll. A timeout and a poll error both end as
      // "nothing", and bytes already collected are dropped.
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char buffer[4096];
      // Never asks for more than is still missing, so the start of the next frame stays in the
      // socket. For a count of 5000 the first read takes at most 4096 bytes and later ones only
      // the remainder.
      const ssize_t n = ::read(m_fd, buffer, std::min(sizeof buffer, count - bytes.size()));
      if (n <= 0) return std::nullopt;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
  }

  // The payload of the next text frame, parsed.
  json next() {
    // The two header bytes come first, then any extended length, then the payload. The opcode is
    // not looked at, so a test that expects a control frame has to take it with read_bytes()
    // before calling this.
    const auto head = read_bytes(2);
    // A string stands for a closed or silent connection. Protocol frames are JSON objects, so
    // callers can tell the two apart with is_string() or is_object().
    if (!head) return json("<closed>");
    // The low seven bits hold the length, or 126 or 127 to say that two or eight length bytes
    // follow.
    std::uint64_t length = static_cast<std::uint8_t>((*head)[1]) & 0x7F;
    if (length >= 126) {
      const auto extended = read_bytes(length == 126 ? 2 : 8);
      if (!extended) return json("<closed>");
      length = 0;
      // Builds the length from the high byte down: 01 2C gives 1 * 256 + 44 = 300.
      for (const char c : *extended) length = (length << 8) | static_cast<std::uint8_t>(c);
    }
    const auto payload = read_bytes(static_cast<std::size_t>(length));
    return payload ? json::parse(*payload) : json("<closed>");
  }

  // The next `count` frames.
  std::vector<json> next(std::size_t count) {
    // The result has exactly `count` entries even if the connection ends early, the rest being
    // "<closed>". Tests can therefore index it without checking its size.
    std::vector<json> frames;
    for (std::size_t i = 0; i < count; ++i) frames.push_back(next());
    return frames;
  }

  // Sends a request and returns the frames up to and including its reply.
  std::vector<json> call(const json& request) {
    // The request must have an id, since that is how its reply is found. Notifications that arrive
    // before the reply are kept in order, which lets tests assert that a reply came first by
    // checking for a size of 1.
    send(request);
    std::vector<json> frames;
    for (;;) {
      frames.push_back(next());
      // A frame with the same id is the reply only if it has no "method", because the daemon's
      // approval requests carry ids of their own. The string check ends the loop on a lost
      // connection, which would otherwise never produce a reply.
      const json& last = frames.back();
      if (last.is_string() ||
          (last.contains("id") && last["id"] == request["id"] && !last.contains("method"))) {
        return frames;
      }
    }
  }
  // Frames that came before the reply are dropped. Use call() where they matter.
  json reply(const json& request) { return call(request).back(); }

  // True when nothing arrives (not even a close) for `quiet`.
  bool quiet_for(milliseconds quiet) {
    pollfd waiting{m_fd, POLLIN, 0};
    // Poll returns 0 only when the time runs out. A close also makes the socket readable, so it
    // counts as something arriving.
    return ::poll(&waiting, 1, static_cast<int>(quiet.count())) == 0;
  }

  // True when the daemon closes the connection without sending a byte (a
  // reset included: the request it never read is still queued).
  bool closed_unanswered() {
    pollfd fd{m_fd, POLLIN, 0};
    // Silence for the whole patience gives false, so a connection that is merely held open does
    // not pass for a closed one.
    if (::poll(&fd, 1, static_cast<int>(milliseconds(test_support::patience()).count())) <= 0)
      return false;
    char byte = 0;
    const ssize_t n = ::read(m_fd, &byte, 1);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  // Owned by this object, and -1 if the connection could not be made.
  int m_fd;
};

// Without params the request still carries an empty object. Tests that need the member left out
// build their JSON by hand.
json daemon_request(int id, const std::string& method, json params = json::object()) {
  return json{{"id", id}, {"method", method}, {"params", std::move(params)}};
}

// thread/start params whose thread environment holds `env`.
json daemon_thread_params(const json& env) {
  // An env of {"A":"1"} gives {"cwd":"/","config":{"shell_environment_policy":{"set":{"A":"1"}}}}.
  // The tests pass the MOCK_CODEX_ switches this way, so they apply to one thread and not to the
  // whole daemon.
  return json{{"cwd", "/"}, {"config", {{"shell_environment_policy", {{"set", env}}}}}};
}

// Anything without a method yields "<reply>", including the "<closed>" string, so loops that wait
// for a method to change also end when the connection does.
std::string daemon_method(const json& frame) {
  return frame.contains("method") ? frame["method"].get<std::string>() : std::string("<reply>");
}

// Runs mock daemons for the tests. start() launches one and waits for it, client() opens an
// upgraded connection to it, and stop_all() kills it together with its commands. A test that needs
// several daemons on the same socket path calls stop_all() between them, and TearDown calls it
// once more for whatever is left.
class MockDaemonTest : public MockHarnessTest {
 protected:
  // The daemons are stopped before the sockets behind the links are removed. Both steps still read
  // paths in the test's directory, so the base class's tear-down comes last.
  void TearDown() override {
    stop_all();
    for (const std::string& link : m_links) {
      std::error_code ignored;
      // The link's target lies under /tmp, outside the test's directory, so it is removed by hand.
      // If the link is already gone, reading it fails and there is nothing to remove.
      const auto target = std::filesystem::read_symlink(link, ignored);
      if (!ignored) std::filesystem::remove(target, ignored);
    }
    MockHarnessTest::TearDown();
  }

  // Passed to each daemon of start() as CODEX_MOCK_DIR. The state and server files appear here,
  // named after the daemon's pid, so several daemons can share the directory.
  std::string mock_dir() const { return path("mock"); }
  std::string socket_path() const { return path("d.sock"); }

  // Starts a daemon on `listen` and waits until it accepts connections.
  Process& start(const Env& env = {}, std::string listen = "") {
    // The returned reference is valid until stop_all(), which destroys the process object. A
    // daemon that never comes up is not reported here; the wait just ends and the following
    // client() fails.
    if (listen.empty()) listen = socket_path();
    Env all{{"CODEX_MOCK_DIR", mock_dir()}};
    all.insert(all.end(), env.begin(), env.end());
    // Held by pointer so that references returned earlier stay valid when the vector grows.
    m_daemons.push_back(
        std::make_unique<Process>(mock_spec({"app-server", "--listen", "unix://" + listen}, all)));
    // The socket listens before the start-up files are written; the server
    // file comes last.
    const std::string server =
        mock_dir() + "/server-" + std::to_string(m_daemons.back()->pid()) + ".json";
    const auto deadline = test_support::patient_deadline();
    while (std::chrono::steady_clock::now() < deadline) {
      const int fd = daemon_connect_unix(listen);
      if (fd >= 0) ::close(fd);
      // Both conditions have to hold in the same pass. The descriptor is already closed here and
      // its number serves only as a sign that the probe connected.
      if (fd >= 0 && std::filesystem::exists(server)) break;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return *m_daemons.back();
  }

  // The checks are non-fatal, as a function that returns a value cannot use the ASSERT forms. The
  // client is returned even when they fail.
  std::unique_ptr<DaemonClient> client(const std::string& listen = "") {
    auto connection = std::make_unique<DaemonClient>(listen.empty() ? socket_path() : listen);
    EXPECT_TRUE(connection->connected());
    EXPECT_TRUE(connection->upgrade().starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
    return connection;
  }

  // Gives a null value when the daemon has written no state file, which callers such as stop_all()
  // test with is_object().
  json state_file(const Process& daemon) const {
    const auto text = read_text(mock_dir() + "/state-" + std::to_string(daemon.pid()) + ".json");
    return text ? json::parse(*text) : json();
  }

  // Kills every daemon and every process group its commands ran in, and
  // checks that none of them is left.
  void stop_all() {
    // The groups are collected first, because the pids and the names of the state files come from
    // the process objects that clear() destroys. A second call finds no daemons and does nothing.
    std::vector<pid_t> groups;
    for (const auto& daemon : m_daemons) {
      const json state = state_file(*daemon);
      if (state.is_object()) {
        for (const json& command : state["commands"]) {
          // A command's pid is also the id of its process group, which is separate from the
          // daemon's group and so survives the daemon's death. An entry without a pid has no group
          // to kill.
          if (command.contains("pid")) groups.push_back(command["pid"].get<pid_t>());
        }
      }
      groups.push_back(daemon->pid());
    }
    m_daemons.clear();  // kills and reaps each daemon's group
    for (const pid_t group : groups) {
      ::kill(-group, SIGKILL);
    }
    for (const pid_t group : groups) {
      const auto deadline = test_support::patient_deadline();
      // Signal 0 only asks whether the group still has a member. Killed processes count until they
      // are reaped, so the check has to be repeated for a while.
      while (::kill(-group, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(10));
      }
      EXPECT_NE(::kill(-group, 0), 0) << "process group " << group << " outlived its test";
    }
  }

  // Opens a thread on `connection` and takes the two frames that announce it.
  static std::string open_thread(DaemonClient& connection, int id,
                                 const json& params = json::object()) {
    // Returns the new thread's id and leaves the connection with no announcement pending, so the
    // next frame read belongs to the caller's next step. Other connections also receive the idle
    // status and have to take it themselves.
    const std::string thread =
        connection.reply(daemon_request(id, "thread/start", params))["result"]["thread"]["id"];
    connection.next(2);
    return thread;
  }

  // In order of starting, so back() is the daemon start() has just launched.
  std::vector<std::unique_ptr<Process>> m_daemons;
  // Links whose sockets lie outside the test's directory and must be removed by TearDown.
  std::vector<std::string> m_links;
};

// Checks the files of a fresh daemon, and that a second one on the same path exits with 1 and
// leaves the first alone.
TEST_F(MockDaemonTest, StartUpWritesItsFilesAndASecondDaemonIsRefused) {
  Process& daemon = start({{"CODEX_MOCK_BROADCAST", ""}});
  const std::string pid = std::to_string(daemon.pid());
  // Compared as text, which fixes the key order and the absence of a final newline too. The empty
  // connections list also shows that the probes made by start(), which send no handshake, are not
  // recorded.
  EXPECT_EQ(read_text(mock_dir() + "/state-" + pid + ".json"),
            R"({"approvals":[],"commands":[],"connections":[],"interrupts":[],"known":[],)"
            R"("loaded":{},"open_rss":[],"pid":)" +
                pid + R"(,"releases":[],"turns":[]})");
  // No temporary sibling of the state file may remain once the state is in place.
  EXPECT_FALSE(std::filesystem::exists(mock_dir() + "/state-" + pid + ".json.tmp"));
  const json server = json::parse(read_text(mock_dir() + "/server-" + pid + ".json").value());
  EXPECT_EQ(server["argv"], json({"app-server", "--listen", "unix://" + socket_path()}));
  // A variable that is set but empty still has to be recorded, since many of the mock's switches
  // are turned on by an empty value.
  EXPECT_EQ(server["env"]["CODEX_MOCK_BROADCAST"], "");
  EXPECT_EQ(server["pid"], daemon.pid());
  EXPECT_EQ(file_mode(mock_dir()), 0700u);
  EXPECT_EQ(file_mode(mock_dir() + "/server-" + pid + ".json"), 0600u);

  const auto second = run_mock({"app-server", "--listen", "unix://" + socket_path()},
                               {{"CODEX_MOCK_DIR", mock_dir()}});
  EXPECT_EQ(second.err, "app-server control socket is already in use\n");
  EXPECT_EQ(second.exit_code, 1);
}

// Covers both sides of the limit: a path of 99 bytes is bound directly, while one of 100 bytes
// becomes a symbolic link to a socket with a short name.
TEST_F(MockDaemonTest, LongPathsAreBoundInAPrivateDirectoryBehindALink) {
  for (const std::size_t length : {99u, 100u}) {
    SCOPED_TRACE(length);
    std::string listen = path("s");
    // Pads the path to the exact length, so path("s") must itself be shorter than 99 bytes. If it
    // has 20 bytes, 79 or 80 are added.
    listen += std::string(length - listen.size(), 'x');
    ASSERT_EQ(listen.size(), length);
    start({}, listen);
    auto connection = client(listen);
    EXPECT_EQ(connection->reply(daemon_request(1, "initialize"))["result"]["userAgent"],
              "tallyforge-mock-app-server");
    struct stat info {};
    // Uses lstat because stat would follow the link and report a socket in both cases.
    ASSERT_EQ(::lstat(listen.c_str(), &info), 0);
    if (length == 99) {
      EXPECT_TRUE(S_ISSOCK(info.st_mode));
      continue;
    }
    // Noted before the checks below, so that TearDown removes the target even if one of them ends
    // the test.
    m_links.push_back(listen);
    ASSERT_TRUE(S_ISLNK(info.st_mode));
    const std::string target = std::filesystem::read_symlink(listen).string();
    const std::string dir = "/tmp/codex-daemon-" + std::to_string(::geteuid());
    EXPECT_TRUE(target.starts_with(dir + "/")) << target;
    // The name after the slash has 16 characters. For user id 1000 the directory has 22, which
    // makes 39 in all.
    EXPECT_EQ(target.size(), dir.size() + 1 + 16);
    EXPECT_EQ(file_mode(dir), 0700u);
    // A second daemon finds the first through the link.
    const auto second = run_mock({"app-server", "--listen", "unix://" + listen}, {});
    EXPECT_EQ(second.err, "app-server control socket is already in use\n");
    EXPECT_EQ(second.exit_code, 1);
  }
}

// Unlike a socket already in use, which ends with 1, a plain file at the path is a failure of the
// mock itself and ends with 101. Reading the file again shows that it was neither replaced nor
// emptied.
TEST_F(MockDaemonTest, AFileInTheWayIsLeftInPlaceAndEndsTheDaemon) {
  write_text(socket_path(), "notes");
  const auto result = run_mock({"app-server", "--listen", "unix://" + socket_path()}, {});
  EXPECT_EQ(result.err, "mock harness: cannot bind " + socket_path() + ": " + socket_path() +
                            " is in the way and is not a socket or a symbolic link\n");
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_EQ(read_text(socket_path()), "notes");
}

TEST_F(MockDaemonTest, StartUpSwitches) {
  // The exit-first marker: the first start creates it and exits 1.
  const Env marker{{"CODEX_MOCK_EXIT_FIRST", path("first")}};
  const auto first = run_mock({"app-server", "--listen", "unix://" + socket_path()}, marker);
  EXPECT_EQ(first.exit_code, 1) << describe(first);
  EXPECT_TRUE(std::filesystem::exists(path("first")));
  // The marker file now exists, so the same environment must give a daemon that runs normally.
  start(marker);
  EXPECT_EQ(client()->reply(daemon_request(1, "initialize"))["id"], 1);

  // Each row is a start that must fail with status 101 and the given message. In the last one the
  // spaces around 12ab have to appear in the message, so the value is reported as it was set.
  const std::vector<MockCase> fatal = {
      {"no unix:// value",
       {"app-server", "--listen", "/x"},
       {},
       "",
       "",
       "mock harness: --listen must name a unix:// path\n",
       101},
      {"a fetch of one word",
       {"app-server", "--listen", "unix://" + path("f.sock")},
       {{"CODEX_MOCK_STARTUP_FETCH", "80"}},
       "",
       "",
       "mock harness: CODEX_MOCK_STARTUP_FETCH must be `PORT BYTES`\n",
       101},
      {"a bad whole number",
       {"app-server", "--listen", "unix://" + path("g.sock")},
       {{"CODEX_MOCK_SERVER_BYTES", " 12ab "}},
       "",
       "",
       "mock harness: CODEX_MOCK_SERVER_BYTES must be a whole number, got ` 12ab `\n",
       101},
  };
  expect_cases(fatal);
}

TEST_F(MockDaemonTest, NeverListenParksWithoutASocket) {
  // Built directly, because start() would wait its full time for a socket that never appears.
  Process parked(mock_spec({"app-server", "--listen", "unix://" + socket_path()},
                           {{"CODEX_MOCK_FAULT", "never-listen"}}));
  std::this_thread::sleep_for(milliseconds(300));
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child is running and its pid once it has ended. This
  // tells a parked daemon from one that failed, as neither leaves a socket.
  EXPECT_EQ(::waitpid(parked.pid(), &status, WNOHANG), 0) << "the parked daemon ended";
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
}

// The test plays the server that the daemon fetches from, then closes it to see how a start with
// an unreachable port ends.
TEST_F(MockDaemonTest, StartUpFetchGoesToLoopbackOnly) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the system picks a free one, and getsockname then reads it back for
  // the daemon's environment.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));

  // The value needs a port and a byte count. The third word checks that extra ones are tolerated,
  // and only the byte count shows up in the request line.
  Process daemon(mock_spec({"app-server", "--listen", "unix://" + socket_path()},
                           {{"CODEX_MOCK_STARTUP_FETCH", port + " 4096 ignored"}}));
  sockaddr_in peer{};
  socklen_t peer_length = sizeof peer;
  const int fetch = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length);
  ASSERT_GE(fetch, 0);
  EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  std::string received;
  char byte = 0;
  while (received.find('\n') == std::string::npos && ::read(fetch, &byte, 1) == 1) received += byte;
  EXPECT_EQ(received, "GET 4096\n");
  ::close(fetch);
  ::close(listener);

  // The listener has just been closed, so nothing accepts on that port any more. Run earlier, this
  // fetch would have connected.
  const auto refused = run_mock({"app-server", "--listen", "unix://" + path("other.sock")},
                                {{"CODEX_MOCK_STARTUP_FETCH", port + " 1"}});
  EXPECT_EQ(refused.err,
            "mock harness: CODEX_MOCK_STARTUP_FETCH could not reach 127.0.0.1:" + port + "\n");
  EXPECT_EQ(refused.exit_code, 101);
}

// Two connections show which frames go to the opener alone and which to everyone, and then page
// through two threads with one thread to a page.
TEST_F(MockDaemonTest, ThreadsAreNumberedPerDaemonAndListedInPages) {
  Process& daemon = start({{"CODEX_MOCK_LOADED_PAGE", "1"}});
  const std::string prefix = "mock-thread-" + std::to_string(daemon.pid()) + "-";
  auto first = client();
  auto second = client();
  // The id is a string and params is missing. The reply must return the id with its own type.
  EXPECT_EQ(first->reply(json{{"id", "a"}, {"method", "initialize"}}).dump(),
            R"({"id":"a","jsonrpc":"2.0","result":{"userAgent":"tallyforge-mock-app-server"}})");

  const auto opened = first->call(daemon_request(1, "thread/start", {{"model", "gpt-x"}}));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].dump(),
            R"({"id":1,"jsonrpc":"2.0","result":{"model":"gpt-x","thread":{"id":")" + prefix +
                R"(1"}}})");
  // The opener gets two frames for its new thread, while the other connection gets only the
  // status.
  EXPECT_EQ(daemon_method(first->next()), "thread/started");
  EXPECT_EQ(daemon_method(first->next()), "thread/status/changed");
  EXPECT_EQ(daemon_method(second->next()), "thread/status/changed");  // idle, to everyone
  EXPECT_EQ(second->reply(daemon_request(2, "thread/start"))["result"]["thread"]["id"],
            prefix + "2");
  second->next(2);
  // The idle status of the second connection's thread, which reaches this connection as well.
  first->next();
  // An unknown method gets an empty result and not an error. The later tests rely on this when
  // they send "sync": its reply shows that earlier requests on the connection have been handled.
  EXPECT_EQ(second->reply(daemon_request(7, "unknown/method")).dump(),
            R"({"id":7,"jsonrpc":"2.0","result":{}})");

  // Pages of one, visited by following nextCursor.
  const auto page = [&](const json& params) {
    return second->reply(daemon_request(3, "thread/loaded/list", params))["result"];
  };
  // The cursor is an offset written as text. With two threads, the first page holds thread 1 and
  // points to "1", and that page holds thread 2 and ends with null. "+9" is read as a number past
  // the end and gives an empty page.
  EXPECT_EQ(page(json::object()), json({{"data", {prefix + "1"}}, {"nextCursor", "1"}}));
  EXPECT_EQ(page({{"cursor", "1"}}), json({{"data", {prefix + "2"}}, {"nextCursor", nullptr}}));
  EXPECT_EQ(page({{"cursor", "+9"}}), json({{"data", json::array()}, {"nextCursor", nullptr}}));
  // The cursor must be a string, so the number 1 is refused although "1" is valid.
  EXPECT_EQ(second->reply(daemon_request(4, "thread/loaded/list", {{"cursor", 1}}))["error"],
            json({{"code", -32600}, {"message", "no such cursor: 1"}}));
  EXPECT_EQ(
      second->reply(daemon_request(5, "thread/read", {{"threadId", "nope"}}))["error"]["message"],
      "thread not loaded: nope");
}

TEST_F(MockDaemonTest, PingPongHoldsRequestsUntilThePong) {
  start({{"CODEX_MOCK_FAULT", "ping-pong"}});
  auto connection = client();
  // The ping as raw bytes: 0x89 for a final ping frame, a length of 1 and the payload "p". next()
  // would try to parse that payload as JSON.
  EXPECT_EQ(connection->read_bytes(3), std::string("\x89\x01p", 3));
  connection->send(daemon_request(1, "initialize"));
  connection->send(daemon_request(2, "other"));
  // Opcode 10 is a pong, which returns the ping's payload. Both requests were sent before it and
  // must be answered in the order they were sent.
  connection->send_frame(10, "p");
  EXPECT_EQ(connection->next()["id"], 1);
  EXPECT_EQ(connection->next()["id"], 2);
}

// Follows one turn from its start through its ticks to its release, checking the order of the
// frames.
TEST_F(MockDaemonTest, AHeldTurnTicksUntilItsHoldFileExists) {
  start();
  auto connection = client();
  const std::string hold = path("release");
  // The spaces around 40 check that the tick length is accepted with blanks around it.
  const std::string thread = open_thread(
      *connection, 1,
      daemon_thread_params({{"MOCK_CODEX_HOLD_UNTIL", hold}, {"MOCK_CODEX_TICK_MS", " 40 "}}));
  const auto started = connection->call(daemon_request(
      2, "turn/start", {{"threadId", thread}, {"input", {{{"type", "text"}, {"text", "go"}}}}}));
  EXPECT_EQ(started.back().dump(), R"({"id":2,"jsonrpc":"2.0","result":{"turn":{"id":")" + thread +
                                       R"(-turn-1","status":"inProgress"}}})");
  std::vector<std::string> methods;
  // These four frames open an ordinary turn. Other tests skip them with next(4) before they look
  // at what follows.
  for (const json& frame : connection->next(4)) methods.push_back(daemon_method(frame));
  EXPECT_EQ(methods, (std::vector<std::string>{"turn/started", "thread/status/changed",
                                               "item/agentMessage/delta", "item/completed"}));
  const json tick1 = connection->next();
  const json tick2 = connection->next();
  // Ticks are completed items numbered from 1, with the number both in the id and in the text.
  EXPECT_EQ(tick1["params"]["item"]["id"], thread + "-turn-1-tick-1");
  EXPECT_EQ(tick2["params"]["item"]["text"], "tick 2");
  // The file is empty because its existence alone releases the turn.
  write_text(hold, "");
  json frame = connection->next();
  while (daemon_method(frame) == "item/completed") frame = connection->next();  // late ticks
  EXPECT_EQ(frame.dump(), R"({"jsonrpc":"2.0","method":"turn/completed","params":{"threadId":")" +
                              thread + R"(","turn":{"id":")" + thread +
                              R"(-turn-1","status":"completed"}}})");
  EXPECT_EQ(connection->next()["params"]["status"]["type"], "idle");
}

// The command writes to both streams and fails, which shows that its status is kept apart from
// that of the turn.
TEST_F(MockDaemonTest, ADispatchedCommandReportsItsOutputAndStatus) {
  Process& daemon = start();
  auto connection = client();
  const std::string thread = open_thread(
      *connection, 1,
      daemon_thread_params({{"MOCK_CODEX_RUN_COMMAND", "printf hi; printf err >&2; exit 3"},
                            {"MOCK_CODEX_COMPLETE_TURN", ""}}));
  connection->call(daemon_request(2, "turn/start", {{"threadId", thread}}));
  // Frames 0 to 3 open the turn. Then come the command's start, its completion, the end of the
  // turn and the idle status.
  const auto frames = connection->next(8);
  const std::string turn = thread + "-turn-1";
  EXPECT_EQ(daemon_method(frames[4]), "item/started");
  // Standard output and standard error are joined in one string, and exit code 3 makes the item
  // "failed". The turn still ends as "completed".
  EXPECT_EQ(frames[5]["params"]["item"], json({{"aggregatedOutput", "hierr"},
                                               {"command", "printf hi; printf err >&2; exit 3"},
                                               {"cwd", "/"},
                                               {"exitCode", 3},
                                               {"id", turn + "-command"},
                                               {"status", "failed"},
                                               {"type", "commandExecution"}}));
  EXPECT_EQ(frames[6]["params"]["turn"], json({{"id", turn}, {"status", "completed"}}));
  EXPECT_EQ(daemon_method(frames[7]), "thread/status/changed");
  // Any later request is handled after the report's state write.
  connection->reply(daemon_request(3, "sync"));
  const json state = state_file(daemon);
  ASSERT_EQ(state["commands"].size(), 1u);
  // stop_all() depends on this pid to find the command's process group.
  EXPECT_TRUE(state["commands"][0].contains("pid"));
  EXPECT_EQ(state["turns"][0]["status"], "completed");
}

// Two threads ask for approval so that the ids can be seen to count across threads. Only the first
// request is answered, and the second turn has to stay active.
TEST_F(MockDaemonTest, ApprovalRequestsCountFromTwoToTheFiftieth) {
  Process& daemon = start();
  auto owner = client();
  const json env{{"MOCK_CODEX_RUN_COMMAND", "printf approved"},
                 {"MOCK_CODEX_REQUEST_APPROVAL", ""},
                 {"MOCK_CODEX_COMPLETE_TURN", ""}};
  std::vector<std::string> threads;
  for (int i = 1; i <= 2; ++i) {
    threads.push_back(owner->reply(
        daemon_request(i, "thread/start", daemon_thread_params(env)))["result"]["thread"]["id"]);
    // Takes each thread's announcements before the next step, so that the counts below start from
    // an empty queue.
    owner->next(2);
  }
  std::vector<json> requests;
  for (int i = 0; i < 2; ++i) {
    owner->call(
        daemon_request(10 + i, "turn/start", {{"threadId", threads[static_cast<std::size_t>(i)]}}));
    // The four opening frames come first and the approval request is the fifth.
    requests.push_back(owner->next(5).back());
  }
  EXPECT_EQ(requests[0]["method"], "item/commandExecution/requestApproval");
  EXPECT_EQ(requests[0]["id"].dump(), daemon_first_approval);
  // One more than the first id, 2^50 + 1, although it belongs to another thread.
  EXPECT_EQ(requests[1]["id"].dump(), "1125899906842625");
  EXPECT_EQ(requests[0]["params"]["itemId"], threads[0] + "-turn-1-command");

  // Another connection's answer is recorded and starts nothing; the owner's
  // "approved" runs the command, which then releases the turn.
  auto other = client();
  other->send(json{{"id", requests[0]["id"]}, {"result", {{"decision", "approved"}}}});
  // An answer to an approval gets no reply of its own. This round trip makes sure the daemon has
  // handled it before the owner answers.
  other->reply(daemon_request(1, "sync"));
  owner->send(json{{"id", requests[0]["id"]}, {"result", {{"decision", "approved"}}}});
  const auto frames = owner->next(3);
  EXPECT_EQ(frames[0]["method"], "item/started");
  EXPECT_EQ(frames[1]["params"]["item"]["aggregatedOutput"], "approved");
  EXPECT_EQ(frames[2]["params"]["turn"]["status"], "completed");
  owner->next();  // idle
  owner->reply(daemon_request(3, "sync"));
  const json state = state_file(daemon);
  EXPECT_EQ(state["approvals"][0]["answers"].size(), 2u);
  // Nobody answered the second request, so its turn is still the thread's active one.
  EXPECT_EQ(state["loaded"][threads[1]]["active_turn"], threads[1] + "-turn-1");
}

// Tries an interrupt with no turn, with the wrong turn and with the right one.
TEST_F(MockDaemonTest, InterruptsNameTheTurnTheyExpect) {
  start();
  auto connection = client();
  const std::string thread = open_thread(*connection, 1);
  const auto interrupt = [&](int id, const std::string& turn) {
    return connection->reply(
        daemon_request(id, "turn/interrupt", {{"threadId", thread}, {"turnId", turn}}));
  };
  EXPECT_EQ(interrupt(2, "x")["error"]["message"], "no active turn to interrupt");
  connection->call(daemon_request(3, "turn/start", {{"threadId", thread}}));
  connection->next(4);
  // A wrong turn id must leave the turn running, or the interrupt that follows could not succeed.
  EXPECT_EQ(interrupt(4, "x")["error"]["message"],
            "expected active turn id x but found " + thread + "-turn-1");
  const auto frames = connection->call(
      daemon_request(5, "turn/interrupt", {{"threadId", thread}, {"turnId", thread + "-turn-1"}}));
  EXPECT_EQ(frames.back()["result"], json::object());
  // The request is answered first, and the end of the turn is announced after it.
  EXPECT_EQ(connection->next()["params"]["turn"]["status"], "interrupted");
}

// As the real server: only a thread opened with an unload delay of 0 is
// closed when its last subscriber leaves; any other stays loaded, and its
// writer keeps `codex exec resume` of it out.
TEST_F(MockDaemonTest, TheLastSubscriberToLeaveClosesAThreadWithNoUnloadDelay) {
  // The daemon and the exec runs share this directory, which is how an exec run can meet the
  // daemon's writer of the same thread.
  const std::string home = path("codex-home");
  start({{"CODEX_HOME", home}});
  const Env exec_env = {{"CODEX_HOME", home}, {"MOCK_STDOUT", "resumed\n"}};
  const auto exec_resume = [&](const std::string& thread) {
    return run_mock({"exec", "resume", "-c", "features.apps=false", "--json", thread, "go on"},
                    exec_env);
  };
  auto first = client();
  auto second = client();
  const json release_config = {{"config", {{"thread_unload_delay_secs", 0}}}};
  const std::string thread =
      first->reply(daemon_request(1, "thread/start", release_config))["result"]["thread"]["id"];
  first->next(2);
  // The second connection gets only the idle status, and it has to be taken here so that
  // thread/closed is the next frame it reads later.
  second->next();
  // Resuming makes the second connection a subscriber too, so the first one leaving does not yet
  // close the thread.
  EXPECT_EQ(second->reply(daemon_request(2, "thread/resume",
                                         {{"threadId", thread}}))["result"]["thread"]["id"],
            thread);
  // Sent several times and on both connections. The id can be used again because each reply is
  // awaited before the next request.
  const json release{
      {"id", 3}, {"method", "thread/unsubscribe"}, {"params", {{"threadId", thread}}}};
  EXPECT_EQ(first->reply(release)["result"]["status"], "unsubscribed");
  EXPECT_EQ(first->reply(release)["result"]["status"], "notSubscribed");
  // One subscriber is left, so the thread is still loaded and its writer still shuts out the exec
  // run.
  const auto held = exec_resume(thread);
  EXPECT_EQ(held.exit_code, 1);
  EXPECT_EQ(held.out, "");
  EXPECT_EQ(held.err, "Error: thread/resume: thread/resume failed: thread " + thread +
                          " already has an active writer (code -32600)\n");
  EXPECT_EQ(second->reply(release)["result"]["status"], "unsubscribed");
  EXPECT_EQ(
      second->next().dump(),
      R"({"jsonrpc":"2.0","method":"thread/closed","params":{"threadId":")" + thread + R"("}})");
  EXPECT_EQ(
      second->reply(daemon_request(4, "thread/read", {{"threadId", thread}}))["error"]["message"],
      "thread not loaded: " + thread);
  // The same command succeeds once the thread is closed, which shows that the writer was given up
  // with it.
  const auto released = exec_resume(thread);
  EXPECT_EQ(released.exit_code, 0) << released.err;
  EXPECT_EQ(released.out, "resumed\n");

  // Opened without an unload delay in its config, in contrast to the first thread.
  const std::string kept = open_thread(*second, 5);
  EXPECT_EQ(second->call(daemon_request(6, "thread/unsubscribe", {{"threadId", kept}})).size(),
            1u);  // no thread/closed
  // thread/closed would follow the reply, so the list is what shows that the thread stayed loaded
  // after its only subscriber left.
  EXPECT_EQ(second->reply(daemon_request(7, "thread/loaded/list"))["result"]["data"], json({kept}));
  EXPECT_EQ(exec_resume(kept).exit_code, 1);
}

TEST_F(MockDaemonTest, APeerOfAnotherUserIsClosedUnserved) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to connect as another user";
  }
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) {
    GTEST_SKIP() << "no user nobody";
  }
  // Reachable for the other user, so only the daemon's own check refuses it.
  const test_support::ReachableDir reachable;
  if (reachable.path().empty()) GTEST_SKIP() << test_support::ReachableDir::k_unreachable;
  const std::string listen = reachable / "d.sock";
  start({}, listen);
  ::chmod(listen.c_str(), 0777);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  // Only the child changes its user, so the test process keeps the rights it needs for the
  // cleanup.
  const pid_t child = ::fork();
  if (child == 0) {
    // The group is changed first, since after setuid the process no longer has the right to change
    // it. The exit codes tell the failures apart: 2 for the user change, 3 for the connection and
    // 1 for a connection that was not closed unanswered.
    if (::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(2);
    DaemonClient intruder(listen);
    if (!intruder.connected()) _exit(3);
    intruder.send_raw("GET / HTTP/1.1\r\nSec-WebSocket-Key: a\r\n\r\n");
    // _exit skips the exit handlers and destructors copied from the parent, which would otherwise
    // act on the parent's daemon and files.
    _exit(intruder.closed_unanswered() ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The daemon's own user is still served.
  EXPECT_EQ(client(listen)->reply(daemon_request(1, "initialize"))["id"], 1);
}

TEST_F(MockDaemonTest, RequestFaultsShapeTheirOnlyAnswer) {
  struct FaultCase {
    std::string fault;
    std::string method;
    json answer;  // the reply's "result", or its "error" message as a string
  };
  // A string in the last column is an expected error message, and an object is the whole expected
  // result. Several results are wrong on purpose, such as a thread id that is the number 7 or a
  // cursor that leads back to "0".
  const std::vector<FaultCase> cases = {
      {"refuse-initialize", "initialize", "the mock refuses initialize"},
      {"thread-start-no-thread", "thread/start", {{"model", "m"}}},
      {"refuse-thread-start", "thread/start", "the mock refuses thread/start"},
      {"thread-start-bad-id", "thread/start", {{"model", "m"}, {"thread", {{"id", ""}}}}},
      {"loaded-cursor-number", "thread/loaded/list", {{"data", json::array()}, {"nextCursor", 2}}},
      {"refuse-loaded", "thread/loaded/list", "the mock refuses thread/loaded/list"},
      {"loaded-bad-id", "thread/loaded/list", {{"data", {7}}, {"nextCursor", nullptr}}},
      {"loaded-endless", "thread/loaded/list", {{"data", json::array()}, {"nextCursor", "1"}}},
      {"loaded-cycle", "thread/loaded/list", {{"data", json::array()}, {"nextCursor", "0"}}},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.fault);
    start({{"CODEX_MOCK_FAULT", c.fault}});
    auto connection = client();
    const auto frames = connection->call(daemon_request(1, c.method));
    // Just the reply, so no notification came before it.
    ASSERT_EQ(frames.size(), 1u) << frames.front().dump();
    if (c.answer.is_string()) {
      EXPECT_EQ(frames[0]["error"], json({{"code", -32600}, {"message", c.answer}}));
    } else {
      EXPECT_EQ(frames[0]["result"], c.answer);
    }
    // Nothing else was sent and no thread was opened.
    const auto after = connection->call(daemon_request(2, "thread/loaded/list"));
    ASSERT_EQ(after.size(), 1u);
    // The faults of the list method shape this second answer as well, so its data proves nothing
    // for them.
    if (c.method != "thread/loaded/list") {
      EXPECT_EQ(after[0]["result"]["data"], json::array());
    }
    // Frees the socket path for the next case's daemon.
    stop_all();
  }
}

TEST_F(MockDaemonTest, EarlyFramesReachTheRequesterBeforeItsReply) {
  start({{"CODEX_MOCK_FAULT", "early-frames"}});
  auto requester = client();
  auto other = client();
  const auto frames = requester->call(daemon_request(1, "thread/start"));
  // The first early frame names the requester's own thread, whose id the requester learns only
  // from the reply after it. The second names a thread that does not exist here.
  ASSERT_EQ(frames.size(), 3u);
  const std::string thread = frames[2]["result"]["thread"]["id"];
  EXPECT_EQ(
      frames[0]["params"],
      json({{"early", "own"}, {"n", 0}, {"status", {{"type", "idle"}}}, {"threadId", thread}}));
  EXPECT_EQ(frames[1]["params"], json({{"early", "foreign"},
                                       {"n", 1},
                                       {"status", {{"type", "idle"}}},
                                       {"threadId", "mock-thread-foreign"}}));
  EXPECT_EQ(daemon_method(requester->next()), "thread/started");
  EXPECT_EQ(requester->next()["params"],
            json({{"status", {{"type", "idle"}}}, {"threadId", thread}}));
  // The other connection sees only the idle status.
  EXPECT_EQ(other->next()["params"], json({{"status", {{"type", "idle"}}}, {"threadId", thread}}));
  // An early frame sent to this connection would be queued ahead of this reply and raise the
  // count.
  EXPECT_EQ(other->call(daemon_request(2, "sync")).size(), 1u);
}

TEST_F(MockDaemonTest, AStalledUpgradeIsNeverAnsweredNorListed) {
  Process& daemon = start({{"CODEX_MOCK_FAULT", "stall-upgrade"}});
  // Built directly, as client() expects the 101 that this fault withholds.
  DaemonClient stalled(socket_path());
  ASSERT_TRUE(stalled.connected());
  stalled.send_raw(
      "GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: "
      "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  EXPECT_TRUE(stalled.quiet_for(milliseconds(300)));
  EXPECT_EQ(state_file(daemon)["connections"], json::array());
}

// Each case reduces the frames it sees to short labels and compares the whole sequence, so a
// missing, extra or misplaced frame fails.
TEST_F(MockDaemonTest, ShellCommandFaultsOrderItsFrames) {
  struct ShellCase {
    std::string fault;
    std::vector<std::string> frames;  // "reply", "error", "started", "completed:<status>"
  };
  const std::vector<ShellCase> cases = {
      {"", {"reply", "started", "completed:completed"}},
      {"shell-completes-first", {"started", "completed:completed", "reply"}},
      {"fail-shell", {"reply", "started", "completed:failed"}},
      {"shell-no-completion", {"reply"}},
      {"refuse-shell", {"error"}},
      {"silent-shell", {}},
  };
  for (const ShellCase& c : cases) {
    SCOPED_TRACE(c.fault);
    start(c.fault.empty() ? Env{} : Env{{"CODEX_MOCK_FAULT", c.fault}});
    auto connection = client();
    const std::string thread = open_thread(*connection, 1);
    connection->send(daemon_request(2, "thread/shellCommand", {{"threadId", thread}}));
    // Sent right behind the command to mark the end of its frames. The silent case therefore gives
    // an empty list without waiting for a timeout.
    connection->send(daemon_request(3, "sync"));
    std::vector<std::string> seen;
    // On a frame without an id, frame["id"] adds a null member, which differs from 3, so the loop
    // goes on. The checks below look at other members and are not affected.
    for (json frame = connection->next(); frame.is_object() && frame["id"] != 3;
         frame = connection->next()) {
      if (frame.contains("error")) {
        EXPECT_EQ(frame["error"]["message"], "the mock refuses thread/shellCommand");
        seen.push_back("error");
      } else if (!frame.contains("method")) {
        EXPECT_EQ(frame["result"], json::object());
        seen.push_back("reply");
      } else {
        EXPECT_EQ(frame["params"]["turn"]["id"], thread + "-shell");
        seen.push_back(frame["method"] == "turn/started"
                           ? "started"
                           : "completed:" + frame["params"]["turn"]["status"].get<std::string>());
      }
    }
    EXPECT_EQ(seen, c.frames);
    stop_all();
  }

  // A hang-up ends the requester's connection without an answer.
  start({{"CODEX_MOCK_FAULT", "shell-hangup"}});
  auto connection = client();
  const std::string thread = open_thread(*connection, 1);
  connection->send(daemon_request(2, "thread/shellCommand", {{"threadId", thread}}));
  EXPECT_EQ(connection->next(), json("<closed>"));
}

// The status is repeated for a second request, and reading the thread afterwards shows that it is
// still loaded.
TEST_F(MockDaemonTest, AnOddUnsubscribeStatusKeepsTheThreadOpen) {
  start({{"CODEX_MOCK_FAULT", "unsubscribe-odd-status"}});
  auto connection = client();
  const std::string thread = open_thread(*connection, 1);
  const json release = daemon_request(2, "thread/unsubscribe", {{"threadId", thread}});
  EXPECT_EQ(connection->reply(release)["result"]["status"], "pending");
  EXPECT_EQ(connection->reply(release)["result"]["status"], "pending");
  EXPECT_EQ(connection->reply(
                daemon_request(3, "thread/read", {{"threadId", thread}}))["result"]["thread"]["id"],
            thread);
}

TEST_F(MockDaemonTest, EnvironmentFaultsChangeWhatACommandSees) {
  // The output of a dispatched command on a new thread whose environment is `env`.
  const auto command_output = [&](DaemonClient& connection, int id, json env) {
    // In the shell, ${NAME-unset} prints "unset" only if the variable is missing, not if it is
    // empty. With a marker of m1 and a PICK of first, the output is "m1:first".
    env["MOCK_CODEX_RUN_COMMAND"] = "printf %s \"${TALLYFORGE_DISPATCH_MARKER-unset}:${PICK-}\"";
    env["MOCK_CODEX_COMPLETE_TURN"] = "";
    // Each use takes two request ids, `id` for the thread and `id + 1` for the turn, so the calls
    // on one connection below use 1 and 3.
    const std::string thread = open_thread(connection, id, daemon_thread_params(env));
    connection.call(daemon_request(id + 1, "turn/start", {{"threadId", thread}}));
    for (json frame = connection.next(); frame.is_object(); frame = connection.next()) {
      // The agent's message is also reported with item/completed, so the item type has to be
      // checked as well.
      if (frame["method"] == "item/completed" &&
          frame["params"]["item"]["type"] == "commandExecution") {
        std::string output = frame["params"]["item"]["aggregatedOutput"];
        // Leaves the connection empty for the next thread opened on it.
        connection.next(2);  // turn/completed, idle
        return output;
      }
    }
    return std::string("<closed>");
  };
  const json marked{{"TALLYFORGE_DISPATCH_MARKER", "m1"}, {"PICK", "first"}};

  start();
  EXPECT_EQ(command_output(*client(), 1, marked), "m1:first");
  stop_all();

  start({{"CODEX_MOCK_FAULT", "escape-marker"}});
  // Only the marker is missing from the command's environment; PICK still arrives.
  EXPECT_EQ(command_output(*client(), 1, marked), "unset:first");
  stop_all();

  // A command of the second thread runs with the first thread's environment.
  start({{"CODEX_MOCK_FAULT", "leak-env"}});
  auto connection = client();
  EXPECT_EQ(command_output(*connection, 1, {{"PICK", "first"}}), "unset:first");
  // The second thread sets PICK to "second", yet its command must print "first".
  EXPECT_EQ(command_output(*connection, 3, {{"PICK", "second"}}), "unset:first");
}

// The two bad frames must come after the active status, at the point where a client is already
// following the turn.
TEST_F(MockDaemonTest, MalformedThreadFramesFollowTheActiveStatus) {
  start({{"CODEX_MOCK_FAULT", "malformed-thread-frames"}});
  auto connection = client();
  const std::string thread = open_thread(*connection, 1);
  const auto started = connection->call(daemon_request(2, "turn/start", {{"threadId", thread}}));
  ASSERT_EQ(started.size(), 1u);
  const auto frames = connection->next(4);
  EXPECT_EQ(daemon_method(frames[0]), "turn/started");
  EXPECT_EQ(frames[1]["params"]["status"]["type"], "active");
  // The first frame gives the thread id as a number, and the next has no threadId at all but a
  // thread whose id is null.
  EXPECT_EQ(frames[2].dump(),
            R"({"jsonrpc":"2.0","method":"item/completed","params":{"item":{"id":"m1","text":)"
            R"("SMUGGLED-1","type":"agentMessage"},"threadId":7}})");
  EXPECT_EQ(frames[3].dump(),
            R"({"jsonrpc":"2.0","method":"item/completed","params":{"item":{"id":"m2","text":)"
            R"("SMUGGLED-2","type":"agentMessage"},"thread":{"id":null}}})");
}

TEST_F(MockDaemonTest, RolloutLinesCarryTheEnvironmentOnlyUnderItsFault) {
  for (const bool with_env : {false, true}) {
    SCOPED_TRACE(with_env);
    // A separate directory for each pass keeps the sessions of the two daemons apart.
    const std::string home = path(with_env ? "codex-env" : "codex-plain");
    start(with_env ? Env{{"CODEX_HOME", home}, {"CODEX_MOCK_FAULT", "rollout-env"}}
                   : Env{{"CODEX_HOME", home}});
    auto connection = client();
    const std::string thread = open_thread(*connection, 1, daemon_thread_params({{"SECRET", "s"}}));
    connection->call(daemon_request(2, "turn/start", {{"threadId", thread}}));
    connection->next(3);
    // Waits until the turn's start has been handled, so that both lines are in the file. It also
    // passes over the frames not read yet.
    connection->reply(daemon_request(3, "sync"));
    const std::string rollout = home + "/sessions/rollout-" + thread + ".jsonl";
    const auto text = read_text(rollout);
    ASSERT_TRUE(text) << rollout;
    EXPECT_EQ(file_mode(rollout), 0600u);
    std::vector<json> lines;
    std::size_t begin = 0;
    // Only text ended by a newline counts as a line. In "A\nB\n" the ends are found at 1 and 3,
    // and the search from 4 finds none.
    for (std::size_t end; (end = text->find('\n', begin)) != std::string::npos; begin = end + 1) {
      lines.push_back(json::parse(text->substr(begin, end - begin)));
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["type"], "session_meta");
    EXPECT_EQ(lines[1]["type"], "turn_context");
    for (const json& line : lines) {
      // The fault has to add the environment to both lines, and without it neither line may have
      // one.
      EXPECT_EQ(line.contains("env"), with_env) << line.dump();
      if (with_env) {
        EXPECT_EQ(line["env"]["SECRET"], "s");
      }
    }
    stop_all();
  }
}

TEST_F(MockDaemonTest, ThreadSwitchesShapeInterruptsAndReleases) {
  start();
  auto connection = client();
  // Returns with the turn still running and its opening frames taken. It uses the request ids `id`
  // and `id + 1`.
  const auto open = [&](int id, const json& env) {
    const std::string thread = open_thread(*connection, id, daemon_thread_params(env));
    connection->call(daemon_request(id + 1, "turn/start", {{"threadId", thread}}));
    connection->next(4);
    return thread;
  };
  const auto interrupt = [&](int id, const std::string& thread) {
    return daemon_request(id, "turn/interrupt",
                          {{"threadId", thread}, {"turnId", thread + "-turn-1"}});
  };

  const std::string silent = open(1, {{"MOCK_CODEX_INTERRUPT_SILENT", ""}});
  connection->send(interrupt(3, silent));
  EXPECT_EQ(connection->call(daemon_request(4, "sync")).size(), 1u);  // no reply to 3

  // The thread is loaded and its turn is active, so the error comes from the switch alone.
  const std::string gone = open(5, {{"MOCK_CODEX_INTERRUPT_THREAD_NOT_FOUND", ""}});
  EXPECT_EQ(connection->reply(interrupt(7, gone))["error"]["message"], "thread not found: " + gone);

  const std::string kept = open(8, {{"MOCK_CODEX_UNSUBSCRIBE_REFUSE", ""}});
  const json release{
      {"id", 10}, {"method", "thread/unsubscribe"}, {"params", {{"threadId", kept}}}};
  EXPECT_EQ(connection->reply(release)["error"]["message"], "the mock refuses to release " + kept);
  // Asked again to show that the refusal is not limited to the first request.
  EXPECT_EQ(connection->reply(release)["error"]["message"], "the mock refuses to release " + kept);
}

TEST_F(MockDaemonTest, IgnoringUnsubscribesLeavesTheThreadLoaded) {
  start({{"CODEX_MOCK_IGNORE_UNSUBSCRIBE", ""}});
  auto connection = client();
  // With a delay of 0 the thread would close when its only subscriber leaves, so its staying
  // loaded is due to the switch.
  const std::string thread =
      open_thread(*connection, 1, {{"config", {{"thread_unload_delay_secs", 0}}}});
  const auto released =
      connection->call(daemon_request(2, "thread/unsubscribe", {{"threadId", thread}}));
  ASSERT_EQ(released.size(), 1u);  // no thread/closed
  EXPECT_EQ(connection->reply(daemon_request(3, "thread/loaded/list"))["result"]["data"],
            json({thread}));
}

TEST_F(MockDaemonTest, TheEarlyBurstHasTheConfiguredLength) {
  // The setting counts the frames about the requester's own thread, and one foreign frame follows
  // them in both cases. `n` runs on across the two kinds, so "2" gives own:0, own:1 and foreign:2.
  for (const std::string count : {"0", "2"}) {
    SCOPED_TRACE(count);
    start({{"CODEX_MOCK_FAULT", "early-frames"}, {"CODEX_MOCK_EARLY_FRAMES", count}});
    const auto frames = client()->call(daemon_request(1, "thread/start"));
    std::vector<std::string> burst;
    // Leaves out the last frame, which is the reply.
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
      burst.push_back(frames[i]["params"]["early"].get<std::string>() + ":" +
                      frames[i]["params"]["n"].dump());
    }
    const std::vector<std::string> expected =
        count == "0" ? std::vector<std::string>{"foreign:0"}
                     : std::vector<std::string>{"own:0", "own:1", "foreign:2"};
    EXPECT_EQ(burst, expected);
    stop_all();
  }
}

TEST_F(MockDaemonTest, AShimmedLateListenerHoldsConnectionsOnceItsParentDies) {
  // Not started with start(), which would wait for a server file named after this process, whereas
  // the child writes one under its own pid.
  Process shim(mock_spec({"app-server", "--listen", "unix://" + socket_path()},
                         {{"CODEX_MOCK_DIR", mock_dir()},
                          {"CODEX_MOCK_SHIM", ""},
                          {"CODEX_MOCK_FAULT", "late-listener"},
                          {"TALLYFORGE_APP_SERVER_MARKER", "m-1"}}));
  // The listening process is the shim's child, which writes the server file
  // (through a ".tmp" sibling that is no server file yet).
  json server;
  const auto deadline = test_support::patient_deadline();
  while (!server.is_object() && std::chrono::steady_clock::now() < deadline) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(mock_dir(), ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("server-") && name.ends_with(".json")) {
        // A file that vanished reads as null, and one that does not parse gives a discarded value
        // in place of an exception. Neither is an object, so the search goes on.
        server = json::parse(read_text(entry.path().string()).value_or("null"), nullptr, false);
      }
    }
    if (!server.is_object()) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(server.is_object());
  const pid_t child = server["pid"].get<pid_t>();
  EXPECT_NE(child, shim.pid());
  // The child loses the marker that the shim was given and has a variable of its own that
  // identifies it as the child.
  EXPECT_FALSE(server["env"].contains("TALLYFORGE_APP_SERVER_MARKER"));
  EXPECT_TRUE(server["env"].contains("TALLYFORGE_MOCK_SHIM_CHILD"));
  // As long as the shim lives, the child serves requests normally.
  EXPECT_EQ(client()->reply(daemon_request(1, "initialize"))["id"], 1);

  // Orphaned, the child keeps accepting but answers nobody, then leaves.
  ::kill(shim.pid(), SIGKILL);
  // Once the child is reparented its watchdog notices within a few ticks.
  const auto parent_of = [](pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat").value_or("");
    // The name in parentheses may itself contain spaces or a parenthesis, so the last one is
    // searched for. In "42 (mock) S 7" it is at 8, and 4 further on, past the state letter, is the
    // parent's pid. A process that is gone gives -1, which ends the wait below as well.
    const auto close = stat.rfind(')');
    return close == std::string::npos ? -1 : std::atoi(stat.c_str() + close + 4);
  };
  const auto orphaned_by = test_support::patient_deadline();
  while (parent_of(child) == shim.pid() && std::chrono::steady_clock::now() < orphaned_by) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  // Until it has, a connection is still answered; a loaded machine may
  // take a while to run it, so ask again until a connection is held.
  bool held = false;
  const auto held_by = test_support::patient_deadline();
  while (!held && std::chrono::steady_clock::now() < held_by) {
    // A new connection is made for each try, because one that has been answered cannot show the
    // change. Being accepted and then hearing nothing for 300 ms is the held state.
    DaemonClient attempt(socket_path());
    ASSERT_TRUE(attempt.connected());
    attempt.send_raw("GET / HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    held = attempt.quiet_for(milliseconds(300));
  }
  EXPECT_TRUE(held) << "the orphaned daemon still answers";
  shim.finish();  // returns once the child, which holds the pipes, is exiting
  // Gone, or a zombie of whoever adopted it.
  const auto ended = [&] {
    // The child is not a child of this test, so waitpid cannot be used. A state of Z counts as
    // ended, since reaping it is up to the process that adopted it.
    const auto stat = read_text("/proc/" + std::to_string(child) + "/stat");
    return !stat || stat->find(") Z ") != std::string::npos;
  };
  const auto exit_by = test_support::patient_deadline();
  while (!ended() && std::chrono::steady_clock::now() < exit_by) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(ended()) << "the orphaned daemon " << child << " is still running";
}

}  // namespace
}  // namespace tallyforge::e2e
