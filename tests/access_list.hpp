// Test helper: gives a file or a directory a POSIX access list without
// setfacl, writing the kernel's own format (a little-endian u32 version 2,
// then u16 tag, u16 permissions, u32 id per entry) to its
// system.posix_acl_access attribute.
//
// set_access_list returns false when the file system keeps no access lists
// (the test then skips, saying so). Thread-safe.
#pragma once

#include <sys/xattr.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tallyforge::test_support {

enum AccessTag : std::uint16_t {
  k_acl_user_obj = 0x01,
  k_acl_user = 0x02,
  k_acl_group_obj = 0x04,
  k_acl_group = 0x08,
  k_acl_mask = 0x10,
  k_acl_other = 0x20,
};

struct AccessEntry {
  AccessTag tag;
  std::uint16_t perm;              // 04 read, 02 write, 01 execute
  std::uint32_t id = 0xffffffffU;  // a named entry's uid or gid
};

// `entries` must hold the owner's, the group's, the mask's (with named
// entries) and the others' as the kernel requires; it sets the mode to match.
inline bool set_access_list(const std::filesystem::path& path,
                            const std::vector<AccessEntry>& entries) {
  std::string bytes;
  const auto put = [&](std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  put(2, 4);
  for (const AccessEntry& entry : entries) {
    put(entry.tag, 2);
    put(entry.perm, 2);
    put(entry.id, 4);
  }
  return ::setxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) == 0;
}

// The list of `ls -l`'s "drwxrwxr-x+" for an owner-only directory with the
// entry user:`uid`:rwx.
inline std::vector<AccessEntry> user_may_write(std::uint32_t uid) {
  return {{k_acl_user_obj, 07},
          {k_acl_user, 07, uid},
          {k_acl_group_obj, 05},
          {k_acl_mask, 07},
          {k_acl_other, 05}};
}

}  // namespace tallyforge::test_support
