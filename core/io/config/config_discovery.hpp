// Finding and reading the configuration layers of one command.
//
// Layers, lowest precedence first: the user file (TALLYFORGE_CONFIG, which
// must name a regular file, else $XDG_CONFIG_HOME/tallyforge/config.toml,
// else $HOME/.config/tallyforge/config.toml, used when present), the nearest
// project file (`tallyforge.toml`, else `.tallyforge.toml`, searched from the
// start directory upward), then the environment layer. Each file comes with
// its `extends` chain beneath it (at most 32 files, cycles refused). `--config`
// paths replace the user and project files; `--no-config`, or
// TALLYFORGE_NO_CONFIG set to anything but "", "0" or "false", drops every
// file and the environment layer.
//
// A project file and every `extends` target decide which programs tallyforge
// runs, so they are read only when they belong to the user or root and no
// one but their owner may write them (a group write bit is the owner's alone
// when the group is the owner's private group, which has no other member).
// Every configuration file and `extends` target must be a regular file
// (links followed); a directory, a FIFO or a device is refused before anything
// is read from it, and so is a file larger than the input size limit
// (support::k_input_file_limit). A relative start directory is made absolute
// first, so the search goes on above the working directory.
//
// Leaves out: decoding and checks (core/domain/config_decode.hpp), the merge
// (core/domain/config_merge.hpp) and the command line, which callers apply
// above the result.
//
// Failure: ConfigFileRead, ConfigFileInvalid or EnvOverrideInvalid; the first
// one ends loading and nothing partial is returned. Environments are passed
// in as maps (process_environment() reads the real one), so tests never see
// the user's. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/config/config.hpp"
#include "core/domain/config/config_env.hpp"
#include "core/domain/config/config_merge.hpp"
#include "core/domain/errors.hpp"

namespace tallyforge::io {

inline constexpr std::size_t k_max_extends_chain = 32;

// What a command passes to discovery.
struct ConfigSources {
  // `--config` paths in the order given.
  std::vector<std::filesystem::path> config_paths{};
  bool no_config = false;
  // Where the project-file search starts: `--cwd`, else the working
  // directory, else ".".
  std::filesystem::path start_dir{"."};
};

// The process environment, name to raw value.
domain::EnvironmentMap process_environment();

domain::Result<std::vector<domain::ConfigLayer>> discover_config_layers(
    const ConfigSources& sources, const domain::EnvironmentMap& environment);

// The layers folded in order, with the layer names as `config_files`.
domain::Result<domain::LoadedConfig> load_config(const ConfigSources& sources,
                                                 const domain::EnvironmentMap& environment);

// The chain of `path` (already read as `config`): the deepest extended file
// first, `path` last.
domain::Result<std::vector<domain::ConfigLayer>> load_extends_chain(
    const std::filesystem::path& path, domain::FileConfig config);

// The files of a chain in visiting order, then `target`, joined by " -> ".
std::string format_extends_chain(const std::filesystem::path& target,
                                 std::span<const std::filesystem::path> chain);

// `path` with symbolic links, "." and ".." resolved; `path` unchanged when it
// cannot be resolved (it does not exist, say).
std::filesystem::path canonical_or_raw(const std::filesystem::path& path);

// An optional file: none when it does not exist, else its configuration.
domain::Result<std::optional<domain::FileConfig>> read_config_layer(
    const std::filesystem::path& path);

// One file's text decoded and validated; any message becomes
// "invalid config file `{path}`: {message}".
domain::Result<domain::FileConfig> parse_config_file(const std::filesystem::path& path,
                                                     std::string_view text);

// A path as a layer names it: its bytes, with any that are not UTF-8 shown
// as U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace tallyforge::io
