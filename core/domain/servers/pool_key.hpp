// Pool keys: the names of the server pool's entries, one path segment each.
//
// A key is a fingerprint of the facts a caller names as deciding which
// launches may share a server: equal facts give equal keys, any difference
// another key (and so another server). The fingerprint is "<kind>-<hash>",
// the kind cut to its first 32 clean characters and the hash 16 lowercase
// hex digits of an FNV-1a-style 64-bit hash over the kind, the pairs sorted
// by key, and the items in their given order. The multiplier is
// 0x1000000001b3, not FNV's prime 0x100000001b3: keys computed by earlier
// releases must stay the same, or every running server would be orphaned.
//
// Pure; safe on any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallyforge::domain::servers {

inline constexpr std::size_t k_pool_key_max_length = 128;

// The key when it has 1 to 128 characters, each an ASCII letter, digit, "-"
// or "_"; otherwise "`{key}` is not a valid pool key (it must be a single
// path segment of alphanumerics, `-`, or `_`, at most 128 characters)".
std::expected<std::string, std::string> check_pool_key(std::string_view key);

using FingerprintPair = std::pair<std::string, std::optional<std::string>>;

std::string pool_fingerprint(std::string_view kind, std::vector<FingerprintPair> pairs,
                             const std::vector<std::string>& items);

// The key of the shared Codex app-server: the executable, its version text
// (trimmed), whether plugins are on, and one "env:NAME" pair per forwarded
// variable.
std::string app_server_launch_key(std::string_view executable, std::string_view version_output,
                                  const std::vector<std::pair<std::string, std::string>>& env,
                                  bool plugins, const std::vector<std::string>& extra_items);

}  // namespace tallyforge::domain::servers
