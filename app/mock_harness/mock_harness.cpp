#include "app/mock_harness/mock_harness.hpp"

#include <unistd.h>

#include "core/support/fs.hpp"

namespace tallyforge::app {

int mock_harness_main(int, char**) {
  (void)support::write_all(STDERR_FILENO,
                           "tallyforge: the mock harness is not available in this build\n");
  return 2;
}

}  // namespace tallyforge::app
