/*
 * Gathers the inputs of an identity and leaves their merging to the domain functions. Both entry
 * points look up the declared variant first and pass parent_variable down as the reader of this
 * process's environment. An env file is read before anything is assembled, so its failure ends
 * resolve_identity at once.
 */
#include "core/io/harness/identity.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "core/domain/config/config_lookup.hpp"
#include "core/support/fs.hpp"
#include "core/support/try.hpp"

namespace tallyforge::io {
namespace {

// A variable set to nothing comes back as an empty string, which differs from none. The name is
// copied because getenv needs a terminating zero, which a string_view does not promise.
std::optional<std::string> parent_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

const domain::EnvTable* harness_env(const domain::FileConfig& config, std::string_view selector) {
  // "codex:work" gives "codex"; without a colon, find returns npos and substr keeps the whole
  // selector.
  const std::string_view id = selector.substr(0, selector.find(':'));
  const auto table = config.harness.find(std::string(id));
  return table == config.harness.end() ? nullptr : &table->second.env;
}

domain::Result<std::vector<domain::EnvVar>> read_env_file(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so the type and mode tested below are those of the target.
  if (::stat(path.c_str(), &info) != 0) {
    return std::unexpected(
        domain::CoreError::variant_env_file_read(path, domain::SystemError::from_errno(errno)));
  }
  // The file carries credentials: anyone else who can read it has them, and
  // anyone who can write it decides what the harness runs with.
  if (!S_ISREG(info.st_mode) || (info.st_mode & 077) != 0) {
    // 0600 & 077 is 0 and passes; 0640 leaves 040 and ends here, as a directory does whatever its
    // mode.
    return std::unexpected(domain::CoreError::variant_env_file_not_private(path));
  }
  auto content = support::read_input_file(path, support::InputKind::regular_file);
  if (!content) {
    return std::unexpected(domain::CoreError::variant_env_file_read(
        path, domain::SystemError::from_os_error(content.error())));
  }
  return domain::parse_env_file(*content, path);
}

}  // namespace

domain::Result<std::vector<domain::EnvVar>> resolve_identity(const domain::FileConfig& config,
                                                             std::string_view selector,
                                                             std::string_view working_dir) {
  const domain::VariantConfig* variant = domain::lookup_variant_config(config, selector);
  domain::VariantEnvSources sources;
  if (variant != nullptr) {
    if (variant->env_file) {
      TRY_ASSIGN(sources.env_file,
                 read_env_file(domain::env_file_location(*variant->env_file, working_dir)));
    }
    // The two tables are borrowed from config, while the parsed env file is held by sources
    // itself.
    sources.env = &variant->env;
    sources.env_from = &variant->env_from;
  }
  return domain::assemble_identity_env(&config.env, harness_env(config, selector),
                                       variant != nullptr ? &sources : nullptr, parent_variable);
}

std::optional<domain::MissingCredential> missing_credential(const domain::FileConfig& config,
                                                            std::string_view selector) {
  const domain::VariantConfig* variant = domain::lookup_variant_config(config, selector);
  if (variant == nullptr) return std::nullopt;
  return domain::first_missing_credential_path(&variant->env_from, parent_variable,
                                               [](const std::string& path) {
                                                 struct stat info {};
                                                 return ::stat(path.c_str(), &info) == 0;
                                               });
}

}  // namespace tallyforge::io
