/*
 * Turns command-line options into the store directory and the project slug. The current directory
 * serves both as a fallback: configuration discovery starts there, and it names the project when
 * none is given.
 */
#include "app/commands/history_store_dir.hpp"

#include "core/domain/history/history_names.hpp"
#include "core/io/config/config_discovery.hpp"
#include "core/io/history/history_store.hpp"
#include "core/support/try.hpp"

namespace tallyforge::app {

namespace {

namespace fs = std::filesystem;

// The error_code overload does not throw when the current directory cannot be read, for example
// after its removal; "." then stands in.
fs::path current_dir_or_dot() {
  std::error_code error;
  fs::path current = fs::current_path(error);
  return error ? fs::path(".") : current;
}

}  // namespace

domain::Result<fs::path> resolve_history_dir(const std::optional<fs::path>& history_dir,
                                             std::span<const fs::path> config_files,
                                             bool no_config) {
  std::optional<std::string> chosen;
  if (history_dir) {
    // The option alone decides: a broken configuration does not stand in
    // the way of reading a store named outright.
    chosen = io::path_text(*history_dir);
  } else {
    io::ConfigSources sources{std::vector<fs::path>(config_files.begin(), config_files.end()),
                              no_config, current_dir_or_dot()};
    TRY_ASSIGN(const domain::LoadedConfig loaded,
               io::load_config(sources, io::process_environment()));
    chosen = loaded.config.history_dir;
  }
  // `chosen` is still empty when neither the option nor the configuration named a directory; the
  // default must then come from this call, and no result becomes the error below.
  std::optional<fs::path> store = io::default_history_dir(chosen);
  if (!store) return std::unexpected(domain::CoreError::no_history_dir());
  return std::move(*store);
}

std::optional<std::string> resolve_project_filter(bool all_projects,
                                                  const std::optional<fs::path>& project) {
  if (all_projects) return std::nullopt;
  const fs::path dir = project ? *project : current_dir_or_dot();
  // The path is made canonical before the slug is taken, so a symlink and its target select the
  // same project.
  return domain::project_slug(io::path_text(io::canonical_or_raw(dir)));
}

}  // namespace tallyforge::app
