#include "app/start.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/cli/cli.hpp"
#include "app/dispatch.hpp"
#include "app/mock_harness/mock_harness.hpp"
#include "core/domain/mock/mock_switch.hpp"
#include "core/io/process/signals.hpp"
#include "core/io/servers/server_sweeper.hpp"
#include "core/support/fs.hpp"

namespace tallyforge::app {
namespace {

void reopen_on_dev_null(int fd) noexcept {
  if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return;
  // Standard streams are meant to be inherited, hence no O_CLOEXEC. open()
  // takes the lowest free number, which is `fd` when the lower ones are open.
  int opened;
  do {
    opened = ::open("/dev/null", O_RDWR);
  } while (opened == -1 && errno == EINTR);
  if (opened == -1 || opened == fd) return;
  ::dup2(opened, fd);
  ::close(opened);
}

// Help is laid out for the terminal standard output shows it on, if any.
std::size_t stdout_help_width() {
  bool terminal = ::isatty(STDOUT_FILENO) == 1;
  std::optional<std::size_t> window_columns;
  winsize window{};
  if (terminal && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &window) == 0 && window.ws_col > 0) {
    window_columns = window.ws_col;
  }
  return choose_help_width(terminal, window_columns, std::getenv("COLUMNS"));
}

}  // namespace

void prepare_process() noexcept {
  for (int fd = 0; fd <= 2; ++fd) reopen_on_dev_null(fd);
  io::ignore_broken_pipe_signal();
}

int user_main(int argc, char** argv) {
  // First of all: a sweeper never parses a command line, and the mark it
  // sets tells the shared app-server code that /proc/self/exe is this program.
  if (const auto sweeper = io::sweeper_main()) {
    if (sweeper->refusal) (void)support::write_all(STDERR_FILENO, *sweeper->refusal + "\n");
    return sweeper->status;
  }
  if (std::getenv(std::string(domain::k_mock_switch_var).c_str()) != nullptr) {
    mock_harness_main(argc, argv);
  }

  auto cli = parse_cli(argc, argv, stdout_help_width());
  if (!cli) {
    // Help and version go to stdout; usage errors and the help shown for an
    // empty command line go to stderr. A reader that went away is no error.
    const CliExit& exit = cli.error();
    (void)support::write_all(exit.status == 0 ? STDOUT_FILENO : STDERR_FILENO, exit.text);
    return exit.status;
  }
  int status = dispatch_subcommand(std::move(cli->command));
  std::fflush(stdout);
  return status;
}

}  // namespace tallyforge::app
