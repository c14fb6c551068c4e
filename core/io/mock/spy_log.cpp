/*
 * Hands one spy record to the shared line appender and turns an operating system failure into the
 * domain's error type.
 */
#include "core/io/mock/spy_log.hpp"

#include "core/support/fs.hpp"

namespace tallyforge::io {

std::expected<void, domain::SystemError> append_spy_record(const std::string& path,
                                                           std::string_view line) {
  // Nothing here looks for a newline in the line; keeping it out is the caller's part.
  auto appended = support::append_line(path, line, 0600);
  if (!appended) return std::unexpected(domain::SystemError::from_os_error(appended.error()));
  return {};
}

}  // namespace tallyforge::io
