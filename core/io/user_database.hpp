// The user and group databases (getpwuid_r, getgrgid_r, getpwent_r) as the
// program reads them, and the one judgement made from them: whether a
// file's group write bit is its owner's alone (group_is_owners).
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
// group_is_owners takes the group's member list and the users whose primary
// group it is, which means walking the user database: callers ask only about
// a group-writable file. The walk runs under one lock because getpwent keeps
// a process-wide position. A lookup that fails counts as a shared group.
//
// Thread-safe: the choice is made before any thread starts, and the
// configuration happens once under std::call_once.
#pragma once

#include <sys/stat.h>

namespace tallyforge::io {

// Makes every later lookup read the databases' files only.
void read_user_database_from_files();

// Call before each lookup in the user or group database.
void prepare_user_database_lookup();

// True when `info` (a file's or a directory's status) is group-writable and
// its group is its owner's private group: a group whose only member is the
// owner, as systems with user-private groups and umask 002 make for every
// user. Its group write bit then lets no one but the owner write.
bool group_is_owners(const struct stat& info);

}  // namespace tallyforge::io
