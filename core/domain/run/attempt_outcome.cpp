#include "core/domain/run/attempt_outcome.hpp"

namespace tallyforge::domain {

std::string spawn_failure_text(std::string_view program, std::string_view error) {
  return "failed to spawn `" + std::string(program) + "`: " + std::string(error) +
         ". Suggestion: check the binary exists and is executable (try `tallyforge detect`)";
}

std::string timeout_text(std::string_view program, std::uint64_t seconds) {
  return "`" + std::string(program) + "` exceeded the " + std::to_string(seconds) +
         "s timeout and was killed. Suggestion: raise --timeout or simplify the prompt";
}

std::string cancelled_text(std::string_view program) {
  return "`" + std::string(program) +
         "` was cancelled: tallyforge terminated it and its descendants before it finished. "
         "Suggestion: re-run when the work should complete";
}

std::string wait_failed_text(std::string_view program) {
  return "`" + std::string(program) + "` could not be waited on";
}

}  // namespace tallyforge::domain
