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
#include <optional>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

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
  explicit OutputReading(std::string_view text);
  ~OutputReading();
  OutputReading(const OutputReading&) = delete;
  OutputReading& operator=(const OutputReading&) = delete;

  std::string_view text() const noexcept { return m_text; }

  // The whole trimmed output as one value, when it is one.
  const nlohmann::json* whole() const noexcept;

  // Calls fn(const OutputLine&) for every line, in order. Each line value
  // is parsed during the walk and lives only during its call.
  template <class Fn>
  void for_each_line(Fn&& fn) const;

  // The values that "the values of the output" means for each rule:
  // json_lines: the whole value alone, else the line values.
  template <class Fn>
  void for_each_json_line(Fn&& fn) const;
  // Tool-call events: the elements of a whole-output array, the whole value
  // alone, else the line values.
  template <class Fn>
  void for_each_event_value(Fn&& fn) const;
  // Answer text: the elements of a whole-output array, else the line values.
  template <class Fn>
  void for_each_answer_value(Fn&& fn) const;

 private:
  struct Impl;
  // Walks the lines with a type-erased callback.
  void walk_lines(void (*call)(void*, const OutputLine&), void* context) const;
  bool whole_is_array() const noexcept;
  // Calls fn for each element when the whole output is an array.
  template <class Fn>
  bool for_each_array_element(Fn&& fn) const;
  void walk_whole_array(void (*call)(void*, const nlohmann::json&), void* context) const;

  std::string_view m_text;
  Impl* m_impl;
};

// Inline implementations

template <class Fn>
void OutputReading::for_each_line(Fn&& fn) const {
  using F = std::remove_reference_t<Fn>;
  walk_lines([](void* context, const OutputLine& line) { (*static_cast<F*>(context))(line); },
             const_cast<void*>(static_cast<const void*>(&fn)));
}

template <class Fn>
void OutputReading::for_each_json_line(Fn&& fn) const {
  if (const nlohmann::json* value = whole()) {
    fn(*value);
    return;
  }
  for_each_line([&fn](const OutputLine& line) {
    if (line.value != nullptr) fn(*line.value);
  });
}

template <class Fn>
bool OutputReading::for_each_array_element(Fn&& fn) const {
  if (!whole_is_array()) return false;
  using F = std::remove_reference_t<Fn>;
  walk_whole_array(
      [](void* context, const nlohmann::json& value) { (*static_cast<F*>(context))(value); },
      const_cast<void*>(static_cast<const void*>(&fn)));
  return true;
}

template <class Fn>
void OutputReading::for_each_event_value(Fn&& fn) const {
  if (!for_each_array_element(fn)) for_each_json_line(fn);
}

template <class Fn>
void OutputReading::for_each_answer_value(Fn&& fn) const {
  if (for_each_array_element(fn)) return;
  for_each_line([&fn](const OutputLine& line) {
    if (line.value != nullptr) fn(*line.value);
  });
}

}  // namespace tallyforge::domain
