/*
 * Turns `--bin` values and configured `bin` entries into the two maps of a BinResolver, then
 * searches those maps and the environment for one executable per selector. A command parses its
 * overrides first, adds the result of configured_bin_map through set_configured_bins, and then
 * calls choose_harness_bin. A resolver whose configured map was left empty still works: the search
 * falls through to the registry default. first_nonempty_line stands apart and only reads process
 * output.
 */
#include "core/domain/harness/executables.hpp"

#include "core/domain/config/config_lookup.hpp"
#include "core/domain/harness/selection.hpp"
#include "core/support/text/trim.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::domain {
namespace {

constexpr std::string_view k_bin_var_prefix = "TALLYFORGE_BIN_";

// The transparent comparator lets find take the view without building a string. The value is
// copied, so the result does not depend on the map's lifetime.
std::optional<std::string> lookup_in(const std::map<std::string, std::string, std::less<>>& map,
                                     std::string_view key) {
  const auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

}  // namespace

Result<BinResolver> parse_bin_overrides(std::span<const std::string> values) {
  BinResolver resolver;
  for (const std::string& value : values) {
    const std::size_t equals = value.find('=');
    // Only the first "=" splits: "codex=/opt/a=b" gives the path "/opt/a=b", while "codex=" fails
    // because equals + 1 is the size.
    if (equals == std::string::npos || equals == 0 || equals + 1 == value.size()) {
      return std::unexpected(CoreError::invalid_bin_override(value));
    }
    // A misspelt id would otherwise be ignored in silence and the harness run
    // from its default executable.
    std::string id = value.substr(0, equals);
    // Without a colon find gives npos and substr keeps the whole ID. The variant part is not
    // checked here.
    if (find_harness(std::string_view(id).substr(0, id.find(':'))) == nullptr) {
      return std::unexpected(CoreError::unknown_harness(id, harness_ids()));
    }
    resolver.overrides.insert_or_assign(std::move(id), value.substr(equals + 1));
  }
  return resolver;
}

BinResolver set_configured_bins(BinResolver resolver,
                                std::map<std::string, std::string, std::less<>> configured) {
  resolver.configured = std::move(configured);
  return resolver;
}

std::map<std::string, std::string, std::less<>> configured_bin_map(const FileConfig& config) {
  std::map<std::string, std::string, std::less<>> configured;
  for (auto& [id, bin] : configured_bins(config)) configured.emplace(id, std::move(bin));
  for (const auto& [id, table] : config.harness) {
    for (const auto& entry : table.variant) {
      std::string selector = id + ":" + entry.first;
      if (const auto bin = lookup_bin(config, selector)) {
        // Replaces any entry the first loop already stored under this selector.
        configured.insert_or_assign(std::move(selector), std::string(*bin));
      }
    }
  }
  return configured;
}

std::string bin_override_var(std::string_view selector) {
  std::string name(k_bin_var_prefix);
  for (const char c : selector) {
    // "codex:my-fast" becomes TALLYFORGE_BIN_CODEX_MY_FAST.
    if (c == '-' || c == ':') {
      name += '_';
    } else if (c >= 'a' && c <= 'z') {
      name += static_cast<char>(c - 'a' + 'A');
    } else {
      name += c;
    }
  }
  return name;
}

std::string choose_harness_bin(const HarnessSpec& spec, std::string_view selector,
                               const BinResolver& resolver, const EnvironmentMap& environment) {
  const std::size_t colon = selector.find(':');
  const std::optional<std::string_view> base =
      colon == std::string_view::npos ? std::nullopt
                                      : std::optional<std::string_view>(selector.substr(0, colon));

  if (auto bin = lookup_in(resolver.overrides, selector)) return *bin;
  if (base) {
    // Both override lookups precede any variable, so `--bin codex=/x` beats
    // TALLYFORGE_BIN_CODEX_FAST for "codex:fast".
    if (auto bin = lookup_in(resolver.overrides, *base)) return *bin;
  }
  if (auto bin = read_env_text(environment, bin_override_var(selector))) return *bin;
  if (base) {
    if (auto bin = read_env_text(environment, bin_override_var(*base))) return *bin;
  }
  // No lookup of the base here: configured_bin_map has already resolved what a variant inherits.
  if (auto bin = lookup_in(resolver.configured, selector)) return *bin;
  return std::string(spec.default_bin);
}

std::optional<std::string> first_nonempty_line(std::string_view output) {
  // `rest` and `line` are views into this string, so it has to live until the return.
  const std::string text = support::decode_lossy(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = support::trim_white_space(line);
    if (!line.empty()) return std::string(line);
  }
  return std::nullopt;
}

}  // namespace tallyforge::domain
