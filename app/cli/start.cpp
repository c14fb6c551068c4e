#include "app/cli/start.hpp"

#include <cstdio>

namespace tallyforge::app {

int user_main(int, char**) {
  std::puts("tallyforge " TALLYFORGE_VERSION);
  return 0;
}

}  // namespace tallyforge::app
