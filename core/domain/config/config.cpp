/*
 * Scans the top-level key table in order, once for a key by its exact name and once for any key
 * that is set.
 */
#include "core/domain/config/config.hpp"

#include <algorithm>

namespace tallyforge::domain {

const FileConfigKey* find_file_config_key(std::string_view name) {
  const auto found = std::find_if(k_file_config_keys.begin(), k_file_config_keys.end(),
                                  [&](const FileConfigKey& key) { return key.name == name; });
  // Points into the constant table, so callers may keep it and must not free it.
  return found == k_file_config_keys.end() ? nullptr : &*found;
}

bool is_empty_config(const FileConfig& config) {
  return std::none_of(k_file_config_keys.begin(), k_file_config_keys.end(),
                      [&](const FileConfigKey& key) { return key_is_set(config, key.field); });
}

}  // namespace tallyforge::domain
