/*
 * Turns a session name into one request on that session's control socket, or into an error or
 * refusal before anything is sent. interrupt_session works through its checks in order: the input,
 * the store directory, the socket path's length, then access to the session file and to the
 * socket's directory. If the session's record names a known harness without turn control,
 * local_refusal answers on the spot; otherwise the request goes to send_control_request and its
 * outcome is returned.
 */
#include "core/io/control/interrupt_session.hpp"

#include "core/domain/control/control_socket_path.hpp"
#include "core/io/control/control_socket.hpp"
#include "core/io/session/session_store.hpp"
#include "core/io/state_dir.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::io::control {
namespace {

namespace fs = std::filesystem;
using domain::CoreError;

// The working directory as the run names it: made absolute, links kept.
std::string working_dir(const std::optional<fs::path>& cwd) {
  std::error_code error;
  fs::path dir = cwd ? *cwd : fs::current_path(error);
  // Only a failed current_path sets the error; a given cwd skips that call and is used as it is.
  if (error) dir = ".";
  const fs::path absolute = fs::absolute(dir, error);
  return (error ? dir : absolute).string();
}

// The refusal for a session bound to a harness that cannot be controlled,
// or none.
std::optional<domain::ControlOutcome> local_refusal(const domain::SessionRecord& record) {
  // The part before the first colon is the id: "abc:def" gives "abc". Without a colon find returns
  // npos and substr keeps the whole string.
  const std::string id = record.harness.substr(0, record.harness.find(':'));
  const domain::HarnessSpec* spec = domain::find_harness(id);
  // A harness the registry does not know is not refused here; the request goes on to the socket
  // and the run decides.
  if (spec == nullptr || spec->control) return std::nullopt;
  std::string capable;
  for (const domain::HarnessSpec& harness : domain::harness_registry()) {
    if (!harness.control) continue;
    if (!capable.empty()) capable.append(", ");
    capable.append(harness.id);
  }
  if (capable.empty()) capable = "none";
  std::string error = "harness `";
  error.append(id).append("` has no out-of-band turn control (control-capable: ");
  error.append(capable).append(")");
  return domain::ControlOutcome::refuse(std::move(error), domain::RefusalReason::unsupported);
}

}  // namespace

domain::Result<domain::ControlOutcome> interrupt_session(const InterruptRequest& request) {
  if (request.input) {
    auto checked = domain::validate_interrupt_input(*request.input);
    if (!checked) return std::unexpected(CoreError::invalid_input(checked.error()));
  }
  const std::string dir = working_dir(request.cwd);
  if (request.session_dir && !support::is_valid_utf8(request.session_dir->native())) {
    return std::unexpected(
        CoreError::session_dir_not_utf8(support::decode_lossy(request.session_dir->native())));
  }
  const std::optional<fs::path> store = sessions_dir(request.session_dir);
  if (!store) return std::unexpected(CoreError::no_session_dir());
  const domain::ControlSocketPath socket = domain::control_socket_path(*store, request.session);
  if (!socket.fits) {
    return std::unexpected(CoreError::control_socket_path_too_long(socket.path.string()));
  }
  // The store is checked as the run checks it: a socket in a directory
  // someone else could write to may be anybody's, and would be handed the
  // request's input.
  const auto refused_store = [&](const support::OsError& error) {
    return std::unexpected(CoreError::session_store_access(
        store->string(), domain::SystemError::from_os_error(error)));
  };
  // The file is looked up by store, working directory and session name, whereas the socket path
  // above needs only the store and the name.
  const auto read = read_session_file(*store, session_file_path(*store, dir, request.session));
  if (!read) return refused_store(read.error());
  if (const auto socket_dir = find_state_directory(socket.path.parent_path()); !socket_dir) {
    return refused_store(socket_dir.error());
  }
  // A session without a record has no harness to judge by, so it goes straight to the socket.
  if (read->record) {
    if (auto refused = local_refusal(*read->record)) return std::move(*refused);
  }
  return send_control_request(socket.path, domain::RequestWire{.input = request.input});
}

}  // namespace tallyforge::io::control
