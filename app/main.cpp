// The process entry: hands over to the start routine.
#include "app/cli/start.hpp"

int main(int argc, char** argv) { return tallyforge::app::user_main(argc, argv); }
