/*
 * Builds the environment variables for a harness launch from layered sources and checks the
 * credentials they refer to. A relative env file path is first resolved against a working
 * directory, and the file's text is parsed into pairs. Those pairs then reach the assembly step
 * through the variant's sources, between the shared tables and the variant's own. No state is
 * kept: parent variables and path checks come in as callables.
 */
#include "core/domain/harness/identity.hpp"

#include "core/domain/config/config_checks.hpp"
#include "core/support/text/trim.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::domain {
namespace {

void append_table(std::vector<EnvVar>& out, const EnvTable* table) {
  if (!table) return;
  for (const auto& [name, value] : *table) out.push_back({name, value});
}

}  // namespace

// An absolute path ignores the working directory; otherwise "/work" and "a.env" give
// "/work/a.env", with no slash doubled.
std::string env_file_location(std::string_view env_file, std::string_view working_directory) {
  if (env_file.starts_with('/')) return std::string(env_file);
  std::string out(working_directory);
  if (!out.ends_with('/')) out += '/';
  out += env_file;
  return out;
}

Result<std::vector<EnvVar>> parse_env_file(std::string_view content, std::string_view path) {
  if (!support::is_valid_utf8(content)) {
    return std::unexpected(CoreError::variant_env_file_read(
        path, SystemError::from_message("stream did not contain valid UTF-8")));
  }
  std::vector<EnvVar> pairs;
  std::uint64_t number = 0;
  std::string_view rest = content;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    std::string_view raw = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    // Blank and comment lines count too, so the number in an error matches the line in the file.
    ++number;
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    const std::string_view line = support::trim_white_space(raw);
    if (line.empty() || line.starts_with('#')) continue;
    // The name is taken as written: "export NAME=..." keeps its blank and
    // fails the name rule rather than being read as a shell line.
    const std::size_t equals = line.find('=');
    // Only the first '=' splits, so "URL=a=b" yields the value "a=b". A NUL is refused because
    // environment entries are C strings and would end there.
    if (equals == std::string_view::npos || !check_env_name(line.substr(0, equals)) ||
        line.substr(equals + 1).find('\0') != std::string_view::npos) {
      return std::unexpected(CoreError::variant_env_file_line(path, number));
    }
    pairs.push_back({std::string(line.substr(0, equals)), std::string(line.substr(equals + 1))});
  }
  return pairs;
}

// Later sources are appended after earlier ones and duplicate names are kept, so the order here
// carries the precedence.
Result<std::vector<EnvVar>> assemble_identity_env(const EnvTable* top_level,
                                                  const EnvTable* harness,
                                                  const VariantEnvSources* variant,
                                                  const ParentEnvLookup& parent) {
  std::vector<EnvVar> env;
  append_table(env, top_level);
  append_table(env, harness);
  if (!variant) return env;
  env.insert(env.end(), variant->env_file.begin(), variant->env_file.end());
  append_table(env, variant->env);
  if (variant->env_from) {
    for (const auto& [name, parent_name] : *variant->env_from) {
      std::optional<std::string> value = parent(parent_name);
      // Unset and non-UTF-8 values share one error, and the pairs gathered so far are dropped.
      if (!value || !support::is_valid_utf8(*value)) {
        return std::unexpected(CoreError::variant_env_from_unset(parent_name));
      }
      env.push_back({name, std::move(*value)});
    }
  }
  return env;
}

// Values that are unset, not UTF-8 or not absolute paths are skipped, so a plain token is never
// reported.
std::optional<MissingCredential> first_missing_credential_path(const EnvTable* env_from,
                                                               const ParentEnvLookup& parent,
                                                               const PathStatusReadable& readable) {
  if (!env_from) return std::nullopt;
  for (const auto& [name, parent_name] : *env_from) {
    const std::optional<std::string> value = parent(parent_name);
    if (!value || !value->starts_with('/') || !support::is_valid_utf8(*value)) continue;
    if (!readable(*value)) return MissingCredential{name, parent_name, *value};
  }
  return std::nullopt;
}

}  // namespace tallyforge::domain
