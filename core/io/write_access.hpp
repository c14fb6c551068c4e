// Whether anyone but its owner may write to a file or a directory: the one
// judgement the program's state directories, the directories the user names
// for its stores and the project configuration files all get.
//
// Three ways let someone else in: the others' write bit; the group's, unless
// the group is the owner's private group (user_database's group_is_owners,
// as umask 002 systems make); and a POSIX access list whose named user or
// named group entry grants write. `ls -l` shows such a list as a "+", and the
// mode's group bits then show the list's mask, which limits every named entry
// and the owning group's own entry, so the list is read only when the
// group's write bit is set. It is read from the descriptor (its
// system.posix_acl_access attribute; for an O_PATH descriptor, which the
// attribute calls refuse, through /proc/self/fd or, without /proc, the
// directory opened again for reading) and decoded here from the kernel's
// format, so no library is needed. A file without a list, or a file system
// without lists, leaves the mode to decide.
//
// Failure: an OsError when the list is there but cannot be read or is not in
// the kernel's format; callers refuse then, as they cannot tell who may
// write.
//
// Thread-safe (group_is_owners serializes its own walk of the user
// database).
#pragma once

#include <sys/stat.h>

#include <expected>

#include "core/domain/other_writers.hpp"
#include "core/support/os_error.hpp"

namespace tallyforge::io {

// Who besides its owner may write to the open file or directory `fd`, whose
// status is `info`.
std::expected<domain::OtherWriters, support::OsError> other_writers(int fd,
                                                                    const struct stat& info);

}  // namespace tallyforge::io
