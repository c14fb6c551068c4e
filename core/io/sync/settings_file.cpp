#include "core/io/sync/settings_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <random>

#include "core/domain/sync/settings_render.hpp"
#include "core/io/config/config_discovery.hpp"
#include "core/support/fs.hpp"
#include "core/support/json/json_read.hpp"
#include "core/support/json/json_write.hpp"
#include "core/support/text/utf8.hpp"
#include "core/support/try.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;

constexpr int k_temp_name_attempts = 16;

domain::CoreError write_error(const fs::path& target, int code) {
  return domain::CoreError::harness_config_write(path_text(target),
                                                 domain::SystemError::from_errno(code));
}

domain::CoreError write_error(const fs::path& target, const support::OsError& error) {
  return domain::CoreError::harness_config_write(path_text(target),
                                                 domain::SystemError::from_os_error(error));
}

std::string random_hex8() {
  std::array<unsigned char, 4> bytes{};
  if (::getrandom(bytes.data(), bytes.size(), GRND_NONBLOCK) !=
      static_cast<ssize_t>(bytes.size())) {
    std::random_device device;
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : bytes) {
    hex += k_digits[byte >> 4];
    hex += k_digits[byte & 0xF];
  }
  return hex;
}

// settings.json -> settings.tallyforge.<pid>.<hex>.tmp, in the same directory.
fs::path temp_sibling(const fs::path& target) {
  fs::path temp = target;
  temp.replace_extension("tallyforge." + std::to_string(::getpid()) + "." + random_hex8() + ".tmp");
  return temp;
}

struct TempFile {
  fs::path path;
  support::Fd fd;
};

std::expected<TempFile, support::OsError> create_temp_sibling(const fs::path& target) {
  for (int attempt = 0;; ++attempt) {
    fs::path temp = temp_sibling(target);
    auto fd = support::open_file(temp.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd) return TempFile{std::move(temp), std::move(*fd)};
    if (fd.error().code != EEXIST || attempt + 1 == k_temp_name_attempts) {
      return std::unexpected(fd.error());
    }
  }
}

std::expected<void, support::OsError> fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(support::OsError::from_errno("fsync"));
  }
  return {};
}

std::expected<void, support::OsError> write_and_rename(TempFile& temp, const fs::path& target,
                                                       std::string_view bytes) {
  if (auto written = support::write_all(temp.fd.get(), bytes); !written) return written;
  if (auto synced = fsync_fd(temp.fd.get()); !synced) return synced;
  if (auto closed = temp.fd.close(); !closed) return closed;
  if (::rename(temp.path.c_str(), target.c_str()) != 0) {
    return std::unexpected(support::OsError::from_errno("rename"));
  }
  return {};
}

void sync_directory(const fs::path& target) {
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  auto dir = support::open_file(parent.string(), O_RDONLY | O_DIRECTORY);
  // The file is in place already; a directory that cannot be synced costs
  // only durability, never content.
  if (dir) (void)fsync_fd(dir->get());
}

}  // namespace

fs::path choose_sync_path(const fs::path& project_dir, const domain::SyncSpec& sync) {
  for (std::string_view name : sync.alternate_files) {
    const fs::path candidate = project_dir / name;
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) return candidate;
  }
  return project_dir / sync.sync_file;
}

domain::Result<std::optional<std::string>> read_optional_file(const fs::path& path) {
  auto text = support::read_regular_file(path.string());
  if (!text) {
    if (text.error().code == ENOENT) return std::nullopt;
    return std::unexpected(domain::CoreError::harness_config_read(
        path_text(path), domain::SystemError::from_os_error(text.error())));
  }
  if (!support::is_valid_utf8(*text)) {
    return std::unexpected(domain::CoreError::harness_config_read(
        path_text(path), domain::SystemError::from_message("stream did not contain valid UTF-8")));
  }
  return std::optional<std::string>(std::move(*text));
}

domain::Result<nlohmann::json> parse_settings_document(const fs::path& path,
                                                       std::string_view text) {
  auto parsed = support::parse_json(text);
  if (!parsed) {
    return std::unexpected(domain::CoreError::harness_config_unparsable(
        path_text(path),
        "not valid JSON (" + parsed.error().text() + "); fix or remove it and re-run"));
  }
  if (!parsed->is_object()) {
    return std::unexpected(domain::CoreError::harness_config_unparsable(
        path_text(path), "its top-level JSON value is not an object; fix or remove it and re-run"));
  }
  return std::move(*parsed);
}

domain::Result<SettingsFileOutcome> merge_settings_file(const fs::path& project_dir,
                                                        const domain::SyncSpec& sync,
                                                        const nlohmann::json& desired, bool check) {
  SettingsFileOutcome outcome;
  outcome.path = choose_sync_path(project_dir, sync);
  TRY_ASSIGN(const std::optional<std::string> text, read_optional_file(outcome.path));
  nlohmann::json merged;
  if (!text) {
    merged = desired;
    outcome.status = domain::SyncStatus::created;
  } else {
    TRY_ASSIGN(const nlohmann::json existing, parse_settings_document(outcome.path, *text));
    merged = domain::merge_json(existing, desired);
    outcome.status = domain::json_deep_equal(merged, existing) ? domain::SyncStatus::unchanged
                                                               : domain::SyncStatus::updated;
  }
  if (outcome.status != domain::SyncStatus::unchanged && !check) {
    TRY(write_pretty_json_file(outcome.path, merged));
  }
  return outcome;
}

domain::Result<void> write_pretty_json_file(const fs::path& path, const nlohmann::json& value) {
  std::string text = support::to_json_text(value, support::JsonLayout::pretty);
  text += '\n';
  return write_file_atomically(path, text);
}

domain::Result<void> write_file_atomically(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error) return std::unexpected(write_error(path, error.value()));
  }
  auto temp = create_temp_sibling(path);
  if (!temp) return std::unexpected(write_error(path, temp.error()));
  if (auto written = write_and_rename(*temp, path, bytes); !written) {
    ::unlink(temp->path.c_str());
    return std::unexpected(write_error(path, written.error()));
  }
  sync_directory(path);
  return {};
}

UserConfigEnv user_config_env() {
  UserConfigEnv env;
  if (const char* home = std::getenv("HOME")) env.home = home;
  if (const char* config = std::getenv("XDG_CONFIG_HOME")) env.xdg_config_home = config;
  return env;
}

}  // namespace tallyforge::io
