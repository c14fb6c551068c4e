/*
 * Reads the whole file into memory, cuts it at each "\n" and turns each piece into a pointer, a
 * skip count or nothing, so one bad line does not cost the others.
 */
#include "core/io/history/history_pointer_file.hpp"

#include <cerrno>

#include "core/io/history/history_readers.hpp"
#include "core/support/fs.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::io {

namespace {

bool is_blank(std::string_view line) {
  // True for an empty line too, and for the lone "\r" left of an empty "\r\n" line.
  return line.find_first_not_of(" \t\r\f\n") == std::string_view::npos;
}

}  // namespace

Result<domain::PointersReport> read_pointer_file(const std::filesystem::path& file) {
  domain::PointersReport report;
  std::expected<std::string, support::OsError> text = support::read_file(file.native());
  if (!text) {
    if (text.error().code == ENOENT) return report;
    return std::unexpected(io_error_at(file, text.error()));
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
      // Not ended yet: never taken for a pointer, even when it parses.
      ++report.skipped;
      break;
    }
    const std::string_view line = rest.substr(0, end);
    // Takes the "\n" along, or the next round would find it at 0 and loop forever. With "x\n\ny",
    // x is parsed, the empty line ignored, y counted as skipped.
    rest.remove_prefix(end + 1);
    if (is_blank(line)) continue;
    if (!support::is_valid_utf8(line)) {
      ++report.skipped;
      continue;
    }
    std::expected<domain::HistoryPointer, support::JsonError> pointer =
        domain::parse_pointer_line(line);
    if (pointer) {
      report.pointers.push_back(std::move(*pointer));
    } else {
      ++report.skipped;
    }
  }
  return report;
}

}  // namespace tallyforge::io
