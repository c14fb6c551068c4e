// The record is JSON with every byte string (paths, contents, link targets)
// in base64: hook files are UTF-8, but paths and link targets need not be,
// and the record must give back exactly what it was given.
#include "core/io/mock/mocked_run_record.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/io/hooks/hook_files.hpp"
#include "core/io/printer.hpp"
#include "core/io/state_dir.hpp"
#include "core/support/base64.hpp"
#include "core/support/json/json_read.hpp"
#include "core/support/json/json_write.hpp"
#include "core/support/sha1.hpp"

namespace tallyforge::io {

namespace {

namespace fs = std::filesystem;
using domain::HookFileState;
using domain::HookSnapshot;
using domain::RememberedHookFile;
using domain::RememberedKind;

constexpr std::string_view k_records_directory = "mock-runs";
constexpr off_t k_record_size_limit = off_t{64} << 20;
constexpr std::string_view k_unprotected = "; if the run is killed, its hooks stay in place";

std::string os_text(int code) { return domain::SystemError::from_errno(code).text(); }

std::optional<fs::path> records_directory() {
  const std::optional<fs::path> root = state_root();
  if (!root) return std::nullopt;
  return *root / k_records_directory;
}

// "<16 hex digits>-": the start of every record name of the project.
std::string project_prefix(const std::string& project_dir) {
  std::error_code error;
  fs::path canonical = fs::canonical(project_dir, error);
  if (error) canonical = fs::absolute(project_dir, error).lexically_normal();
  const support::Sha1Digest digest = support::sha1(canonical.string());
  return support::to_hex(digest).substr(0, 16) + "-";
}

// Creates the records directory (private, in the private state root) and
// checks that it is a directory of ours, not a link planted in its place.
std::optional<std::string> make_records_directory(const fs::path& directory) {
  if (const std::error_code error = create_state_directory(directory.parent_path())) {
    return domain::SystemError::from_errno(error.value()).text();
  }
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return os_text(errno);
  struct stat status {};
  if (::lstat(directory.c_str(), &status) != 0) return os_text(errno);
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
    return std::string("not a directory of this user");
  }
  if ((status.st_mode & 077) != 0 && ::chmod(directory.c_str(), 0700) != 0) return os_text(errno);
  return std::nullopt;
}

std::string_view kind_name(RememberedKind kind) {
  switch (kind) {
    case RememberedKind::regular:
      return "regular";
    case RememberedKind::symlink:
      return "symlink";
    case RememberedKind::missing:
      break;
  }
  return "missing";
}

std::optional<RememberedKind> kind_of(const nlohmann::json& name) {
  if (name == "missing") return RememberedKind::missing;
  if (name == "regular") return RememberedKind::regular;
  if (name == "symlink") return RememberedKind::symlink;
  return std::nullopt;
}

nlohmann::json encode_state(RememberedKind kind, const std::string& contents) {
  return {{"kind", std::string(kind_name(kind))}, {"contents", support::base64_encode(contents)}};
}

nlohmann::json encode(const HookSnapshot& plan) {
  nlohmann::json files = nlohmann::json::array();
  for (const RememberedHookFile& file : plan.files) {
    nlohmann::json entry = encode_state(file.kind, file.contents);
    entry["path"] = support::base64_encode(file.path);
    entry["directory"] = support::base64_encode(file.directory);
    entry["mode"] = file.mode;
    entry["installed"] = file.installed
                             ? encode_state(file.installed->kind, file.installed->contents)
                             : nlohmann::json();
    files.push_back(std::move(entry));
  }
  nlohmann::json directories = nlohmann::json::array();
  for (const std::string& directory : plan.created_directories) {
    directories.push_back(support::base64_encode(directory));
  }
  return {{"pid", ::getpid()}, {"files", std::move(files)}, {"created_directories", directories}};
}

// The bytes in `object[key]`, which holds base64 text.
std::optional<std::string> bytes_at(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return support::base64_decode(found->get_ref<const std::string&>());
}

std::optional<HookFileState> decode_state(const nlohmann::json& object) {
  if (!object.is_object() || !object.contains("kind")) return std::nullopt;
  const std::optional<RememberedKind> kind = kind_of(object["kind"]);
  std::optional<std::string> contents = bytes_at(object, "contents");
  if (!kind || !contents) return std::nullopt;
  return HookFileState{*kind, *std::move(contents)};
}

struct DecodedRecord {
  std::uint64_t pid = 0;
  HookSnapshot plan;
};

std::optional<DecodedRecord> decode(const nlohmann::json& record) {
  if (!record.is_object()) return std::nullopt;
  const auto pid = record.find("pid");
  const auto files = record.find("files");
  const auto directories = record.find("created_directories");
  if (pid == record.end() || !pid->is_number_unsigned() || files == record.end() ||
      !files->is_array() || directories == record.end() || !directories->is_array()) {
    return std::nullopt;
  }
  DecodedRecord decoded{.pid = pid->get<std::uint64_t>(), .plan = {}};
  for (const nlohmann::json& entry : *files) {
    std::optional<HookFileState> before = decode_state(entry);
    std::optional<std::string> path = before ? bytes_at(entry, "path") : std::nullopt;
    std::optional<std::string> directory = path ? bytes_at(entry, "directory") : std::nullopt;
    const auto mode = entry.find("mode");
    const auto installed = entry.find("installed");
    if (!directory || mode == entry.end() || !mode->is_number_unsigned() ||
        mode->get<std::uint64_t>() > 07777 || installed == entry.end()) {
      return std::nullopt;
    }
    RememberedHookFile file{.path = *std::move(path),
                            .kind = before->kind,
                            .contents = std::move(before->contents),
                            .mode = mode->get<std::uint32_t>(),
                            .directory = *std::move(directory)};
    if (!installed->is_null()) {
      file.installed = decode_state(*installed);
      if (!file.installed) return std::nullopt;
    }
    decoded.plan.files.push_back(std::move(file));
  }
  for (const nlohmann::json& entry : *directories) {
    std::optional<std::string> directory =
        entry.is_string() ? support::base64_decode(entry.get_ref<const std::string&>())
                          : std::nullopt;
    if (!directory) return std::nullopt;
    decoded.plan.created_directories.push_back(*std::move(directory));
  }
  return decoded;
}

// A record whose owner is gone, locked by this process: the descriptor,
// still pointing at the file that sits under the record's name.
std::optional<support::Fd> claim(const std::string& path) {
  auto fd = support::open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return std::nullopt;
  // Held: its run is alive.
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  // The owner may have removed or replaced the record between our open and
  // our lock; what we hold must still be what the name shows.
  struct stat held {};
  struct stat named {};
  if (::fstat(fd->get(), &held) != 0 || held.st_nlink == 0 || ::lstat(path.c_str(), &named) != 0 ||
      named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    return std::nullopt;
  }
  return std::move(*fd);
}

// The names of the project's records, in no particular order.
std::vector<std::string> record_paths(const std::string& project_dir) {
  std::vector<std::string> paths;
  const std::optional<fs::path> directory = records_directory();
  if (!directory) return paths;
  const std::string prefix = project_prefix(project_dir);
  std::error_code error;
  for (fs::directory_iterator it(*directory, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".json")) paths.push_back(it->path().string());
  }
  return paths;
}

