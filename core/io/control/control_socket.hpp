// The control socket of a `run --control --session NAME` run, and its
// client: one unix stream socket per session, one request line in and one
// response line out per connection.
//
// listen_control_socket binds the socket (its directory a state directory,
// core/io/state_dir.hpp: private to the user, refused, naming it, when
// another user owns it or others may write to it; the socket file 0600),
// creates the run's LiveTurn and starts one
// accept thread that serves connections one at a time, in arrival order,
// handing each well-formed request to deliver_interrupt. Only connections
// from the run's own user are read: any other peer is closed unanswered.
// One request has 10 s from its accept to arrive whole, and the run's stop
// closes a connection whose request is still arriving. An existing socket
// that still answers is never taken over; a stale one, or a symbolic link,
// is replaced; anything else at the path that is not a socket is left
// alone.
//
// send_control_request is the client: it never fails by itself, every
// problem is a refused ControlOutcome with reason not_running. It never
// follows a symbolic link at the path.
//
// Failures of listen_control_socket are SystemError values (the run engine
// wraps them in CoreError::control_socket_open). A ControlServer is owned by
// the run engine's thread; destroying it stops the accept thread (answering
// the connections already waiting) and deletes the socket file, unless the
// file at the path is no longer the one it bound.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>

#include "core/domain/control/control_wire.hpp"
#include "core/domain/errors.hpp"
#include "core/io/control/interrupt_delivery.hpp"
#include "core/io/control/live_turn.hpp"
#include "core/support/fs.hpp"

namespace tallyforge::io::control {

// The longest line either side accepts, line feed included.
inline constexpr std::size_t k_control_line_max = 65536;
// Receive and send timeouts of every control connection.
inline constexpr std::chrono::seconds k_control_io_timeout{10};

// The device and inode of the socket file a bind made.
struct SocketFileId {
  dev_t device = 0;
  ino_t inode = 0;
};

class ControlServer {
 public:
  ControlServer(std::filesystem::path path, SocketFileId file, std::shared_ptr<LiveTurn> live,
                support::Fd stop, std::thread accept_thread);
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;
  // remove_control_socket.
  ~ControlServer();

  // The path that was bound: the resolved directory joined with the file
  // name, so always absolute.
  const std::filesystem::path& socket_path() const noexcept { return m_path; }
  const std::shared_ptr<LiveTurn>& live_turn() const noexcept { return m_live; }

  // Tells the accept thread to stop and waits for it; the connections
  // already waiting are still answered. A second call returns at once.
  void stop();
  // stop, then delete the socket file when it is still the one this
  // server bound (a failure is ignored).
  void remove();

 private:
  std::filesystem::path m_path;
  SocketFileId m_file;
  std::shared_ptr<LiveTurn> m_live;
  support::Fd m_stop;  // the writing end of the stop channel
  std::thread m_accept_thread;
  bool m_removed = false;
};

struct ListenOptions {
  DeliveryOptions delivery;
  // The live turn's warning sink (empty: standard error).
  LiveTurnWarningSink warn;
};

std::expected<std::unique_ptr<ControlServer>, domain::SystemError> listen_control_socket(
    const std::filesystem::path& path, domain::ControlMechanism mechanism,
    ListenOptions options = {});

inline void stop_control_server(ControlServer& server) { server.stop(); }
inline void remove_control_socket(ControlServer& server) { server.remove(); }

domain::ControlOutcome send_control_request(const std::filesystem::path& path,
                                            const domain::RequestWire& request);

}  // namespace tallyforge::io::control
