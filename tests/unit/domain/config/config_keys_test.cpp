// The key tables drive decoding, the environment layer, the merge and the
// origins; these tests hold them to the records and to each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "core/domain/config/config.hpp"

namespace tallyforge::domain {
namespace {

// Converts ASCII letters only, independent of the locale, and leaves other characters alone, so
// `run_mode` becomes `RUN_MODE`.
std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  return out;
}

TEST(ConfigKeys, TopLevelKeysAreUniqueAndTwentyTwoHaveAVariable) {
  std::set<std::string_view> names;
  std::size_t variables = 0;
  for (const FileConfigKey& key : k_file_config_keys) {
    SCOPED_TRACE(std::string(key.name));
    // `insert` reports false for a name already present, which exposes a duplicate key.
    EXPECT_TRUE(names.insert(key.name).second);
    if (key.env_variable.empty()) continue;
    ++variables;
    // Variable names follow from key names, so `max_parallel` must have `TALLYFORGE_MAX_PARALLEL`.
    EXPECT_EQ(key.env_variable, "TALLYFORGE_" + upper(key.name));
  }
  // A fixed count, to be changed on purpose whenever a key gains or loses its variable.
  EXPECT_EQ(variables, 22u);
  for (const std::string_view without :
       {"extends", "allowed_tools", "denied_tools", "hooks", "env", "harness"}) {
    // The lookup result is dereferenced unchecked, so each name listed must exist in the table.
    EXPECT_TRUE(find_file_config_key(without)->env_variable.empty()) << without;
  }
}

TEST(ConfigKeys, EveryTopLevelKeyReachesItsOwnField) {
  // Setting a field through the table makes exactly that key read as set.
  for (const FileConfigKey& key : k_file_config_keys) {
    SCOPED_TRACE(std::string(key.name));
    FileConfig config;
    // `key.field` is a variant of member pointers; the visitor is instantiated for each field
    // type.
    std::visit(
        [&](auto member) {
          auto& field = config.*member;
          using Field = std::remove_reference_t<decltype(field)>;
          // A raw TOML value is built from an explicit boolean here, while the other field types
          // can be filled by `emplace()` without arguments.
          if constexpr (std::is_same_v<Field, std::optional<support::TomlValue>>) {
            field.emplace(support::TomlValue::make_boolean(true));
          } else {
            field.emplace();  // an empty value, or a map entry under the empty key
          }
        },
        key.field);
    for (const FileConfigKey& other : k_file_config_keys) {
      // Compares every key with every other, so two entries pointing at one field fail.
      EXPECT_EQ(key_is_set(config, other.field), other.name == key.name) << other.name;
    }
    EXPECT_FALSE(is_empty_config(config));
  }
}

TEST(ConfigKeys, HarnessAndVariantKeyListsExtendTheSharedKeys) {
  for (std::size_t i = 0; i < k_harness_setting_keys.size(); ++i) {
    // Shared keys must come first and in the same order in both name lists, because they are
    // matched by index.
    EXPECT_EQ(k_harness_config_key_names[i], k_harness_setting_keys[i].name);
    EXPECT_EQ(k_variant_config_key_names[i], k_harness_setting_keys[i].name);
  }
  EXPECT_EQ(k_harness_config_key_names.back(), "variant");
  std::vector<std::string_view> codex_only;
  for (const HarnessSettingKey& key : k_harness_setting_keys) {
    if (key.codex_only) codex_only.push_back(key.name);
  }
  // Compared in table order, so moving one of these keys also fails.
  EXPECT_EQ(codex_only, (std::vector<std::string_view>{"plugins", "apps", "shared_model_catalog",
                                                       "model_catalog_refresh_seconds", "analytics",
                                                       "app_server"}));
}

}  // namespace
}  // namespace tallyforge::domain
