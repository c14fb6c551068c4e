// Where the daemon listens, and the one network call it makes at start-up.
//
// bind_daemon_socket refuses a path a live daemon already answers on (exit
// 1), binds short paths directly and long ones (100 bytes or more, past what
// a socket address holds comfortably) under a private directory
// /tmp/codex-daemon-{uid}, reached through a symbolic link at the requested
// path. Only sockets and symbolic links are ever removed to make room; any
// other file in the way is a fatal "cannot bind". startup_fetch talks to
// 127.0.0.1 only.
#pragma once

#include <string>

#include "core/support/fs.hpp"

namespace tallyforge::app::mock_harness::daemon {

support::Fd bind_daemon_socket(const std::string& path);

// "PORT BYTES": sends "GET {BYTES}\n" to 127.0.0.1:PORT and reads to the end.
void startup_fetch(const std::string& value);

// The 64-bit FNV-1a hash of `bytes`, as 16 lowercase hexadecimal digits.
std::string fnv1a_hex(std::string_view bytes);

}  // namespace tallyforge::app::mock_harness::daemon
