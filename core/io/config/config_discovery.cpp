// Configuration discovery.
//
// Paths are kept as the user gave them or as they were joined, never
// canonicalised, because a layer's name is what the configuration view and
// the messages show; canonical forms are used only to notice a cycle in an
// `extends` chain. The project-file search walks parents textually (drop the
// last component) from an absolute start, so a symbolic link in the start
// path is walked as written, the way a shell's `cd ..` does.
//
// Files are opened once and everything about them is learnt from that one
// descriptor: the ownership check for project files and `extends` targets
// uses fstat on the open file, so the file that was checked is the file that
// is read.
//
// Who else may write a file is judged by other_writers (core/io/write_access),
// the same judgement the program's state directories get: a group write bit
// is accepted only when the file's group is its owner's private group (the
// user-private-group scheme, where umask 002 makes every new file
// group-writable), and an access list that lets anyone else write counts.

#include "core/io/config/config_discovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <variant>

#include "core/domain/config/config_checks.hpp"
#include "core/domain/config/config_decode.hpp"
#include "core/io/write_access.hpp"
#include "core/support/fs.hpp"
#include "core/support/text/quoted_value.hpp"
#include "core/support/text/utf8.hpp"
#include "core/support/try.hpp"

namespace tallyforge::io {

namespace {

namespace fs = std::filesystem;
using domain::ConfigLayer;
using domain::CoreError;
using domain::FileConfig;
using domain::Result;
using domain::SystemError;

constexpr std::string_view k_project_file_names[] = {"tallyforge.toml", ".tallyforge.toml"};

// Whether the file must pass the ownership check before it is read.
enum class Trust : std::uint8_t { any_owner, checked_owner };

// A file that is not there. It is told apart before the system's message is
// made, since most of the files looked for at every start do not exist.
struct NotFound {};

// Why a file could not be read: the system's error, the ownership check's
// explanation, or that there is no such file.
using ReadProblem = std::variant<SystemError, std::string, NotFound>;

std::expected<std::string, ReadProblem> read_config_text(const fs::path& path, Trust trust) {
  auto fd = support::open_regular_file(path.string());
  if (!fd && fd.error().code == ENOENT) return std::unexpected(NotFound{});
  if (!fd) return std::unexpected(SystemError::from_os_error(fd.error()));
  if (trust == Trust::checked_owner) {
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0) return std::unexpected(SystemError::from_errno(errno));
    auto writers = other_writers(fd->get(), info);
    if (!writers) return std::unexpected(SystemError::from_os_error(writers.error()));
    if (auto problem = domain::config_file_trust_problem(info.st_uid, info.st_mode, ::geteuid(),
                                                         *writers, path_text(path))) {
      return std::unexpected(std::move(*problem));
    }
  }
  auto text = support::read_input(fd->get());
  if (!text) return std::unexpected(SystemError::from_os_error(text.error()));
  if (!support::is_valid_utf8(*text)) {
    return std::unexpected(SystemError::from_message("stream did not contain valid UTF-8"));
  }
  return std::move(*text);
}

bool names_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_not_found(const ReadProblem& problem) { return std::holds_alternative<NotFound>(problem); }

// The system's error of a problem that is not the ownership check's.
SystemError system_error(const ReadProblem& problem) {
  if (std::holds_alternative<NotFound>(problem)) return SystemError::from_errno(ENOENT);
  return std::get<SystemError>(problem);
}

// The error for a file that a layer names directly (not through `extends`).
CoreError read_error(const fs::path& path, ReadProblem problem) {
  if (auto* trust = std::get_if<std::string>(&problem)) {
    return CoreError::config_file_invalid(path_text(path), *trust);
  }
  return CoreError::config_file_read(path_text(path), system_error(problem));
}

Result<std::optional<FileConfig>> read_optional_config(const fs::path& path, Trust trust) {
  auto text = read_config_text(path, trust);
  if (!text) {
    if (is_not_found(text.error())) return std::nullopt;
    return std::unexpected(read_error(path, std::move(text).error()));
  }
  TRY_ASSIGN(FileConfig config, parse_config_file(path, *text));
  return config;
}

// An optional file with its `extends` chain; no layer when it does not exist.
Result<std::vector<ConfigLayer>> optional_file_layers(const fs::path& path, Trust trust) {
  TRY_ASSIGN(std::optional<FileConfig> config, read_optional_config(path, trust));
  if (!config) return std::vector<ConfigLayer>{};
  return load_extends_chain(path, std::move(*config));
}

void append(std::vector<ConfigLayer>& layers, std::vector<ConfigLayer> more) {
  for (ConfigLayer& layer : more) layers.push_back(std::move(layer));
}

// A raw, non-empty value of `name`, UTF-8 or not.
std::optional<std::string> raw_variable(const domain::EnvironmentMap& environment,
                                        std::string_view name) {
  const auto found = environment.find(name);
  if (found == environment.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

bool config_disabled(const domain::EnvironmentMap& environment) {
  const std::optional<std::string> value =
      domain::read_env_text(environment, "TALLYFORGE_NO_CONFIG");
  return value && *value != "0" && *value != "false";
}

Result<std::vector<ConfigLayer>> user_file_layers(const domain::EnvironmentMap& environment) {
  fs::path path;
  if (const auto named = domain::read_env_text(environment, "TALLYFORGE_CONFIG")) {
    path = *named;
    if (!names_regular_file(path.native())) {
      return std::unexpected(CoreError::config_file_invalid(
          path_text(path), "TALLYFORGE_CONFIG points at a file that does not exist"));
    }
  } else if (const auto xdg = raw_variable(environment, "XDG_CONFIG_HOME")) {
    path = fs::path(*xdg) / "tallyforge" / "config.toml";
  } else if (const auto home = raw_variable(environment, "HOME")) {
    path = fs::path(*home) / ".config" / "tallyforge" / "config.toml";
  } else {
    return std::vector<ConfigLayer>{};
  }
  return optional_file_layers(path, Trust::any_owner);
}

// `dir` absolute (when the working directory is known), with single slashes
// and without "." components, which name nothing and would only repeat a
// directory. Plain text rather than fs::path: every `run` walks these
// directories, and splitting paths into components was most of its cost.
std::string search_start(const fs::path& start_dir) {
  std::error_code error;
  const fs::path absolute = fs::absolute(start_dir.empty() ? fs::path(".") : start_dir, error);
  const std::string& given = error ? start_dir.native() : absolute.native();
  std::string cleaned = given.starts_with('/') ? "/" : "";
  std::string_view rest = given;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (!cleaned.empty() && cleaned.back() != '/') cleaned += '/';
    cleaned += part;
  }
  return cleaned;
}

// The first project file in `start_dir` or the directories above it, up to
// the root (or the top of a relative path, then the working directory).
std::optional<fs::path> find_project_file(const fs::path& start_dir) {
  std::string dir = search_start(start_dir);
  while (true) {
    for (const std::string_view name : k_project_file_names) {
      std::string candidate = dir;
      if (!candidate.empty() && candidate.back() != '/') candidate += '/';
      candidate += name;
      if (names_regular_file(candidate)) return fs::path(std::move(candidate));
    }
    if (dir.empty() || dir == "/") return std::nullopt;
    const std::size_t slash = dir.rfind('/');
    if (slash == std::string::npos) {
      dir.clear();
    } else {
      dir.resize(slash == 0 ? 1 : slash);
    }
  }
}

Result<std::vector<ConfigLayer>> project_file_layers(const fs::path& start_dir) {
  const std::optional<fs::path> path = find_project_file(start_dir);
  if (!path) return std::vector<ConfigLayer>{};
  return optional_file_layers(*path, Trust::checked_owner);
}

Result<std::vector<ConfigLayer>> named_file_layers(std::span<const fs::path> paths) {
  std::vector<ConfigLayer> layers;
  for (const fs::path& path : paths) {
    auto text = read_config_text(path, Trust::any_owner);
    if (!text) return std::unexpected(read_error(path, std::move(text).error()));
    TRY_ASSIGN(FileConfig config, parse_config_file(path, *text));
    TRY_ASSIGN(auto chain, load_extends_chain(path, std::move(config)));
    append(layers, std::move(chain));
  }
  return layers;
}

struct ChainLink {
  fs::path path;
  FileConfig config;
};

}  // namespace

domain::EnvironmentMap process_environment() {
  // Read straight from `environ` rather than through an Environment copy:
  // the map is built at every start of `run`. emplace keeps the first of two
  // equal names, as getenv does.
  domain::EnvironmentMap environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    environment.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return environment;
}

Result<std::vector<ConfigLayer>> discover_config_layers(const ConfigSources& sources,
                                                        const domain::EnvironmentMap& environment) {
  if (sources.no_config || config_disabled(environment)) return std::vector<ConfigLayer>{};

  std::vector<ConfigLayer> layers;
  if (!sources.config_paths.empty()) {
    TRY_ASSIGN(layers, named_file_layers(sources.config_paths));
  } else {
    TRY_ASSIGN(layers, user_file_layers(environment));
    TRY_ASSIGN(auto project, project_file_layers(sources.start_dir));
    append(layers, std::move(project));
  }

  auto overrides = domain::apply_env_overrides(environment);
  if (!overrides) return std::unexpected(CoreError::env_override_invalid(overrides.error()));
  if (*overrides) {
    layers.push_back({std::string(domain::k_environment_layer_name), std::move(**overrides)});
  }
  return layers;
}

Result<domain::LoadedConfig> load_config(const ConfigSources& sources,
                                         const domain::EnvironmentMap& environment) {
  TRY_ASSIGN(auto layers, discover_config_layers(sources, environment));
  return domain::fold_layers(std::move(layers));
}

Result<std::vector<ConfigLayer>> load_extends_chain(const fs::path& path, FileConfig config) {
  std::vector<fs::path> seen{canonical_or_raw(path)};
  std::vector<ChainLink> chain;
  chain.push_back({path, std::move(config)});

  while (chain.back().config.extends) {
    const ChainLink& last = chain.back();
    const std::string& extends = *last.config.extends;
    const std::string quoted_extends = support::cut_quoted_value(extends);
    const fs::path target = last.path.parent_path() / extends;
    std::vector<fs::path> visited;
    for (const ChainLink& link : chain) visited.push_back(link.path);

    const fs::path canonical = canonical_or_raw(target);
    for (const fs::path& earlier : seen) {
      if (earlier == canonical) {
        return std::unexpected(CoreError::config_file_invalid(
            path_text(last.path), "`extends = \"" + quoted_extends + "\"` closes a cycle: " +
                                      format_extends_chain(target, visited)));
      }
    }
    if (chain.size() >= k_max_extends_chain) {
      return std::unexpected(CoreError::config_file_invalid(
          path_text(chain.front().path), "`extends` chain is longer than " +
                                             std::to_string(k_max_extends_chain) +
                                             " files: " + format_extends_chain(target, visited)));
    }
    auto text = read_config_text(target, Trust::checked_owner);
    if (!text) {
      if (auto* trust = std::get_if<std::string>(&text.error())) {
        return std::unexpected(CoreError::config_file_invalid(path_text(target), *trust));
      }
      return std::unexpected(CoreError::config_file_invalid(
          path_text(last.path),
          "`extends = \"" + quoted_extends + "\"` names `" +
              support::cut_quoted_value(path_text(target)) +
              "`, which could not be read: " + system_error(text.error()).text()));
    }
    TRY_ASSIGN(FileConfig parent, parse_config_file(target, *text));
    seen.push_back(canonical);
    chain.push_back({target, std::move(parent)});
  }

  std::vector<ConfigLayer> layers;
  for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
    layers.push_back({path_text(link->path), std::move(link->config)});
  }
  return layers;
}

std::string format_extends_chain(const fs::path& target, std::span<const fs::path> chain) {
  std::string text;
  for (const fs::path& path : chain) text += path_text(path) + " -> ";
  return text + path_text(target);
}

fs::path canonical_or_raw(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  return error ? path : canonical;
}

Result<std::optional<FileConfig>> read_config_layer(const fs::path& path) {
  return read_optional_config(path, Trust::any_owner);
}

Result<FileConfig> parse_config_file(const fs::path& path, std::string_view text) {
  auto config = domain::parse_and_validate_config(text);
  if (!config)
    return std::unexpected(CoreError::config_file_invalid(path_text(path), config.error()));
  return std::move(*config);
}

std::string path_text(const fs::path& path) { return support::decode_lossy(path.string()); }

}  // namespace tallyforge::io
