// Loading a mock rules file for `tallyforge mock --rules` and for a run with
// `--mock-rules`: read it as UTF-8 text, then read and validate the ruleset.
// The file must be a regular one within the input size limit.
//
// Failure: MockRulesRead (the system's error, a file that is not a regular
// one or is too large, or invalid UTF-8) and
// MockRulesInvalid (the reader's or the validation's message), both naming
// the path as given. Thread-safe.
#pragma once

#include <filesystem>
#include <string>

#include "core/domain/errors.hpp"
#include "core/domain/mock/mock_rules.hpp"

namespace tallyforge::io {

struct LoadedMockRules {
  domain::mock::MockRules rules;
  std::string text;  // the file's content, for the run report's `mock_rules`
};

domain::Result<LoadedMockRules> load_mock_rules(const std::filesystem::path& path);

}  // namespace tallyforge::io
