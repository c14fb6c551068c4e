// The process entry: prepares the standard streams and signals, then hands
// over to the start routine.
#include "app/start.hpp"

int main(int argc, char** argv) {
  tallyforge::app::prepare_process();
  return tallyforge::app::user_main(argc, argv);
}
