/*
 * Resolves the `--format` and `--compact` matches into one EmitFormat, or a usage error when they
 * contradict each other.
 */
#include "app/cli/shared_args.hpp"

#include "core/domain/errors.hpp"

namespace tallyforge::app {

using domain::EmitFormat;

ReportFormat parse_report_format(std::string_view token) {
  return token == "text" ? ReportFormat::text : ReportFormat::json;
}

std::expected<EmitFormat, UsageError> output_format_from_matches(const ArgMatches& matches) {
  std::optional<std::string_view> format = matches.value("format");
  bool compact = matches.flag("compact");
  // Plain text chosen by default is reported as text, while a typed `--format text` becomes
  // text_explicit below, so callers can tell them apart.
  if (!format) return compact ? EmitFormat::compact_json : EmitFormat::text;
  if (parse_report_format(*format) == ReportFormat::json) {
    return compact ? EmitFormat::compact_json : EmitFormat::pretty_json;
  }
  if (!compact) return EmitFormat::text_explicit;
  return std::unexpected(UsageError{
      domain::CoreError::text_format_conflict(domain::SettingSource::compact_flag()).message()});
}

}  // namespace tallyforge::app
