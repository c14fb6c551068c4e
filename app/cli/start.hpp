// The start routine: decides which role the process plays and runs it.
#pragma once

namespace tallyforge::app {

// Runs the program for argv and returns the process exit status.
int user_main(int argc, char** argv);

}  // namespace tallyforge::app
