// The record is JSON with every byte string (paths, contents, link targets)
// in base64: hook files are UTF-8, but paths and link targets need not be,
// and the record must give back exactly what it was given.
//
// Everything in mock-runs is reached through the directory's descriptor
// (PrivateDir): a record is looked at before it is opened, so a FIFO or a
// link is never opened, and what is locked, read and removed is the file
// that was looked at. A record is trusted no further than its checks: the
// plan in it is compared with what a mocked run in this project can have
// written before a single file is put back, since restoring means writing,
// removing and setting modes wherever the plan points; only the run's own
// settings files outside this process's TMPDIR are passed over instead of
// failing the record, as a run under another TMPDIR leaves them. A record that fails
// any check is removed once it has been reported: left in place, it would
// be reported again by every later run and repaired by none.
#include "core/io/mock/mocked_run_record.hpp"

#include <fcntl.h>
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
#include "core/io/mock/mocked_run_scope.hpp"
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
// Records hold whole hook files; the cap only keeps a planted file from
// being read without end.
constexpr std::size_t k_record_size_limit = std::size_t{64} << 20;
constexpr std::string_view k_record_size_text = "64 MiB";
constexpr std::string_view k_record_suffix = ".json";
constexpr std::string_view k_unprotected = "; if the run is killed, its hooks stay in place";

std::string os_text(int code) { return domain::SystemError::from_errno(code).text(); }

