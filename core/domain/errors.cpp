#include "core/domain/errors.hpp"

#include <cstring>

namespace tallyforge::domain {

SystemError SystemError::from_errno(int code) {
  return SystemError{code, std::strerror(code)};
}

SystemError SystemError::from_message(std::string message) {
  return SystemError{0, std::move(message)};
}

std::string SystemError::text() const {
  if (code == 0) return message;
  return message + " (os error " + std::to_string(code) + ")";
}

CoreError CoreError::no_harness_selected() {
  return {CoreErrorKind::no_harness_selected,
          "no harness selected: pass --all or --harness <id>, or set `all`/`harnesses` in "
          "tallyforge.toml (see `tallyforge list`)"};
}

CoreError CoreError::not_built(std::string_view command) {
  return {CoreErrorKind::not_built,
          "`" + std::string(command) + "` is not available in this build of tallyforge yet"};
}

}  // namespace tallyforge::domain
