#include "core/io/run/output_files.hpp"

#include <map>

#include "core/support/fs.hpp"

namespace tallyforge::io {
namespace {

// Through a fresh sibling file renamed over the name: whatever sits at the
// name (a link someone planted in a directory others may write) is replaced,
// never followed or written through, and the file is private to the user.
domain::Result<void> write_whole(const std::filesystem::path& path, std::string_view text) {
  if (auto written = support::replace_file(path.string(), text, {.mode = 0600}); !written) {
    return std::unexpected(domain::CoreError::output_write(
        path.string(), domain::SystemError::from_os_error(written.error())));
  }
  return {};
}

}  // namespace

domain::Result<void> write_output_files(const std::filesystem::path& dir,
                                        std::span<const domain::HarnessResult> results) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) {
    return std::unexpected(domain::CoreError::output_write(
        dir.string(), domain::SystemError::from_errno(error.value())));
  }
  std::map<std::string_view, std::size_t> occurrences;
  for (const domain::HarnessResult& result : results) ++occurrences[result.harness];
  for (std::size_t i = 0; i < results.size(); ++i) {
    const domain::HarnessResult& result = results[i];
    std::string base = result.harness;
    if (occurrences[result.harness] > 1) base += "-" + std::to_string(i);
    if (auto written = write_whole(dir / (base + ".stdout"), result.stdout_text); !written) {
      return written;
    }
    if (auto written = write_whole(dir / (base + ".stderr"), result.stderr_text); !written) {
      return written;
    }
  }
  return {};
}

}  // namespace tallyforge::io