// "<16 hex digits>-": the start of every record name of the project.
std::string project_prefix(const std::string& project_dir) {
  std::error_code error;
  fs::path canonical = fs::canonical(project_dir, error);
  if (error) canonical = fs::absolute(project_dir, error).lexically_normal();
  const support::Sha1Digest digest = support::sha1(canonical.string());
  return support::to_hex(digest).substr(0, 16) + "-";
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
  // The run's settings files under another TMPDIR: passed over.
  std::vector<std::string> elsewhere;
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
  DecodedRecord decoded{.pid = pid->get<std::uint64_t>(), .plan = {}, .elsewhere = {}};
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
    // The directory synced after a restore is the file's own, whatever the
    // record says.
    std::string parent = fs::path(*path).parent_path().string();
    RememberedHookFile file{.path = *std::move(path),
                            .kind = before->kind,
                            .contents = std::move(before->contents),
                            .mode = mode->get<std::uint32_t>(),
                            .directory = std::move(parent)};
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

// Whether the name `name` in `directory` still shows the file open on `fd`:
// a record is replaced by renaming, so the name may have moved on.
bool still_named(const PrivateDir& directory, const std::string& name, const support::Fd& fd) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd.get(), &held) == 0 && held.st_nlink != 0 &&
         ::fstatat(directory.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// Why what stands at `name` is no record that can be read.
std::string damage_of(const PrivateDir& directory, const std::string& name) {
  struct stat info {};
  if (::fstatat(directory.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return os_text(errno);
  }
  const uid_t user = ::geteuid();
  if (S_ISLNK(info.st_mode)) return "it is a symbolic link";
  if (!S_ISREG(info.st_mode)) return "it is not a regular file";
  if (info.st_uid != user) {
    return "it belongs to uid " + std::to_string(info.st_uid) + ", not to this user (uid " +
           std::to_string(user) + ")";
  }
  if (info.st_nlink != 1) return "it has " + std::to_string(info.st_nlink) + " links";
  if (static_cast<std::uintmax_t>(info.st_size) > k_record_size_limit) {
    return "it is larger than " + std::string(k_record_size_text);
  }
  return "it could not be read";
}

void report_damaged(const PrivateDir& directory, const std::string& name, const std::string& why) {
  write_warning("could not use the recovery record `" + (directory.path() / name).string() +
                "` of an earlier mocked run: " + why + "; it was removed");
  directory.remove(name);
}

enum class ClaimState { gone, live, damaged, claimed };

struct Claim {
  ClaimState state = ClaimState::gone;
  support::Fd fd;  // when claimed: the record, locked by this process
};

// Takes the record `name` if its owner is gone. One that cannot be a
// record at all (a link, a FIFO, another user's file...) is damaged; it is
// never opened, so never locked: no live run's record looks like that.
Claim claim(const PrivateDir& directory, const std::string& name) {
  RecordOpen opened = directory.open_record(name, O_RDONLY);
  if (opened.state == RecordState::absent) return {};
  if (opened.state == RecordState::damaged) return {ClaimState::damaged, {}};
  // Held: its run is alive.
  if (::flock(opened.fd.get(), LOCK_EX | LOCK_NB) != 0) return {ClaimState::live, {}};
  // The owner may have removed or replaced the record between our open and
  // our lock; what we hold must still be what the name shows.
  if (!still_named(directory, name, opened.fd)) return {};
  return {ClaimState::claimed, std::move(opened.fd)};
}

// The record held on `fd` as a restore plan, or why it is none.
std::expected<DecodedRecord, std::string> read_plan(const PrivateDir& directory,
                                                    const std::string& name, const support::Fd& fd,
                                                    const std::string& project_dir) {
  const RecordRead read = PrivateDir::read_opened_record(fd, k_record_size_limit);
  if (read.state != RecordState::present) return std::unexpected(damage_of(directory, name));
  auto parsed = support::parse_json(read.text);
  std::optional<DecodedRecord> record = parsed ? decode(*parsed) : std::nullopt;
  if (!record) return std::unexpected("it is not a mocked-run record");
  // A run under another TMPDIR wrote its settings files there: which
  // TMPDIR is unknown, so they are left, and the project still put back.
  record->elsewhere = take_settings_files_elsewhere(record->plan, record->pid);
  if (std::optional<std::string> beyond =
          beyond_mocked_run(record->plan, record->pid, project_dir)) {
    return std::unexpected(*std::move(beyond));
  }
  return *std::move(record);
}

void repair(const PrivateDir& directory, const std::string& name, const support::Fd& fd,
            const std::string& project_dir) {
  auto record = read_plan(directory, name, fd, project_dir);
  if (!record) {
    if (still_named(directory, name, fd)) report_damaged(directory, name, record.error());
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
  for (const std::string& elsewhere : record->elsewhere) {
    write_warning(
        domain::foreign_settings_file_warning(elsewhere, record->pid, mock_temp_directory()));
  }
  if (still_named(directory, name, fd)) directory.remove(name);
}

}  // namespace

MockedRunRecord::MockedRunRecord(PrivateDir directory, std::string project_dir, std::string prefix,
                                 std::string name)
    : m_directory(std::move(directory)),
      m_project_dir(std::move(project_dir)),
      m_prefix(std::move(prefix)),
      m_name(std::move(name)),
      m_path((m_directory.path() / m_name).string()) {}

domain::Result<std::optional<MockedRunRecord>> MockedRunRecord::for_project(
    const std::string& project_dir) {
  const std::optional<fs::path> root = state_root();
  if (!root) {
    write_warning(
        "could not keep a recovery record of the mocked run: no state directory (set HOME or "
        "XDG_STATE_HOME)" +
        std::string(k_unprotected));
    return std::nullopt;
  }
  const fs::path path = *root / k_records_directory;
  auto directory = open_state_directory(path);
  if (!directory) {
    // A refusal: someone else could have put records there for us to act on.
    if (directory.error().code == 0) {
      return std::unexpected(domain::CoreError::mock_hook_wiring(directory.error().what));
    }
    write_warning("could not keep a recovery record of the mocked run in `" + path.string() +
                  "`: " + domain::SystemError::from_os_error(directory.error()).text() +
                  std::string(k_unprotected));
    return std::nullopt;
  }
  std::string prefix = project_prefix(project_dir);
  std::string name = prefix + std::to_string(::getpid()) + std::string(k_record_suffix);
  return std::optional<MockedRunRecord>(
      MockedRunRecord(*std::move(directory), project_dir, std::move(prefix), std::move(name)));
}

bool MockedRunRecord::save(const HookSnapshot& plan) {
  const std::string text = support::to_json_text(encode(plan));
  const auto failed = [&](const std::string& why) {
    write_warning("could not keep the recovery record `" + m_path + "` of the mocked run: " + why +
                  std::string(k_unprotected));
    return false;
  };
  // The next run would not read it.
  if (text.size() > k_record_size_limit) {
    return failed("it would be larger than " + std::string(k_record_size_text));
  }
  // The lock moves with the file under the record's name; the descriptor of
  // the record it replaces closes only afterwards, so the name is never
  // unlocked while the run lives.
  auto saved = m_directory.replace_locked_record(m_name, "." + m_name + ".tmp", text);
  if (!saved) return failed(domain::SystemError::from_os_error(saved.error()).text());
  m_held = *std::move(saved);
  return true;
}

void MockedRunRecord::remove() noexcept {
  if (!m_held.valid()) return;
  m_directory.remove(m_name);
  m_held = support::Fd();
}

bool MockedRunRecord::has_abandoned_runs() const {
  for (const std::string& name : m_directory.names()) {
    if (!name.starts_with(m_prefix) || !name.ends_with(k_record_suffix)) continue;
    const ClaimState state = claim(m_directory, name).state;
    if (state == ClaimState::damaged || state == ClaimState::claimed) return true;
  }
  return false;
}

void MockedRunRecord::recover_abandoned_runs() const {
  for (const std::string& name : m_directory.names()) {
    if (!name.starts_with(m_prefix) || !name.ends_with(k_record_suffix)) continue;
    Claim claimed = claim(m_directory, name);
    if (claimed.state == ClaimState::damaged) {
      report_damaged(m_directory, name, damage_of(m_directory, name));
    } else if (claimed.state == ClaimState::claimed) {
      repair(m_directory, name, claimed.fd, m_project_dir);
    }
  }
}

}  // namespace tallyforge::io
