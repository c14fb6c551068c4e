/*
 * Builds the socket's path so that directory, separator, file name and terminating NUL stay within
 * k_unix_socket_path_limit. control_socket_path turns the directory's length into a byte budget,
 * and control_socket_file_name spends it on the plain slug, a cut slug with its hash, or the bare
 * hash. A budget too small for all three gives the hash-only path with fits false.
 */
#include "core/domain/control/control_socket_path.hpp"

#include <cstdint>

#include "core/domain/errors.hpp"
#include "core/domain/history/history_names.hpp"

namespace tallyforge::domain {
namespace {

constexpr std::string_view k_suffix = ".sock";
// "-", twelve hash digits and ".sock".
constexpr std::size_t k_hashed_tail = 1 + 12 + k_suffix.size();

}  // namespace

ControlSocketPath control_socket_path(const std::filesystem::path& sessions_dir,
                                      std::string_view session) {
  const std::filesystem::path dir = sessions_dir / "control";
  // The "x" counts as the NUL's byte: a 60-byte directory gives 62, which leaves 46 of the 108
  // bytes for the name.
  const std::size_t probe = (dir / "x").native().size();
  const std::size_t budget =
      probe <= k_unix_socket_path_limit ? k_unix_socket_path_limit - probe : 0;
  if (std::optional<std::string> name = control_socket_file_name(session, budget)) {
    return {dir / *name, true};
  }
  std::string fallback = slug_hash12(session_slug(session));
  fallback.append(k_suffix);
  return {dir / fallback, false};
}

std::optional<std::string> control_socket_file_name(std::string_view session, std::size_t budget) {
  const std::string slug = session_slug(session);
  std::string full = slug;
  full.append(k_suffix);
  if (full.size() <= budget) return full;
  if (budget < k_hashed_tail - 1) return std::nullopt;
  // A budget of 30 keeps 12 slug bytes; 17 and 18 keep none, so no dash is added and the hash
  // stands alone.
  const std::size_t keep = budget >= k_hashed_tail ? budget - k_hashed_tail : 0;
  std::string name = slug.substr(0, keep);
  while (!name.empty() && name.back() == '-') name.pop_back();
  if (!name.empty()) name += '-';
  name.append(slug_hash12(slug)).append(k_suffix);
  return name;
}

std::string slug_hash12(std::string_view slug) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : slug) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string text(12, '0');
  for (std::size_t i = 0; i < 12; ++i) {
    text[i] = k_digits[(hash >> (60 - 4 * i)) & 0xF];
  }
  return text;
}

}  // namespace tallyforge::domain