// Why the held record cannot be read, or its text.
std::expected<std::string, std::string> read_record(const support::Fd& fd) {
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(os_text(errno));
  if (!S_ISREG(status.st_mode)) return std::unexpected("not a regular file");
  if (status.st_size > k_record_size_limit) return std::unexpected("larger than 64 MiB");
  auto text = support::read_all(fd.get());
  if (!text) return std::unexpected(domain::SystemError::from_os_error(text.error()).text());
  return *std::move(text);
}

void repair(const std::string& path, const support::Fd& fd) {
  auto text = read_record(fd);
  std::optional<DecodedRecord> record;
  if (text) {
    auto parsed = support::parse_json(*text);
    if (parsed) record = decode(*parsed);
  }
  if (!record) {
    write_warning("could not read the recovery record `" + path + "` of an earlier mocked run: " +
                  (text ? std::string("not a mocked-run record") : text.error()) +
                  "; it was left in place");
    return;
  }
  const domain::HookRestoreResult result = restore_hook_files(record->plan);
  for (const std::string& restored : result.restored) {
    write_warning(domain::recovered_hook_file_warning(restored, record->pid));
  }
  for (const std::string& edited : result.edited) {
    write_warning(domain::unrecovered_hook_file_warning(edited, record->pid));
  }
  for (const domain::HookRestoreFailure& failure : result.failures) {
    write_warning(domain::restore_failure_warning(failure));
  }
  ::unlink(path.c_str());
}

}  // namespace

std::optional<MockedRunRecord> MockedRunRecord::for_project(const std::string& project_dir) {
  const std::optional<fs::path> directory = records_directory();
  if (!directory) {
    write_warning(
        "could not keep a recovery record of the mocked run: no state directory (set HOME or "
        "XDG_STATE_HOME)" +
        std::string(k_unprotected));
    return std::nullopt;
  }
  if (std::optional<std::string> error = make_records_directory(*directory)) {
    write_warning("could not keep a recovery record of the mocked run in `" + directory->string() +
                  "`: " + *error + std::string(k_unprotected));
    return std::nullopt;
  }
  const std::string name = project_prefix(project_dir) + std::to_string(::getpid()) + ".json";
  return MockedRunRecord(directory->string(), (*directory / name).string());
}

bool MockedRunRecord::save(const HookSnapshot& plan) {
  std::string temp = m_path + ".XXXXXX";
  temp.insert(m_directory.size() + 1, ".");
  const auto failed = [&](int code) {
    write_warning("could not keep the recovery record `" + m_path +
                  "` of the mocked run: " + os_text(code) + std::string(k_unprotected));
    ::unlink(temp.c_str());
    return false;
  };
  // mkostemp creates the file exclusively with mode 0600.
  support::Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return failed(errno);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return failed(errno);
  if (auto written = support::write_all(fd.get(), support::to_json_text(encode(plan))); !written) {
    return failed(written.error().code != 0 ? written.error().code : EIO);
  }
  if (::fsync(fd.get()) != 0) return failed(errno);
  // The lock moves with the file under the record's name; the descriptor of
  // the record it replaces closes only afterwards, so the name is never
  // unlocked while the run lives.
  if (::rename(temp.c_str(), m_path.c_str()) != 0) return failed(errno);
  m_held = std::move(fd);
  return true;
}

void MockedRunRecord::remove() noexcept {
  if (!m_held.valid()) return;
  ::unlink(m_path.c_str());
  m_held = support::Fd();
}

bool has_abandoned_mocked_runs(const std::string& project_dir) {
  for (const std::string& path : record_paths(project_dir)) {
    if (claim(path)) return true;
  }
  return false;
}

void recover_abandoned_mocked_runs(const std::string& project_dir) {
  for (const std::string& path : record_paths(project_dir)) {
    if (const std::optional<support::Fd> fd = claim(path)) repair(path, *fd);
  }
}

}  // namespace tallyforge::io
