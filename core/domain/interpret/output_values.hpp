// Reading a harness's standard output into JSON values, once.
//
// Every interpretation rule looks at the same output through one of a few
// lenses: the whole output as one JSON value, each line as a value, or the
// elements of a whole-output array. OutputReading parses the whole text once
// and each line at most once, and hands the values to whoever asks, so that
// a full interpretation of an attempt parses each byte about once.
//
// Rules shared by every lens: white space is the Unicode White_Space
// property and is trimmed from both ends of a text before it is parsed; a
// text is a value only when it is exactly one complete JSON value; bytes that
// are not valid UTF-8 are read as U+FFFD instead of making the text
// unreadable; a text nested deeper than k_max_output_depth containers is
// read as no value (deep values would exhaust the stack when copied). Lines
// end at "\n"; a final "\n" does not start an empty last line. Nothing here
// fails or throws apart from std::bad_alloc.
//
// This is the one reading of harness output: the live event stream reads
// each line with parse_output_value and structured answers use
// parse_exact_value, so every reader agrees on the depth limit and on
// repeated keys (the last value wins; the strict reader of
// core/support/json is for the program's own inputs).
//
// An OutputReading borrows the text it reads; it is a single-threaded object.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/support/function_ref.hpp"

namespace tallyforge::domain {

inline constexpr std::size_t k_max_output_depth = 512;

// `text` as one JSON value (after trimming), or none.
std::optional<nlohmann::json> parse_output_value(std::string_view text);

// `text` as one JSON value with only JSON's own white space (space, tab,
// line feed, carriage return) around it, or none.
std::optional<nlohmann::json> parse_exact_value(std::string_view text);

// One line of an output.
struct OutputLine {
  std::size_t number = 0;  // counted from 0
  std::string_view bytes;  // without its "\n"
  // The line's value; null when the line is not one JSON value.
  const nlohmann::json* value = nullptr;
  // True when the line is a value without trimming anything but JSON's own
  // white space (space, tab, line feed, carriage return).
  bool exact = false;
};

class OutputReading {
 public:
  using LineVisitor = support::FunctionRef<void(const OutputLine&)>;
  using ValueVisitor = support::FunctionRef<void(const nlohmann::json&)>;

  explicit OutputReading(std::string_view text);
  ~OutputReading();
  OutputReading(const OutputReading&) = delete;
  OutputReading& operator=(const OutputReading&) = delete;

  std::string_view text() const noexcept { return m_text; }

  // The whole trimmed output as one value, when it is one.
  const nlohmann::json* whole() const noexcept;

  // Calls fn for every line, in order. Each line value is parsed during the
  // walk and lives only during its call.
  void for_each_line(LineVisitor fn) const;

  // The values that "the values of the output" means for each rule:
  // json_lines: the whole value alone, else the line values.
  void for_each_json_line(ValueVisitor fn) const;
  // Tool-call events: the elements of a whole-output array, the whole value
  // alone, else the line values.
  void for_each_event_value(ValueVisitor fn) const;
  // Answer text: the elements of a whole-output array, else the line values.
  void for_each_answer_value(ValueVisitor fn) const;

 private:
  struct Impl;
  // Calls fn for each element when the whole output is an array.
  bool for_each_array_element(ValueVisitor fn) const;

  std::string_view m_text;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace tallyforge::domain
