// The user and group databases (getpwuid_r, getgrgid_r, getpwent_r) as the
// program reads them.
//
// A statically linked glibc cannot load the modules /etc/nsswitch.conf may
// name for these databases (systemd, sss, ldap): loading one into the static
// program crashes it. That program calls read_user_database_from_files()
// first thing; every lookup here is then preceded by
// prepare_user_database_lookup(), which tells glibc, once, to read both
// databases from their files only (the source it has built in). It is done
// at the first lookup rather than at start-up because it reads
// /etc/nsswitch.conf, and most runs never look a user up.
//
// Thread-safe: the choice is made before any thread starts, and the
// configuration happens once under std::call_once.
#pragma once

namespace tallyforge::io {

// Makes every later lookup read the databases' files only.
void read_user_database_from_files();

// Call before each lookup in the user or group database.
void prepare_user_database_lookup();

}  // namespace tallyforge::io
