#include "core/support/assert.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tallyforge::support {

void fail_invariant(std::string_view text, const char* file, int line) noexcept {
  std::string report = "tallyforge: internal error: ";
  report.append(text)
      .append(" (")
      .append(file)
      .append(":")
      .append(std::to_string(line))
      .append(")\n");
  // One write, no retry: the process is about to end and stderr may be gone.
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, report.data(), report.size());
  std::abort();
}

}  // namespace tallyforge::support
