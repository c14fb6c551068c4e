// JsonError: the error value of the JSON layer, from the reader and the writer
// alike.
//
// A reader error knows where reading stopped (line and column, both counted
// from 1; the column counts bytes); a writer error has no position (line 0).
// text() is the form every user-facing message embeds: the message, then
// " at line L column C" when there is a position.
//
// Thread-safe as a value type.
#pragma once

#include <cstddef>
#include <string>

namespace tallyforge::support {

struct JsonError {
  std::string message;
  std::size_t line = 0;  // 0: no position
  std::size_t column = 0;

  std::string text() const {
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
  }

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

}  // namespace tallyforge::support
