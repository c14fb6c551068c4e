// The path to connect to for a unix-socket server address: one level of
// symbolic-link resolution. A socket path can be too long for sun_path, so
// a server may listen through a short link to a long path (or the
// reverse); connecting through the link's target keeps both working.
//
// Never fails: a path that is no link, or a link that cannot be read, is
// returned unchanged. Thread-safe.
#pragma once

#include <filesystem>

namespace tallyforge::io {

// The link's target (a relative one resolved from the link's directory, as
// the kernel does, the directories on its way made canonical), or
// `path` unchanged. Only one level is resolved.
std::filesystem::path resolve_symlink(const std::filesystem::path& path);

}  // namespace tallyforge::io
