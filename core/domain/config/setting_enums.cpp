/*
 * Matches text against the enum spellings and, on a miss, builds a message that lists the accepted
 * names and quotes the input. The run mode and output format readers share one template, while the
 * mode reader puts its variable name before the plain-text reader's message.
 */
#include "core/domain/config/setting_enums.hpp"

namespace tallyforge::domain {

namespace {

// The environment readers name the variable and list the spellings; only
// TALLYFORGE_MODE reuses the bare list of the plain-text reader.
template <class E>
std::expected<E, std::string> parse_env_value(std::string_view variable, std::string_view value) {
  if (const auto member = support::enum_from_name<E>(value)) return *member;
  // The value of `E{}` is ignored; its type selects the enum_names overload.
  std::string message = "`";
  message.append(variable)
      .append("` must be one of ")
      .append(support::join_names(enum_names(E{}), "`"))
      .append(", got `")
      .append(value)
      .append("`");
  return std::unexpected(std::move(message));
}

}  // namespace

std::expected<PermissionMode, std::string> parse_permission_mode(std::string_view text) {
  if (const auto mode = support::enum_from_name<PermissionMode>(text)) return *mode;
  // The message starts without a subject so that callers can put one in front.
  std::string message = "must be one of ";
  message.append(support::join_names(k_permission_mode_names, ""))
      .append(", got `")
      .append(text)
      .append("`");
  return std::unexpected(std::move(message));
}

std::expected<PermissionMode, std::string> parse_env_permission_mode(std::string_view value) {
  auto mode = parse_permission_mode(value);
  // `Plan` differs in case, so it yields "`TALLYFORGE_MODE` must be one of read-only, ..., got
  // `Plan`".
  if (!mode) return std::unexpected("`TALLYFORGE_MODE` " + mode.error());
  return *mode;
}

std::expected<RunMode, std::string> parse_env_run_mode(std::string_view value) {
  return parse_env_value<RunMode>("TALLYFORGE_RUN_MODE", value);
}

std::expected<OutputFormat, std::string> parse_env_output_format(std::string_view value) {
  return parse_env_value<OutputFormat>("TALLYFORGE_OUTPUT_FORMAT", value);
}

}  // namespace tallyforge::domain
