// The access list's attribute holds a little-endian u32 version (2), then
// one 8-byte entry per line of `getfacl`: u16 tag, u16 permissions, u32 id.
// The kernel checks the list when it is set, so one that does not decode is
// reported rather than guessed at.
//
// Only writes matter here. A named user entry for the owner's own uid is the
// owner's; any other named user, and any named group, with write (after the
// mask) lets someone else in. The owning group's entry is judged as the
// mode's group bits are without a list: harmless when the group is the
// owner's private one.
#include "core/io/write_access.hpp"

#include <fcntl.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/io/user_database.hpp"
#include "core/support/fs.hpp"

namespace tallyforge::io {

namespace {

using support::OsError;

constexpr const char* k_access_list_attribute = "system.posix_acl_access";
constexpr std::uint32_t k_access_list_version = 2;
constexpr std::size_t k_header_size = 4;
constexpr std::size_t k_entry_size = 8;
// A list is read into this much first; a longer one is asked for its size.
constexpr std::size_t k_first_read = 256;

// The entries' tags that bear on writes (the owner's and the others' own
// entries are the mode's bits).
constexpr std::uint16_t k_named_user = 0x02;
constexpr std::uint16_t k_owning_group = 0x04;
constexpr std::uint16_t k_named_group = 0x08;
constexpr std::uint16_t k_mask = 0x10;
constexpr std::uint16_t k_write = 02;

std::uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

// getxattr through the descriptor. An O_PATH one (EBADF) is read through
// its /proc name, or, where /proc is not mounted, through the directory
// opened again for reading.
ssize_t get_attribute(int fd, void* buffer, std::size_t size) {
  ssize_t got = ::fgetxattr(fd, k_access_list_attribute, buffer, size);
  if (got >= 0 || errno != EBADF) return got;
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  got = ::getxattr(name.c_str(), k_access_list_attribute, buffer, size);
  if (got >= 0 || errno != ENOENT) return got;
  const support::Fd readable(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable.valid()) return -1;
  return ::fgetxattr(readable.get(), k_access_list_attribute, buffer, size);
}

// The raw list, none when there is none.
std::expected<std::optional<std::string>, OsError> read_access_list(int fd) {
  std::string bytes(k_first_read, '\0');
  while (true) {
    const ssize_t got = get_attribute(fd, bytes.data(), bytes.size());
    if (got >= 0) {
      bytes.resize(static_cast<std::size_t>(got));
      return bytes;
    }
    if (errno == ENODATA || errno == ENOTSUP) return std::nullopt;
    if (errno != ERANGE) return std::unexpected(OsError::from_errno("read the access list"));
    const ssize_t needed = get_attribute(fd, nullptr, 0);
    if (needed < 0) return std::unexpected(OsError::from_errno("read the access list"));
    bytes.assign(static_cast<std::size_t>(needed), '\0');
  }
}

}  // namespace

std::expected<domain::OtherWriters, OsError> other_writers(int fd, const struct stat& info) {
  domain::OtherWriters writers;
  writers.others = (info.st_mode & S_IWOTH) != 0;
  bool group_writes = (info.st_mode & S_IWGRP) != 0;
  // With an access list the group bits are its mask, which bounds every
  // entry that could let someone else write: without the group's write
  // bit, there is no list to read.
  if (!group_writes) return writers;
  auto list = read_access_list(fd);
  if (!list) return std::unexpected(std::move(list.error()));
  if (*list) {
    const std::string_view bytes = **list;
    if (bytes.size() < k_header_size || (bytes.size() - k_header_size) % k_entry_size != 0 ||
        little_endian(bytes, 0, 4) != k_access_list_version) {
      return std::unexpected(OsError{EINVAL, "read the access list"});
    }
    bool mask_writes = true;
    bool group_obj_writes = false;
    std::string listed;
    for (std::size_t at = k_header_size; at < bytes.size(); at += k_entry_size) {
      const auto tag = static_cast<std::uint16_t>(little_endian(bytes, at, 2));
      const bool writes = (little_endian(bytes, at + 2, 2) & k_write) != 0;
      const std::uint32_t id = little_endian(bytes, at + 4, 4);
      if (tag == k_mask) mask_writes = writes;
      if (tag == k_owning_group) group_obj_writes = writes;
      if (!writes || !listed.empty()) continue;
      if (tag == k_named_user && id != info.st_uid) listed = "uid " + std::to_string(id);
      if (tag == k_named_group) listed = "gid " + std::to_string(id);
    }
    if (mask_writes) writers.listed = std::move(listed);
    group_writes = group_obj_writes && mask_writes;
  }
  writers.group = group_writes && !group_is_owners(info);
  return writers;
}

}  // namespace tallyforge::io
