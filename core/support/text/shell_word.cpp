/*
 * Returns a word bare when all its bytes are plain, and otherwise inside single quotes, where a
 * shell expands nothing.
 */
#include "core/support/text/shell_word.hpp"

#include <algorithm>

namespace tallyforge::support {

namespace {

bool stays_bare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
}

}  // namespace

std::string shell_word(std::string_view word) {
  if (!word.empty() && word.front() != '=' && std::all_of(word.begin(), word.end(), stays_bare)) {
    return std::string(word);
  }
  std::string text = "'";
  for (const char c : word) {
    if (c == '\'') {
      // Single quotes cannot hold a quote, so this closes them, adds an escaped one and reopens:
      // it's becomes 'it'\''s'.
      text += "'\\''";
    } else {
      text.push_back(c);
    }
  }
  text.push_back('\'');
  return text;
}

}  // namespace tallyforge::support
