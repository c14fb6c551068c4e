/*
 * Makes and checks the names of pool entries. app_server_launch_key turns the facts of a launch
 * into pairs; pool_fingerprint sorts them, joins them with the kind and the items into one text,
 * hashes it and writes the digits after the cleaned kind. Changing the text's layout or the hash
 * changes the keys.
 */
#include "core/domain/servers/pool_key.hpp"

#include <algorithm>
#include <cstdint>

#include "core/support/text/trim.hpp"

namespace tallyforge::domain::servers {

namespace {

constexpr std::uint64_t k_offset_basis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t k_multiplier = 0x1000000001b3ULL;
constexpr std::size_t k_kind_max_length = 32;

bool is_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::expected<std::string, std::string> check_pool_key(std::string_view key) {
  if (!key.empty() && key.size() <= k_pool_key_max_length &&
      std::ranges::all_of(key, is_key_char)) {
    return std::string(key);
  }
  std::string message = "`";
  message.append(key).append(
      "` is not a valid pool key (it must be a single path segment of alphanumerics, `-`, or `_`, "
      "at most 128 characters)");
  return std::unexpected(std::move(message));
}

std::string pool_fingerprint(std::string_view kind, std::vector<FingerprintPair> pairs,
                             const std::vector<std::string>& items) {
  std::string text(kind);
  // Pairs may come in any order, but those sharing a key keep their given order, which therefore
  // still affects the hash.
  std::ranges::stable_sort(pairs, {}, &FingerprintPair::first);
  for (const auto& [key, value] : pairs) {
    text.append("\n").append(key).append("=").append(value.value_or(""));
  }
  for (const std::string& item : items) text.append("\n").append(item);

  std::uint64_t hash = k_offset_basis;
  for (const char c : text) {
    // Where char is signed, a byte from 0x80 up would otherwise extend its sign into the high bits
    // and give another key.
    hash ^= static_cast<unsigned char>(c);
    hash *= k_multiplier;
  }

  std::string key;
  for (const char c : kind) {
    // Counts kept characters only, so a key has at most 32 + 1 + 16 = 49 characters, well within
    // check_pool_key's limit.
    if (key.size() == k_kind_max_length) break;
    if (is_key_char(c)) key += c;
  }
  key += '-';
  static constexpr char k_hex[] = "0123456789abcdef";
  // Starts at the top four bits and keeps leading zeros, so there are 16 digits for any hash.
  for (int shift = 60; shift >= 0; shift -= 4) {
    key += k_hex[(hash >> static_cast<unsigned>(shift)) & 0xf];
  }
  return key;
}

std::string app_server_launch_key(std::string_view executable, std::string_view version_output,
                                  const std::vector<std::pair<std::string, std::string>>& env,
                                  bool plugins, const std::vector<std::string>& extra_items) {
  std::vector<FingerprintPair> pairs;
  pairs.emplace_back("executable", std::string(executable));
  pairs.emplace_back("version", std::string(support::trim_white_space(version_output)));
  pairs.emplace_back("plugins", plugins ? "true" : "false");
  // The prefix keeps a variable named "version" apart from the fixed pair of that name.
  for (const auto& [name, value] : env) pairs.emplace_back("env:" + name, value);
  return pool_fingerprint("codex-app-server", std::move(pairs), extra_items);
}

}  // namespace tallyforge::domain::servers
