// OtherWriters: who besides its owner may write to a file or a directory,
// as core/io/write_access finds it. The program's state directories, the
// directories the user names for its stores and the project configuration
// files are all refused when anyone is found here; the record only says how,
// so each refusal can name the way in and the fix.
//
// A plain value; thread-safe as one.
#pragma once

#include <string>

namespace tallyforge::domain {

struct OtherWriters {
  // The others' write bit is set.
  bool others = false;
  // The group may write and is not the owner's private group.
  bool group = false;
  // The first access-list entry that lets someone else write ("uid 65534",
  // "gid 100"); empty when the list lets no one.
  std::string listed;

  bool any() const noexcept { return others || group || !listed.empty(); }
};

}  // namespace tallyforge::domain
