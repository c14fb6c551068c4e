/*
 * Words the sentences shown for a harness attempt that did not end normally. Each function builds
 * its text from its arguments alone; only the spawn text varies its advice, which spawn_suggestion
 * derives from the failed step and the error number.
 */
#include "core/domain/run/attempt_outcome.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

#include "core/domain/errors.hpp"

namespace tallyforge::domain {
namespace {

// What a user can do about a failed spawn, when anything fits the error.
std::string_view spawn_suggestion(const support::OsError& error) {
  // Code 0 carries no system error number, so there is nothing to base advice on.
  if (error.code == 0) return {};
  // Tested before the codes because chdir fails with the same ones: ENOENT here means a missing
  // directory, and the switch would blame the binary.
  if (error.what == "chdir") {
    return "check the working directory exists and may be entered (--cwd)";
  }
  switch (error.code) {
    case ENOENT:
    case EACCES:
    case EPERM:
    case ENOEXEC:
    case ENOTDIR:
    case EISDIR:
    case ELOOP:
    case ENAMETOOLONG:
    case ETXTBSY:
    case ELIBBAD:
      return "check the binary exists and is executable (try `tallyforge detect`)";
    case E2BIG:
      return "shorten the system prompt or the extra arguments: together they are longer than "
             "the system lets one command line be";
    case EMFILE:
    case ENFILE:
      return "raise the open-file limit (ulimit -n) or lower --max-parallel";
    // Both codes mean the system is short of processes or memory, a state that can pass, so trying
    // again is offered here and not for the other codes.
    case EAGAIN:
    case ENOMEM:
      return "lower --max-parallel, or try again when the system has processes and memory to "
             "spare";
    default:
      return {};
  }
}

}  // namespace

std::string spawn_failure_text(std::string_view program, const support::OsError& error) {
  std::string text =
      "failed to spawn `" + std::string(program) + "`: " + SystemError::from_os_error(error).text();
  // An empty suggestion means no advice fits, and the text then ends after the error.
  if (const std::string_view suggestion = spawn_suggestion(error); !suggestion.empty()) {
    text += ". Suggestion: ";
    text += suggestion;
  }
  return text;
}

std::string killed_by_signal_text(std::string_view harness, int signal) {
  std::string name = "unknown";
  // sigabbrev_np gives the name without its prefix, "KILL" for 9, and null for a number it has no
  // name for. Real-time signals have no abbreviation, so they are named by their distance from
  // SIGRTMIN.
  if (const char* abbreviation = ::sigabbrev_np(signal)) {
    name = std::string("SIG") + abbreviation;
  } else if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
    name = "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
  }
  return "harness `" + std::string(harness) + "` was killed by signal " + std::to_string(signal) +
         " (" + name + ")";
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

// Kept apart from timeout_text because the advice differs: here the schema is what to simplify,
// not the prompt.
std::string schema_check_timeout_text(std::string_view program, std::uint64_t seconds) {
  return "the schema check of `" + std::string(program) + "`'s answer exceeded the " +
         std::to_string(seconds) +
         "s timeout and was stopped. Suggestion: raise --timeout or simplify the schema";
}

std::string schema_check_cancelled_text(std::string_view program) {
  return "the schema check of `" + std::string(program) +
         "`'s answer was interrupted: tallyforge stopped it before it finished. Suggestion: "
         "re-run when the work should complete";
}

std::string wait_failed_text(std::string_view program) {
  return "`" + std::string(program) + "` could not be waited on";
}

}  // namespace tallyforge::domain
