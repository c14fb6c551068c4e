// The process entry: prepares the standard streams and signals, then hands
// over to the start routine.
#include "app/start.hpp"

#ifdef TALLYFORGE_STATIC_PROGRAM
#include <nss.h>
#endif

int main(int argc, char** argv) {
#ifdef TALLYFORGE_STATIC_PROGRAM
  // A statically linked glibc cannot load the modules /etc/nsswitch.conf may
  // name for the user and group databases (systemd, sss, ldap): loading one
  // into this program crashes it. Both databases are read from their files
  // only, the source glibc has built in.
  ::__nss_configure_lookup("passwd", "files");
  ::__nss_configure_lookup("group", "files");
#endif
  tallyforge::app::prepare_process();
  return tallyforge::app::user_main(argc, argv);
}
