#include "core/io/process/environment.hpp"

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include "core/support/text/utf8.hpp"

extern char** environ;

namespace tallyforge::io {

Environment Environment::inherit() {
  // Every run takes this snapshot for each child. The entries are split
  // first, as views into `environ` (which outlives the copy). Two equal names
  // are rare, so one sorted list of the names tells whether there are any;
  // only then is each name checked against those seen before it, since
  // getenv reads the first of two equal names and so does this copy.
  std::vector<std::pair<std::string_view, std::string_view>> found;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    found.emplace_back(text.substr(0, equals), text.substr(equals + 1));
  }
  std::vector<std::string_view> names;
  names.reserve(found.size());
  for (const auto& entry : found) names.push_back(entry.first);
  std::ranges::sort(names);
  const bool repeated = std::ranges::adjacent_find(names) != names.end();

  std::unordered_set<std::string_view> seen;
  Environment environment;
  environment.m_variables.reserve(found.size());
  for (const auto& [name, value] : found) {
    if (repeated && !seen.insert(name).second) continue;
    environment.m_variables.emplace_back(name, value);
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
