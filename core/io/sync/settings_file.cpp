/*
 * Merges wanted settings into a project's JSON settings file and writes files by replacing them
 * whole. merge_settings_file drives the sequence: choose the path, read, parse, merge, compare,
 * and write only when something changed and the caller is not just checking. Reading and parsing
 * come before the write, so a file that cannot be understood is reported and left as it was.
 * Failures come back as CoreError values that carry the path.
 */
#include "core/io/sync/settings_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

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

domain::CoreError write_error(const fs::path& target, int code) {
  return domain::CoreError::harness_config_write(path_text(target),
                                                 domain::SystemError::from_errno(code));
}

domain::CoreError write_error(const fs::path& target, const support::OsError& error) {
  return domain::CoreError::harness_config_write(path_text(target),
                                                 domain::SystemError::from_os_error(error));
}

}  // namespace

// The first alternate that is a regular file wins, even when the default file exists too. The
// default is returned without a look at the disk, so the result may name a file still to be
// created.
fs::path choose_sync_path(const fs::path& project_dir, const domain::SyncSpec& sync) {
  for (std::string_view name : sync.alternate_files) {
    const fs::path candidate = project_dir / name;
    // Taking the error code keeps the check from throwing; a candidate that cannot be examined is
    // passed over like a missing one.
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) return candidate;
  }
  return project_dir / sync.sync_file;
}

domain::Result<std::optional<std::string>> read_optional_file(const fs::path& path) {
  auto text = support::read_input_file(path.string(), support::InputKind::regular_file);
  if (!text) {
    // Only a missing file becomes none. Were other failures treated so, merge_settings_file would
    // take an unreadable file for a new one and write the desired settings over it.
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

domain::Result<support::JsonWithNumberTexts> parse_settings_document(const fs::path& path,
                                                                     std::string_view text) {
  // The number texts travel with the parsed value so that write_pretty_json_file can hand them to
  // the serialiser.
  auto parsed = support::parse_json_keeping_number_texts(text);
  if (!parsed) {
    return std::unexpected(domain::CoreError::harness_config_unparsable(
        path_text(path),
        "not valid JSON (" + parsed.error().text() + "); fix or remove it and re-run"));
  }
  // Valid JSON such as [] or null still stops here, because settings are merged key by key into an
  // object.
  if (!parsed->value.is_object()) {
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
  // Stays empty for a new file, which has no earlier number texts to keep.
  support::JsonNumberTexts numbers;
  if (!text) {
    merged = desired;
    outcome.status = domain::SyncStatus::created;
  } else {
    TRY_ASSIGN(support::JsonWithNumberTexts existing, parse_settings_document(outcome.path, *text));
    merged = domain::merge_json(existing.value, desired);
    // Moves the number texts alone; existing.value is still needed for the comparison below.
    numbers = std::move(existing.numbers);
    // Compares values, not text, so a file that differs only in layout counts as unchanged and
    // keeps its formatting.
    outcome.status = domain::json_deep_equal(merged, existing.value) ? domain::SyncStatus::unchanged
                                                                     : domain::SyncStatus::updated;
  }
  // In check mode the status still says created or updated, telling the caller what a real run
  // would do.
  if (outcome.status != domain::SyncStatus::unchanged && !check) {
    TRY(write_pretty_json_file(outcome.path, merged, numbers));
  }
  return outcome;
}

domain::Result<void> write_pretty_json_file(const fs::path& path, const nlohmann::json& value,
                                            const support::JsonNumberTexts& numbers) {
  std::string text = support::to_json_text(value, numbers, support::JsonLayout::pretty);
  text += '\n';
  return write_file_atomically(path, text);
}

domain::Result<void> write_file_atomically(const fs::path& path, std::string_view bytes) {
  // A bare name such as "settings.json" has no parent, and asking to create an empty path would
  // fail.
  if (path.has_parent_path()) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error) return std::unexpected(write_error(path, error.value()));
  }
  // A link stays a link: the file it names is the one replaced, and the
  // temporary file sits beside that file so the rename stays within one
  // file system.
  auto target = support::link_destination(path.string());
  if (!target) return std::unexpected(write_error(path, target.error()));
  support::ReplaceOptions options;
  struct stat status {};
  // An existing file's permissions carry over to its replacement: a st_mode of 0100640 masked with
  // 07777 gives 0640, without the file type bits. When stat fails, as for a new file, the default
  // options apply.
  if (::stat(target->c_str(), &status) == 0) {
    options.mode = status.st_mode & 07777;
    options.exact_mode = true;
  }
  if (auto written = support::replace_file(*target, bytes, options); !written) {
    return std::unexpected(write_error(path, written.error()));
  }
  return {};
}

UserConfigEnv user_config_env() {
  UserConfigEnv env;
  if (const char* home = std::getenv("HOME")) env.home = home;
  if (const char* config = std::getenv("XDG_CONFIG_HOME")) env.xdg_config_home = config;
  return env;
}

}  // namespace tallyforge::io
