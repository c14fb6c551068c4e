#include "core/domain/mock/mock_regex.hpp"

#include <re2/re2.h>

namespace tallyforge::domain::mock {
namespace {

RE2::Options quiet_options() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

}  // namespace

std::optional<std::string> regex_compile_error(std::string_view pattern) {
  RE2 re(pattern, quiet_options());
  if (re.ok()) return std::nullopt;
  return re.error();
}

bool regex_found(std::string_view pattern, std::string_view text) {
  RE2 re(pattern, quiet_options());
  return re.ok() && RE2::PartialMatch(text, re);
}

}  // namespace tallyforge::domain::mock
