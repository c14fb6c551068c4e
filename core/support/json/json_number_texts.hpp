// The spelling of numbers a program reads and writes back unchanged.
//
// A JSON number holds a value, but the user who wrote "1.50", "1e3" or a
// 30-digit integer into a file expects to find it spelled so after the
// program has merely passed it through. The reader notes such literals
// (parse_json_keeping_number_texts in json_read.hpp), the writer puts them
// back where the value is still the one that was read (JsonWriter::value
// with a JsonNumberTexts). Places are JSON pointers ("/a/0/b", with "~0"
// for "~" and "~1" for "/" in keys). Pure; safe on any thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tallyforge::support {

// The literal text of every number whose value the writer would spell
// otherwise, keyed by the JSON pointer of its place.
using JsonNumberTexts = std::map<std::string, std::string, std::less<>>;

// Appends "/" and `token` escaped as a JSON pointer token.
void append_json_pointer_token(std::string& pointer, std::string_view token);

// True when `literal`, read as a JSON number, is `value` to the bit. A
// literal too small for a double reads as a zero of its sign ("1e-400" is
// 0.0, "-1e-400" is -0.0), as nlohmann reads it.
bool number_text_reads_as(std::string_view literal, double value);

}  // namespace tallyforge::support
