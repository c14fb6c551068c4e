// Private scratch directories for work that spills to disk (reindexing the
// history store and its external sorts), and their removal.
//
//   tmp_dir(tag)            scratch_dir under $TMPDIR when that variable is
//                           set (even to the empty text: then relative to
//                           the working directory), else under /tmp
//   scratch_dir(base, tag)  <base>/tallyforge-<tag>-<pid>, made fresh
//   remove_tree(path)       what is at the path, links never followed
//
// The name is predictable from the pid, and /tmp is shared, so a scratch
// directory must be ours alone: a stale entry at the name is removed without
// following it (a link planted there goes, its target stays), the directory
// is made by one mkdir(2), mode 0700, which fails when anything appeared in
// between, and lstat(2) must then show a directory this user owns. Files
// inside are created by their owners with O_NOFOLLOW and mode 0600.
//
// Failures are OsError values; a tag holding a path separator is refused
// with the text k_scratch_tag_error (the quoted tag appended). Thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "core/support/os_error.hpp"

namespace tallyforge::io {

inline constexpr std::string_view k_scratch_tag_error =
    "a scratch tag names one directory, so it cannot contain a path separator: ";

// $TMPDIR when set (any value, the empty text included), else "/tmp".
std::filesystem::path temp_root();

std::expected<std::filesystem::path, support::OsError> tmp_dir(std::string_view tag);

std::expected<std::filesystem::path, support::OsError> scratch_dir(
    const std::filesystem::path& base, std::string_view tag);

// Removes the entry at `path` and, for a directory, everything under it.
// Links are removed, never followed. Failures are ignored.
void remove_tree(const std::filesystem::path& path) noexcept;

}  // namespace tallyforge::io
