// Environment: the explicit environment of a child process.
//
// A child never inherits the program's environment implicitly: the caller
// starts from a snapshot of it (Environment::inherit) or from nothing, sets
// and removes variables, and hands the result to the spawn as NAME=VALUE
// entries. Setting a name that exists replaces its value in place, so the
// entries keep the order in which names first appeared.
//
// Leaves out changing the program's own environment: nothing here calls
// setenv. inherit() reads `environ`, which is safe as long as no thread of
// the program changes its environment, and none does.
//
// capture_env reads chosen variables of the program's environment as text.
//
// Never fails. A value type: one Environment is not shared between threads
// while it is changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallyforge::io {

class Environment {
 public:
  Environment() = default;

  // A copy of the program's environment. An entry without "=" is dropped.
  static Environment inherit();

  void set(std::string_view name, std::string_view value);
  void unset(std::string_view name);
  std::optional<std::string_view> get(std::string_view name) const;

  // "NAME=VALUE" for every variable, in order.
  std::vector<std::string> entries() const;
  const std::vector<std::pair<std::string, std::string>>& variables() const noexcept {
    return m_variables;
  }

 private:
  std::vector<std::pair<std::string, std::string>> m_variables;
};

// One variable of the program's environment as it was read: no value when
// it is not set, or when its value is not UTF-8 text (such a value cannot be
// carried in a text field, and passing it on altered would be worse).
struct EnvCapture {
  std::string name;
  std::optional<std::string> value;

  bool operator==(const EnvCapture&) const = default;
};

// Each name in order, with its value in the program's environment now.
std::vector<EnvCapture> capture_env(const std::vector<std::string>& names);

}  // namespace tallyforge::io
