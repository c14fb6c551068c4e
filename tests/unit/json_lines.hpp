// Test helper: an output of JSON lines, one compact value per line, each
// ending with "\n".
#pragma once

#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

namespace tallyforge::test_support {

inline std::string lines(std::initializer_list<nlohmann::json> values) {
  std::string text;
  for (const nlohmann::json& value : values) text += value.dump() + "\n";
  return text;
}

}  // namespace tallyforge::test_support
