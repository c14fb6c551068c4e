/*
 * Builds a configuration layer from environment variables. apply_env_overrides walks the key
 * table, and for each key that names a variable the type of the member picks a read_field
 * overload. These overloads all fetch the raw text through read_env_text, so absent, empty and
 * badly encoded values are treated alike everywhere, and they differ only in how they parse it.
 * Each reader reports one of three outcomes: an error, nothing set, or a value. The finished layer
 * is validated only when something was set.
 */
#include "core/domain/config/config_env.hpp"

#include <limits>
#include <utility>

#include "core/domain/config/config_checks.hpp"
#include "core/support/text/trim.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::domain {

namespace {

// The outer level tells failure from success, the inner one whether the variable was set; an inner
// none is not an error.
template <class T>
using EnvRead = std::expected<std::optional<T>, std::string>;

// Changes only the bytes A to Z, independent of the locale, so the bytes of multi-byte UTF-8
// characters stay as they are.
std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// An optional "+" and one or more ASCII digits, at most `max`.
std::optional<std::uint64_t> parse_count_text(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Tested after the sign is removed, so a lone "+" is refused as well as an empty text.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, since the unsigned arithmetic would wrap unnoticed.
    // With max 4294967295 and value 429496729, the digit 5 gives (max - 5) / 10 = 429496729 and is
    // accepted, while the digit 6 gives 429496728 and is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The limit of T is given to the parser, so the cast at the end loses nothing. A number that is
// too large gets the same message as text that is no number.
template <class T>
EnvRead<T> parse_count(const EnvironmentMap& environment, std::string_view name) {
  const std::optional<std::string> text = read_env_text(environment, name);
  if (!text) return std::nullopt;
  const auto value = parse_count_text(*text, std::numeric_limits<T>::max());
  if (!value) {
    return std::unexpected("`" + std::string(name) + "` must be a non-negative integer, got `" +
                           *text + "`");
  }
  return static_cast<T>(*value);
}

// Reads the variable of one key into `field`, by the kind of the field.
template <class T, class Parse>
std::expected<void, std::string> read_with(const EnvironmentMap& environment, std::string_view name,
                                           std::optional<T>& field, Parse parse) {
  const std::optional<std::string> text = read_env_text(environment, name);
  if (!text) return {};
  // The parser sees only text that is non-empty and valid UTF-8; its error is returned as it
  // stands, so naming the variable is up to the parser.
  auto value = parse(*text);
  if (!value) return std::unexpected(std::move(value).error());
  field = std::move(*value);
  return {};
}

// Copies a three-way result into a member: an error is returned, an unset variable leaves the
// member alone, and a value replaces it.
template <class T>
std::expected<void, std::string> assign(EnvRead<T> read, std::optional<T>& field) {
  if (!read) return std::unexpected(std::move(read).error());
  if (*read) field = std::move(*read);
  return {};
}

std::expected<void, std::string> read_field(const EnvironmentMap& environment,
                                            std::string_view name,
                                            std::optional<std::string>& field) {
  field = read_env_text(environment, name);
  return {};
}

std::expected<void, std::string> read_field(const EnvironmentMap& environment,
                                            std::string_view name, std::optional<TextList>& field) {
  field = read_env_list(environment, name);
  return {};
}

std::expected<void, std::string> read_field(const EnvironmentMap& environment,
                                            std::string_view name, std::optional<bool>& field) {
  return assign(parse_env_bool(environment, name), field);
}

std::expected<void, std::string> read_field(const EnvironmentMap& environment,
                                            std::string_view name,
                                            std::optional<std::uint64_t>& field) {
  return assign(parse_env_count(environment, name), field);
}

std::expected<void, std::string> read_field(const EnvironmentMap& environment,
                                            std::string_view name,
                                            std::optional<std::uint32_t>& field) {
  return assign(parse_env_retry_count(environment, name), field);
}

std::expected<void, std::string> read_field(const EnvironmentMap& environment,
                                            std::string_view name,
                                            std::optional<PermissionMode>& field) {
  return read_with(environment, name, field, parse_env_permission_mode);
}

std::expected<void, std::string> read_field(const EnvironmentMap& environment,
                                            std::string_view name,
                                            std::optional<OutputFormat>& field) {
  return read_with(environment, name, field, parse_env_output_format);
}

std::expected<void, std::string> read_field(const EnvironmentMap& environment,
                                            std::string_view name, std::optional<RunMode>& field) {
  return read_with(environment, name, field, parse_env_run_mode);
}

std::expected<void, std::string> read_field(const EnvironmentMap& environment,
                                            std::string_view name,
                                            std::optional<HistoryLabels>& field) {
  return read_with(environment, name, field, read_env_labels);
}

// The kinds no variable has (raw TOML, hooks, maps). The key table gives
// them no variable, and a test holds every variable to a reader above.
template <class Field>
std::expected<void, std::string> read_field(const EnvironmentMap&, std::string_view name, Field&) {
  // std::visit needs a reader that compiles for every kind of member, and this template supplies
  // the missing ones. For the kinds read above, the non-template overloads match equally well and
  // are preferred, so this body runs only if a key of another kind is given a variable.
  return std::unexpected("`" + std::string(name) + "` has no reader");
}

}  // namespace

std::optional<std::string> read_env_text(const EnvironmentMap& environment, std::string_view name) {
  // The map compares with std::less<>, so a string_view can be looked up without building a string
  // first. Badly encoded text counts as unset and is not reported.
  const auto found = environment.find(name);
  if (found == environment.end() || found->second.empty() ||
      !support::is_valid_utf8(found->second)) {
    return std::nullopt;
  }
  return found->second;
}

std::optional<TextList> read_env_list(const EnvironmentMap& environment, std::string_view name) {
  const std::optional<std::string> text = read_env_text(environment, name);
  if (!text) return std::nullopt;
  TextList items;
  // The views point into `text`, which has to stay alive until the loop ends; items are built from
  // them as separate elements.
  std::string_view rest = *text;
  while (true) {
    const std::size_t comma = rest.find(',');
    // Without a further comma the length is npos, and substr then yields the whole rest, so the
    // last piece needs no special case. For "a, ,b" the pieces are "a", a blank that is dropped,
    // and "b".
    const std::string_view item = support::trim_white_space(rest.substr(0, comma));
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    // A trailing comma leaves an empty rest; the next round drops that empty piece and stops.
    rest.remove_prefix(comma + 1);
  }
  return items;
}

EnvRead<bool> parse_env_bool(const EnvironmentMap& environment, std::string_view name) {
  const std::optional<std::string> text = read_env_text(environment, name);
  if (!text) return std::nullopt;
  // The lowered copy serves only the comparison, so the message can quote the value as the user
  // wrote it. Blanks are not removed: " true" is an error.
  const std::string lowered = ascii_lower(*text);
  if (lowered == "1" || lowered == "true") return true;
  if (lowered == "0" || lowered == "false") return false;
  return std::unexpected("`" + std::string(name) + "` must be `true` or `false`, got `" + *text +
                         "`");
}

EnvRead<std::uint64_t> parse_env_count(const EnvironmentMap& environment, std::string_view name) {
  return parse_count<std::uint64_t>(environment, name);
}

EnvRead<std::uint32_t> parse_env_retry_count(const EnvironmentMap& environment,
                                             std::string_view name) {
  return parse_count<std::uint32_t>(environment, name);
}

std::expected<HistoryLabels, std::string> read_env_labels(std::string_view text) {
  return parse_config_labels(text);
}

std::expected<std::optional<FileConfig>, std::string> apply_env_overrides(
    const EnvironmentMap& environment) {
  FileConfig layer;
  for (const FileConfigKey& key : k_file_config_keys) {
    // Keys without a variable are skipped here, which keeps them away from the fallback reader and
    // its error.
    if (key.env_variable.empty()) continue;
    // The key's member pointer is applied to the layer, so the member's type selects the reader at
    // compile time.
    auto read = std::visit(
        [&](auto member) { return read_field(environment, key.env_variable, layer.*member); },
        key.field);
    if (!read) return std::unexpected(std::move(read).error());
  }
  // An environment that sets nothing yields none before validation, so callers can tell a missing
  // layer from one that holds values.
  if (is_empty_config(layer)) return std::nullopt;
  if (auto checked = validate_config(layer); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  return layer;
}

}  // namespace tallyforge::domain
