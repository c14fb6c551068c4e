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

}  // namespace tallyforge::io
