#include "core/io/process/environment.hpp"

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include "core/support/text/utf8.hpp"

extern char** environ;

namespace tallyforge::io {

Environment Environment::inherit() {
  Environment environment;
  // Every run takes this snapshot for each child, and environments of a
  // hundred variables are common: the names seen so far are kept in a set so
  // the copy stays linear (the names point into `environ`, which outlives it).
  std::unordered_set<std::string_view> seen;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    // getenv reads the first of two equal names, so the first one wins here too.
    if (!seen.insert(text.substr(0, equals)).second) continue;
    environment.m_variables.emplace_back(text.substr(0, equals), text.substr(equals + 1));
  }
  return environment;
}

void Environment::set(std::string_view name, std::string_view value) {
  for (auto& [existing, existing_value] : m_variables) {
    if (existing == name) {
      existing_value = value;
      return;
    }
  }
  m_variables.emplace_back(std::string(name), std::string(value));
}

void Environment::unset(std::string_view name) {
  std::erase_if(m_variables, [name](const auto& variable) { return variable.first == name; });
}

std::optional<std::string_view> Environment::get(std::string_view name) const {
  for (const auto& [existing, value] : m_variables) {
    if (existing == name) return value;
  }
  return std::nullopt;
}

std::vector<std::string> Environment::entries() const {
  std::vector<std::string> out;
  out.reserve(m_variables.size());
  for (const auto& [name, value] : m_variables) out.push_back(name + "=" + value);
  return out;
}

std::vector<EnvCapture> capture_env(const std::vector<std::string>& names) {
  std::vector<EnvCapture> captured;
  captured.reserve(names.size());
  for (const std::string& name : names) {
    EnvCapture entry{name, std::nullopt};
    if (const char* raw = std::getenv(name.c_str());
        raw != nullptr && support::is_valid_utf8(raw)) {
      entry.value = raw;
    }
    captured.push_back(std::move(entry));
  }
  return captured;
}

}  // namespace tallyforge::io
