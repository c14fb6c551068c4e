/*
 * Picks the mock harness role when the environment variable is present, even with an empty value,
 * or when the first argument is exactly `mock-harness`.
 */
#include "app/cli/start.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/mock_harness/mock_harness.hpp"

namespace tallyforge::app {

int user_main(int argc, char** argv) {
  if (std::getenv("TALLYFORGE_INTERNAL_MOCK_HARNESS") != nullptr ||
      (argc > 1 && std::string_view(argv[1]) == "mock-harness")) {
    mock_harness_main(argc, argv);
  }
  std::puts("tallyforge " TALLYFORGE_VERSION);
  return 0;
}

}  // namespace tallyforge::app
