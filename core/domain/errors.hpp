// CoreError: the program's one user-facing error type.
//
// Every operation that fails for a reason a user must read returns a
// CoreError (through Result<T>). Each kind has one named constructor that
// takes exactly the values its text shows and renders the fixed text at once;
// message() is what the user reads after "tallyforge: ". Raising an error
// never prints anything: only the dispatcher in app/ turns one into output and
// exit status 2.
//
// Thread-safe as a value type.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tallyforge::domain {

// An operating-system error: rendered as the system's message for the error
// number followed by " (os error N)", or as its own message when it has no
// number.
struct SystemError {
  int code = 0;
  std::string message;

  static SystemError from_errno(int code);
  static SystemError from_message(std::string message);
  std::string text() const;
};

enum class CoreErrorKind : std::uint8_t {
  no_harness_selected,
  // ... one kind per variant, in declaration order ...
  not_built,
};

class CoreError {
 public:
  CoreErrorKind kind() const noexcept { return m_kind; }
  const std::string& message() const noexcept { return m_message; }

  static CoreError no_harness_selected();
  // A subcommand whose subsystem this build does not have yet.
  static CoreError not_built(std::string_view command);

 private:
  CoreError(CoreErrorKind kind, std::string message)
      : m_kind(kind), m_message(std::move(message)) {}

  CoreErrorKind m_kind;
  std::string m_message;
};

template <class T>
using Result = std::expected<T, CoreError>;

}  // namespace tallyforge::domain
