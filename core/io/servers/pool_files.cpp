#include "core/io/servers/pool_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "core/support/fs.hpp"
#include "core/support/text/utf8.hpp"
#include "core/support/try.hpp"

namespace tallyforge::io {

using support::OsError;

namespace {

constexpr mode_t k_private_file_mode = 0600;

}  // namespace

std::expected<void, OsError> write_private_file(const std::filesystem::path& path,
                                                std::string_view text) {
  TRY_ASSIGN(const support::Fd fd,
             support::open_file(path.string(), O_WRONLY | O_CREAT | O_TRUNC, k_private_file_mode));
  // O_CREAT's mode only applies to a new file; an old one keeps its own.
  if (::fchmod(fd.get(), k_private_file_mode) != 0) {
    return std::unexpected(OsError::from_errno("fchmod"));
  }
  return support::write_all(fd.get(), text);
}

std::optional<domain::servers::ServerRecord> read_server_record(
    const std::filesystem::path& entry) {
  auto text = support::read_regular_file((entry / k_server_record_name).string());
  if (!text || !support::is_valid_utf8(*text)) return std::nullopt;
  auto record = domain::servers::parse_server_record(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

std::expected<void, OsError> write_server_record(const std::filesystem::path& entry,
                                                 const domain::servers::ServerRecord& record) {
  auto text = domain::servers::server_record_text(record);
  if (!text) return std::unexpected(OsError{0, text.error()});
  const std::filesystem::path final_path = entry / k_server_record_name;
  std::filesystem::path temporary = final_path;
  temporary += ".tmp";
  TRY(write_private_file(temporary, *text));
  if (std::rename(temporary.c_str(), final_path.c_str()) != 0) {
    return std::unexpected(OsError::from_errno("rename"));
  }
  return {};
}

}  // namespace tallyforge::io
