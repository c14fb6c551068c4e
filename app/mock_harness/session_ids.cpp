/*
 * Removes session-id keys from scripted output according to the command line. The arguments are
 * first matched to a set of keys to remove; without a match the text is returned as it came.
 * Otherwise the text is tried as one JSON value and, failing that, scrubbed line by line, with
 * both ways sharing the same key removal.
 */
#include "app/mock_harness/session_ids.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/support/json/json_read.hpp"
#include "core/support/json/json_write.hpp"
#include "core/support/text/trim.hpp"

namespace tallyforge::app::mock_harness {

namespace {

using KeySet = std::span<const std::string_view>;

// The names tell which key stays, while the contents are the keys to remove. The functions below
// return spans over these arrays, which therefore need static storage.
constexpr std::array<std::string_view, 3> k_remove_all{"session_id", "sessionID", "thread_id"};
constexpr std::array<std::string_view, 2> k_keep_thread{"session_id", "sessionID"};
constexpr std::array<std::string_view, 2> k_keep_snake{"sessionID", "thread_id"};
constexpr std::array<std::string_view, 2> k_keep_camel{"session_id", "thread_id"};

bool has(const Args& args, std::string_view word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

// The element after the first one equal to `flag`.
std::optional<std::string_view> value_after(const Args& args, std::string_view flag) {
  const auto it = std::find(args.begin(), args.end(), flag);
  if (it == args.end() || it + 1 == args.end()) {
    return std::nullopt;
  }
  return *(it + 1);
}

// Claude-style and Qwen-style command lines keep "session_id" when they ask
// for JSON output.
KeySet snake_or_all(const Args& args) {
  const auto format = value_after(args, "--output-format");
  // A missing flag leaves the optional empty, which equals neither word, so all three keys are
  // removed.
  if (format == "json" || format == "stream-json") {
    return k_keep_snake;
  }
  return k_remove_all;
}

// Which keys the harness behind `args` would not print; nothing when the
// command line is none that the mock recognises.
std::optional<KeySet> removal_set(const Args& args) {
  if (args.empty()) {
    return std::nullopt;
  }
  const std::string& first = args.front();
  // The tests run from here down and the first match decides, so their order matters: "exec"
  // together with "--yolo" is settled by this branch.
  if (first == "exec") {
    return has(args, "--json") ? KeySet(k_keep_thread) : KeySet(k_remove_all);
  }
  if (has(args, "--yolo") || has(args, "--approval-mode") || has(args, "--permission-mode")) {
    return snake_or_all(args);
  }
  if (first == "-p" && (has(args, "--force") || has(args, "--trust")) &&
      has(args, "--output-format")) {
    return value_after(args, "--output-format") == "stream-json" ? KeySet(k_keep_snake)
                                                                 : KeySet(k_remove_all);
  }
  // A "run" without a format value and without either flag below is not settled here and goes on
  // to the last test.
  if (first == "run") {
    if (const auto format = value_after(args, "--format")) {
      return *format == "json" ? KeySet(k_keep_camel) : KeySet(k_remove_all);
    }
    if (has(args, "--with-builtin") || has(args, "-q")) {
      return k_remove_all;
    }
  }
  if (has(args, "--no-ask-user")) {
    return k_remove_all;
  }
  return std::nullopt;
}

}  // namespace

void remove_session_keys(nlohmann::json& value, KeySet keys) {
  // Arrays are descended into but objects are not: [{"session_id":"a","x":{"session_id":"b"}}]
  // becomes [{"x":{"session_id":"b"}}].
  if (value.is_array()) {
    for (auto& element : value) {
      remove_session_keys(element, keys);
    }
  } else if (value.is_object()) {
    for (const auto key : keys) {
      // Erasing a key that the object lacks does nothing, so no lookup is needed first.
      value.erase(std::string(key));
    }
  }
}

std::string scrub_line(std::string_view line, KeySet keys) {
  auto value = support::parse_json_line(support::trim_white_space(line));
  if (!value) {
    return std::string(line);
  }
  remove_session_keys(*value, keys);
  return support::to_json_text(*value);
}

std::string mock_scrub_session_ids(const Args& args, std::string_view text) {
  const auto keys = removal_set(args);
  if (!keys) {
    return std::string(text);
  }
  // A text that is a single JSON value is written anew from the parsed value, so white space
  // around it, a final newline included, is not carried over.
  if (auto value = support::parse_json_line(support::trim_white_space(text))) {
    remove_session_keys(*value, *keys);
    return support::to_json_text(*value);
  }
  // Several JSON lines, or plain text: scrub line by line and keep the line
  // structure, a final newline included.
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const auto newline = text.find('\n', start);
    const auto piece =
        text.substr(start, newline == std::string_view::npos ? text.npos : newline - start);
    out += scrub_line(piece, *keys);
    // The piece after the last newline ends the loop without adding one. For "a\nb\n" the pieces
    // are "a", "b" and an empty one, which gives back "a\nb\n".
    if (newline == std::string_view::npos) {
      return out;
    }
    out += '\n';
    start = newline + 1;
  }
}

}  // namespace tallyforge::app::mock_harness
