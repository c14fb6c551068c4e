#include "app/mock_harness/mock_harness.hpp"

#include "app/cli/std_streams.hpp"

namespace tallyforge::app {

int mock_harness_main(int, char**) {
  write_stderr("tallyforge: the mock harness is not available in this build\n");
  return 2;
}

}  // namespace tallyforge::app
