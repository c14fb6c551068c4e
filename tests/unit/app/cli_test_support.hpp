// Helpers for driving parse_cli from a list of words in the unit tests.
#pragma once

#include "app/cli/cli.hpp"

#include <string>
#include <vector>

namespace tallyforge::app::testing {

// An argv array ("tallyforge" first) that owns its words.
class Argv {
 public:
  explicit Argv(std::vector<std::string> words) : m_words(std::move(words)) {
    m_words.insert(m_words.begin(), "tallyforge");
    for (std::string& word : m_words) m_pointers.push_back(word.data());
    m_pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(m_words.size()); }
  char** argv() { return m_pointers.data(); }

 private:
  std::vector<std::string> m_words;
  std::vector<char*> m_pointers;
};

inline std::expected<Cli, CliExit> parse_words(std::vector<std::string> words) {
  Argv argv(std::move(words));
  return parse_cli(argv.argc(), argv.argv());
}

inline std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

// The parser's error form for `message` under the usage line `usage`.
inline std::string error_text(const std::string& message, const std::string& usage) {
  return "error: " + message + "\n\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
}

}  // namespace tallyforge::app::testing
