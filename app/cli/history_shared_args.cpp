/*
 * Checks the text of `--variant` and `--since` while the command line is parsed, and later turns
 * the accepted `--since` and `--days` texts into typed values by reading them a second time.
 */
#include "app/cli/history_shared_args.hpp"

#include "core/domain/config/config_checks.hpp"
#include "core/support/assert.hpp"

namespace tallyforge::app {

std::optional<std::string> check_variant_arg(std::string_view text) {
  if (auto checked = domain::check_variant_name(text); !checked) return std::move(checked.error());
  return std::nullopt;
}

std::optional<std::string> check_since_arg(std::string_view text) {
  if (auto date = domain::parse_utc_date(text); !date) return date.error().message();
  return std::nullopt;
}

std::optional<domain::UtcDate> since_of(const ArgMatches& matches) {
  std::optional<std::string_view> text = matches.value("since");
  if (!text) return std::nullopt;
  auto date = domain::parse_utc_date(*text);
  // The parser ran this same reader on the same text through `check_since_arg`, so a failure here
  // is a fault in the program and not a usage error.
  TALLYFORGE_ASSERT(date, "a checked `--since` no longer reads");
  return *date;
}

std::optional<std::uint32_t> days_of(const ArgMatches& matches) {
  // The cast loses nothing: the row's `int_max` is UINT32_MAX, so 4294967295 is the largest number
  // that gets this far.
  if (auto days = matches.number("days")) return static_cast<std::uint32_t>(*days);
  return std::nullopt;
}

}  // namespace tallyforge::app
