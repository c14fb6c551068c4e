// Test helper: configuration records written as TOML, the way users write
// them.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "core/domain/config/config.hpp"
#include "core/domain/config/config_decode.hpp"

namespace tallyforge::test_support {

// The decoded record of `text`; fails the test when it does not decode.
inline domain::FileConfig toml_config(std::string_view text) {
  auto config = domain::decode_file_config(text);
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().text());
  return config ? std::move(*config) : domain::FileConfig{};
}

}  // namespace tallyforge::test_support
