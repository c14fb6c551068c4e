#include "core/io/mock/mock_rules_file.hpp"

#include <cerrno>

#include "core/support/fs.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::io {

domain::Result<LoadedMockRules> load_mock_rules(const std::filesystem::path& path) {
  using domain::CoreError;
  using domain::SystemError;
  // A regular file only: a FIFO nobody writes would hold the run, or the
  // harness's tool call, until it is killed.
  auto text = support::read_input_file(path.string(), support::InputKind::regular_file);
  if (!text) {
    return std::unexpected(
        CoreError::mock_rules_read(path.string(), SystemError::from_os_error(text.error())));
  }
  if (!support::is_valid_utf8(*text)) {
    return std::unexpected(CoreError::mock_rules_read(
        path.string(), SystemError::from_message("stream did not contain valid UTF-8")));
  }
  auto rules = domain::mock::parse_mock_rules(*text);
  if (!rules) return std::unexpected(CoreError::mock_rules_invalid(path.string(), rules.error()));
  return LoadedMockRules{std::move(*rules), std::move(*text)};
}

}  // namespace tallyforge::io
