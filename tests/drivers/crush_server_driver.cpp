// A stand-in for the `crush` executable, for the end-to-end tests of a
// controlled Crush turn: the pool starts it as Crush's control server,
//
//   crush_server_driver server -H unix://PATH
//
// and it serves the Crush stub (tests/drivers/crush_stub.hpp) on the unix
// socket PATH until it is killed, as a pooled server outlives its run.
//
// The pool starts it with the run's own environment, never a run's `--env`
// values, so its switches are environment variables the test gives the
// run itself:
//   CRUSH_STUB_LOG   file every request is appended to, one line each;
//   CRUSH_STUB_HOLD  the first turn is held until it is cancelled and this
//                    file exists.
// Exits 2 on arguments it does not know.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "tests/drivers/crush_stub.hpp"
#include "tests/unit/io/servers/loopback_server.hpp"

namespace {

namespace test_support = tallyforge::test_support;

constexpr std::string_view k_crush_driver_scheme = "unix://";

std::string crush_driver_env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[1]) != "server" || std::string_view(argv[2]) != "-H" ||
      !std::string_view(argv[3]).starts_with(k_crush_driver_scheme)) {
    std::cerr << "usage: crush_server_driver server -H unix://PATH\n";
    return 2;
  }
  const std::string socket(std::string_view(argv[3]).substr(k_crush_driver_scheme.size()));
  // A server that died leaves its socket behind; its replacement binds anew.
  struct stat info {};
  if (::lstat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(socket.c_str());

  test_support::CrushStubOptions options;
  options.log = crush_driver_env("CRUSH_STUB_LOG");
  if (const std::string hold = crush_driver_env("CRUSH_STUB_HOLD"); !hold.empty()) {
    options.hold = hold;
  }
  test_support::CrushStub stub(std::move(options));
  const test_support::LoopbackServer server(
      [&stub](int fd, const std::string& request) { stub.answer(fd, request); }, socket);
  for (;;) ::pause();
}
