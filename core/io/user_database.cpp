/*
 * Decides whether a file's group write bit belongs to its owner alone. The check runs cheapest
 * first: the mode bit, then the owner's name, then the group's listed names together with the uids
 * that have it as primary group; a failed name or group lookup answers false. Both lookups first
 * apply the files-only choice, which has to be set before them.
 */
#include "core/io/user_database.hpp"

#include <grp.h>
#include <nss.h>
#include <pwd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/config/config_checks.hpp"

namespace tallyforge::io {
namespace {

std::atomic<bool> g_files_only{false};

}  // namespace

void read_user_database_from_files() { g_files_only.store(true, std::memory_order_relaxed); }

void prepare_user_database_lookup() {
  // Returning here leaves the once_flag unused, so a lookup made before the flag is set does not
  // block later configuration.
  if (!g_files_only.load(std::memory_order_relaxed)) return;
  static std::once_flag configured;
  std::call_once(configured, [] {
    ::__nss_configure_lookup("passwd", "files");
    ::__nss_configure_lookup("group", "files");
  });
}

namespace {

constexpr std::size_t k_user_db_buffer = 16384;

// Calls `lookup(buffer, size)` (a getpwuid_r-style function) with a buffer
// that grows while the answer does not fit.
template <class Lookup>
bool with_grown_buffer(std::vector<char>& buffer, Lookup lookup) {
  while (true) {
    const int rc = lookup(buffer.data(), buffer.size());
    if (rc != ERANGE) return rc == 0;
    // Doubles from the caller's size, 16384 to 32768 and so on; an empty buffer would stay empty
    // and loop forever.
    buffer.resize(buffer.size() * 2);
  }
}

// The members of group `gid`, or none when the group or the owner's account
// cannot be looked up.
std::optional<domain::GroupMembers> group_members(gid_t gid) {
  prepare_user_database_lookup();
  std::vector<char> buffer(k_user_db_buffer);
  group entry{};
  group* found = nullptr;
  // An unknown gid is no error: the call returns 0 and leaves found null, hence the second test.
  if (!with_grown_buffer(buffer,
                         [&](char* data, std::size_t size) {
                           return ::getgrgid_r(gid, &entry, data, size, &found);
                         }) ||
      found == nullptr) {
    return std::nullopt;
  }
  domain::GroupMembers members;
  for (char** name = entry.gr_mem; name != nullptr && *name != nullptr; ++name) {
    // Copied because gr_mem points into buffer, which dies on return.
    members.listed_names.emplace_back(*name);
  }

  static std::mutex enumeration;
  const std::lock_guard lock(enumeration);
  std::vector<char> user_buffer(k_user_db_buffer);
  ::setpwent();
  while (true) {
    passwd user{};
    passwd* next = nullptr;
    const int rc = ::getpwent_r(&user, user_buffer.data(), user_buffer.size(), &next);
    if (rc == ERANGE) {
      user_buffer.resize(user_buffer.size() * 2);
      continue;
    }
    if (rc != 0 || next == nullptr) break;
    // Primary members are usually absent from gr_mem, so only this walk finds them.
    if (user.pw_gid == gid) members.primary_uids.push_back(user.pw_uid);
  }
  ::endpwent();
  return members;
}

std::optional<std::string> user_name(uid_t uid) {
  prepare_user_database_lookup();
  std::vector<char> buffer(k_user_db_buffer);
  passwd entry{};
  passwd* found = nullptr;
  if (!with_grown_buffer(buffer,
                         [&](char* data, std::size_t size) {
                           return ::getpwuid_r(uid, &entry, data, size, &found);
                         }) ||
      found == nullptr || found->pw_name == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_name);
}

}  // namespace

bool group_is_owners(const struct stat& info) {
  // Mode 0644 stops here without any lookup; 0664 goes on.
  if ((info.st_mode & S_IWGRP) == 0) return false;
  const std::optional<std::string> owner = user_name(info.st_uid);
  if (!owner) return false;
  const std::optional<domain::GroupMembers> members = group_members(info.st_gid);
  return members && domain::is_owners_private_group(*members, info.st_uid, *owner);
}

}  // namespace tallyforge::io
