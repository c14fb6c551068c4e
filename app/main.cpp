// The process entry: prepares the standard streams and signals, then hands
// over to the start routine.
#include "app/start.hpp"
#include "core/io/user_database.hpp"

int main(int argc, char** argv) {
#ifdef TALLYFORGE_STATIC_PROGRAM
  tallyforge::io::read_user_database_from_files();
#endif
  tallyforge::app::prepare_process();
  return tallyforge::app::user_main(argc, argv);
}
