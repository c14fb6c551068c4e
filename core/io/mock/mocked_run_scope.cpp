// A plan names the project by the spelling its run was given (a path with
// links or ".." in it is as good as the canonical one), so a hook file is
// recognised by its ending, the hook file's path relative to the project,
// and what comes before that ending must be the very directory the
// recovering run works in (same device and inode). Anything else in the
// plan must hang off those hook files: a file behind one of them that is a
// link now, or a directory between the project and one of them.
#include "core/io/mock/mocked_run_scope.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/domain/harness/harness_registry.hpp"
#include "core/io/hooks/hook_install.hpp"
#include "core/support/fs.hpp"

namespace tallyforge::io {

namespace {

namespace fs = std::filesystem;
using domain::RememberedHookFile;

constexpr std::string_view k_settings_prefix = "tallyforge-mock-";
constexpr std::string_view k_settings_suffix = ".json";
constexpr std::size_t k_tag_length = 8;
// Set-user-id, set-group-id and sticky: a restore never makes a file with
// them, whatever a plan says.
constexpr std::uint32_t k_special_mode_bits = 07000;

// The recovering run's project directory, as the file system knows it.
struct Project {
  std::optional<struct stat> identity;
};

bool is_project(const std::string& directory, const Project& project) {
  struct stat info {};
  return project.identity && ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_dev == project.identity->st_dev && info.st_ino == project.identity->st_ino;
}

// The project as `path` spells it, when `path` is one of the mock hook's
// files in the project.
std::optional<std::string> project_spelling(const std::string& path, const Project& project) {
  for (const domain::HarnessSpec& spec : domain::harness_registry()) {
    if (spec.mock_hook.kind != domain::MockHookKind::project_hook_files) continue;
    for (const std::string& file : project_hook_files(spec, k_mock_hook_name)) {
      if (path.size() <= file.size() || !path.ends_with(file) ||
          path[path.size() - file.size() - 1] != '/') {
        continue;
      }
      std::string base = path.substr(0, path.size() - file.size() - 1);
      if (base.empty()) base = "/";
      if (is_project(base, project)) return base;
    }
  }
  return std::nullopt;
}

bool is_tag(std::string_view text) {
  return text.size() == k_tag_length &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// "tallyforge-mock-<harness>-<pid>-<tag>.json"
std::string settings_name(std::string_view harness, std::uint64_t pid, std::string_view tag) {
  std::string name(k_settings_prefix);
  name.append(harness).append("-").append(std::to_string(pid)).append("-").append(tag);
  return name.append(k_settings_suffix);
}

// Whether `file`, which did not exist before run `pid`, has the name of one
// of that run's settings files, in whatever directory.
bool has_settings_name(const RememberedHookFile& file, std::uint64_t pid) {
  const std::string& path = file.path;
  const std::size_t tail = k_tag_length + k_settings_suffix.size();
  if (file.kind != domain::RememberedKind::missing || !path.starts_with('/') ||
      path.size() <= tail || !path.ends_with(k_settings_suffix)) {
    return false;
  }
  const std::string tag = path.substr(path.size() - tail, k_tag_length);
  if (!is_tag(tag)) return false;
  const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  return std::any_of(domain::harness_registry().begin(), domain::harness_registry().end(),
                     [&](const domain::HarnessSpec& spec) {
                       return spec.mock_hook.kind == domain::MockHookKind::settings_flag &&
                              name == settings_name(spec.id, pid, tag);
                     });
}

// A settings file of run `pid` in this process's temporary directory.
bool is_settings_file(const RememberedHookFile& file, std::uint64_t pid) {
  return has_settings_name(file, pid) &&
         file.path.substr(0, file.path.rfind('/')) == mock_temp_directory();
}

// Whether the link at `link` leads to `path` now, by either road the run
// follows a link to the file it remembers.
bool leads_to(const std::string& link, const std::string& path) {
  const auto destination = support::link_destination(link);
  if (destination && *destination == path) return true;
  std::error_code error;
  const fs::path canonical = fs::canonical(link, error);
  return !error && canonical.string() == path;
}

std::string mode_text(std::uint32_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

std::string mock_temp_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && tmpdir[0] == '/') return tmpdir;
  return "/tmp";
}

std::string mock_settings_path(std::string_view harness, std::uint64_t pid, std::string_view tag) {
  return mock_temp_directory() + "/" + settings_name(harness, pid, tag);
}

std::vector<std::string> take_settings_files_elsewhere(domain::HookSnapshot& plan,
                                                       std::uint64_t pid) {
  std::vector<std::string> elsewhere;
  std::erase_if(plan.files, [&](const RememberedHookFile& file) {
    if (!has_settings_name(file, pid) || is_settings_file(file, pid)) return false;
    elsewhere.push_back(file.path);
    return true;
  });
  return elsewhere;
}

std::optional<std::string> beyond_mocked_run(const domain::HookSnapshot& plan, std::uint64_t pid,
                                             const std::string& project_dir) {
  Project project{.identity = std::nullopt};
  if (struct stat info{}; ::stat(project_dir.c_str(), &info) == 0) project.identity = info;
  const auto never_writes = [&](const std::string& path) {
    return "it names `" + path + "`, which a mocked run in `" + project_dir + "` never writes";
  };
  // Each hook file with the project as the plan spells it there.
  std::vector<std::pair<const RememberedHookFile*, std::string>> hook_files;
  std::vector<const RememberedHookFile*> others;
  for (const RememberedHookFile& file : plan.files) {
    if ((file.mode & k_special_mode_bits) != 0) {
      return "it gives `" + file.path + "` the mode " + mode_text(file.mode) +
             " (set-user-id, set-group-id or sticky), which a mocked run never restores";
    }
    if (!file.path.starts_with('/')) return never_writes(file.path);
    if (std::optional<std::string> base = project_spelling(file.path, project)) {
      hook_files.emplace_back(&file, *std::move(base));
    } else if (!is_settings_file(file, pid)) {
      others.push_back(&file);
    }
  }
  for (const RememberedHookFile* file : others) {
    const bool behind_a_link =
        std::any_of(hook_files.begin(), hook_files.end(), [&](const auto& hook) {
          return hook.first->kind == domain::RememberedKind::symlink &&
                 leads_to(hook.first->path, file->path);
        });
    if (!behind_a_link) return never_writes(file->path);
  }
  for (const std::string& directory : plan.created_directories) {
    const bool between = std::any_of(hook_files.begin(), hook_files.end(), [&](const auto& hook) {
      const std::string base = hook.second.ends_with('/') ? hook.second : hook.second + "/";
      return directory.size() > base.size() && directory.starts_with(base) &&
             hook.first->path.starts_with(directory + "/");
    });
    if (!between) {
      return "it names the directory `" + directory + "`, which a mocked run in `" + project_dir +
             "` never creates";
    }
  }
  return std::nullopt;
}

}  // namespace tallyforge::io
