/*
 * Turns one action event into the text shown for it. render_event_line picks the form by event
 * kind: messages and reasoning go to render_prefixed_text, while a tool call gets its head from
 * tool_head and a failure suffix from outcome_detail. tool_head looks at the shape of the input
 * before the tool's name, so a command is shown as shell whichever tool ran it. The shell helpers
 * build on next_shell_word to strip wrappers such as `bash -lc`, and keep the full command when
 * its form is not recognised.
 */
#include "core/domain/report/event_line.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/domain/report/terminal_safe.hpp"
#include "core/support/json/json_access.hpp"
#include "core/support/json/json_write.hpp"
#include "core/support/text/trim.hpp"
#include "core/support/text/unicode_text.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::domain {
namespace {

using namespace support::json_access;

constexpr std::string_view k_message_glyph = "\xE2\x80\xBA ";  // "› "
constexpr std::string_view k_thinking_glyph = "(thinking) ";
constexpr std::string_view k_tool_glyph = "\xE2\x96\xB8 ";  // "▸ "
constexpr std::string_view k_shell_glyph = "$ ";
constexpr std::string_view k_file_glyph = "\xE2\x9C\x8E ";     // "✎ "
constexpr std::string_view k_failure_glyph = "\xE2\x9C\x97 ";  // "✗ "
constexpr std::string_view k_ellipsis = "\xE2\x80\xA6";        // "…"
constexpr std::size_t k_max_argument = 120;

constexpr std::array<std::string_view, 4> k_path_keys = {"file_path", "filePath", "path",
                                                         "notebook_path"};
// The order is a priority: main_argument takes the first key that holds a string, so an input with
// both "path" and "pattern" shows the path.
constexpr std::array<std::string_view, 9> k_argument_keys = {
    "file_path", "filePath", "path",        "notebook_path", "pattern",
    "query",     "url",      "description", "prompt"};
constexpr std::array<std::string_view, 11> k_editing_tools = {
    "Edit",      "edit",      "Write",      "write",       "patch",       "replace",
    "MultiEdit", "edit_file", "write_file", "apply_patch", "NotebookEdit"};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_white(char32_t c) { return support::is_white_space(c); }

// The script of `bash -lc '...'` and the like, else the full command.
std::string unwrap_command(const std::string& full) {
  // The remainder held in each word pair is a view into `full`, which outlives this call, so the
  // loop can walk on without copying.
  std::optional<std::pair<std::string, std::string_view>> word =
      next_shell_word(support::trim_white_space(full));
  if (!word || !is_shell_program(word->first)) return full;
  std::string_view rest = word->second;
  while (true) {
    std::optional<std::pair<std::string, std::string_view>> next = next_shell_word(rest);
    // The empty test must precede front(), since a quoted '' yields an empty word. A first
    // argument that is no flag, as in `bash run.sh`, leaves the command whole.
    if (!next || next->first.empty() || next->first.front() != '-') return full;
    if (is_command_flag(next->first)) {
      std::optional<std::pair<std::string, std::string_view>> script =
          next_shell_word(next->second);
      // Unwraps only when the script is the last word: `bash -lc 'git status'` gives `git status`,
      // but `bash -c 'a' | grep b` has text left over and stays whole, so nothing that ran is
      // hidden.
      if (script && support::is_blank(script->second)) return script->first;
      return full;
    }
    std::string flag = ascii_lower(next->first);
    // Only these flags are stepped over. Any other might take the next word as its value, which
    // would then be misread, so the full command is kept. Each pass consumes one word, so the loop
    // ends.
    if (flag != "-l" && flag != "--login" && flag != "-nologo" && flag != "-noprofile" &&
        flag != "-noninteractive") {
      return full;
    }
    rest = next->second;
  }
}

// The shown command of a "command" value, or none when it does not count.
std::optional<std::string> shown_command(const nlohmann::json& command) {
  if (command.is_string()) return unwrap_command(command.get_ref<const std::string&>());
  if (!command.is_array()) return std::nullopt;
  // Checked before any element is read, because get_ref throws on a value of another type. An
  // empty array passes and ends as an empty command.
  if (!std::all_of(command.begin(), command.end(),
                   [](const nlohmann::json& part) { return part.is_string(); })) {
    return std::nullopt;
  }
  // Exactly three parts, such as ["bash", "-lc", "ls"], show just the script; with more parts the
  // extra arguments matter, so the array is joined instead.
  if (command.size() == 3 && is_shell_program(command[0].get_ref<const std::string&>()) &&
      is_command_flag(command[1].get_ref<const std::string&>())) {
    return command[2].get<std::string>();
  }
  // Joined without quoting, so ["ls", "a b"] reads `ls a b`: fit for display, not for running
  // again.
  std::string joined;
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (i > 0) joined.push_back(' ');
    joined += command[i].get_ref<const std::string&>();
  }
  return joined;
}

std::string main_argument(const nlohmann::json& input) {
  for (std::string_view key : k_argument_keys) {
    if (const std::string* text = string_member(input, key)) return *text;
  }
  return support::to_json_text(input);
}

std::string shorten(std::string_view text) {
  // Filtering comes before counting so that the limit applies to the text actually shown, and
  // newlines become spaces to keep the argument on one line.
  std::string filtered = terminal_safe(text);
  std::replace(filtered.begin(), filtered.end(), '\n', ' ');
  if (support::count_code_points(filtered) <= k_max_argument) return filtered;
  // One place is kept for the ellipsis: 121 code points become 119 plus "…", 120 in all. Cutting
  // by code points never splits a UTF-8 sequence.
  std::string cut(support::take_code_points(filtered, k_max_argument - 1));
  return cut + std::string(k_ellipsis);
}

std::string tool_head(const ActionEvent& event) {
  const nlohmann::json parsed = event.input.value();
  const nlohmann::json* input = event.input ? &parsed : nullptr;
  bool non_empty = is_non_empty_object(input);
  if (non_empty) {
    if (const nlohmann::json* command = member(*input, "command")) {
      if (std::optional<std::string> shown = shown_command(*command)) {
        std::optional<std::string> head = render_prefixed_text(k_shell_glyph, *shown);
        // A blank command renders to nothing, so a bare "$" still marks that a shell call
        // happened.
        return head ? *head : std::string("$");
      }
    }
  }
  bool skip_editing = false;
  if (non_empty) {
    if (const nlohmann::json* changes = member(*input, "changes");
        changes != nullptr && changes->is_array()) {
      std::string lines;
      for (const nlohmann::json& change : *changes) {
        const std::string* path = string_member(change, "path");
        if (path == nullptr) continue;
        if (!lines.empty()) lines.push_back('\n');
        lines += render_file_line(*path);
      }
      if (!lines.empty()) return lines;
      // A "changes" array without a usable path goes to the generic tool line, even for a tool
      // named as an editor.
      skip_editing = true;
    }
  }
  if (!skip_editing && input != nullptr && event.name &&
      std::find(k_editing_tools.begin(), k_editing_tools.end(), *event.name) !=
          k_editing_tools.end()) {
    for (std::string_view key : k_path_keys) {
      if (const std::string* path = string_member(*input, key)) return render_file_line(*path);
    }
  }
  std::string head =
      std::string(k_tool_glyph) + (event.name ? terminal_safe(*event.name) : std::string("tool"));
  // A missing, null or empty-object input leaves just the tool's name, rather than a trailing
  // "null" or "{}".
  bool no_argument = input == nullptr || input->is_null() || (input->is_object() && input->empty());
  if (!no_argument) head += " " + shorten(main_argument(*input));
  return head;
}

std::string first_non_blank_line(std::string_view text) {
  std::string filtered = terminal_safe(text);
  std::string_view rest = filtered;
  while (true) {
    std::size_t newline = rest.find('\n');
    // On the last line find gives npos, and substr then takes all that is left; the npos test
    // below ends the search.
    std::string_view line = support::trim_white_space(rest.substr(0, newline));
    if (!line.empty()) return std::string(line);
    if (newline == std::string_view::npos) return {};
    rest.remove_prefix(newline + 1);
  }
}

std::optional<std::string> outcome_detail(const ActionEvent& event) {
  std::optional<std::int64_t> exit_code;
  if (event.input) {
    const nlohmann::json input = event.input.value();
    if (is_non_empty_object(&input)) exit_code = as_int64(member(input, "exit_code"));
  }
  std::optional<std::string> detail;
  std::optional<ToolCallStatus> status = event.status;
  // These two statuses return before the exit code and output are looked at, so neither adds to
  // the line.
  if (status == ToolCallStatus::timeout) return std::string(k_failure_glyph) + "timed out";
  if (status == ToolCallStatus::interrupted) return std::string(k_failure_glyph) + "interrupted";
  if (status == ToolCallStatus::failed) {
    detail = std::string(k_failure_glyph) +
             (exit_code ? "exit " + std::to_string(*exit_code) : "failed");
  } else if (exit_code && *exit_code != 0) {
    // A non-zero exit code counts as a failure even when the status does not say so. With exit
    // code 2 and output starting "\nno such file", the result is "✗ exit 2: no such file".
    detail = std::string(k_failure_glyph) + "exit " + std::to_string(*exit_code);
  }
  if (detail && event.output) {
    std::string line = first_non_blank_line(*event.output);
    if (!line.empty()) *detail += ": " + line;
  }
  return detail;
}

}  // namespace

std::optional<std::string> render_prefixed_text(std::string_view glyph, std::string_view text) {
  std::string filtered = terminal_safe(text);
  std::string_view trimmed = support::trim_white_space(filtered);
  if (trimmed.empty()) return std::nullopt;
  // Later lines are indented by the glyph's width in code points, not bytes: "› " takes four bytes
  // but gives two spaces.
  std::size_t indent = support::count_code_points(glyph);
  std::string out;
  bool first = true;
  while (true) {
    std::size_t newline = trimmed.find('\n');
    // Only the end is trimmed, so a later line keeps its own indentation: "a\n\n  b" after "› "
    // becomes "› a", an empty line, then "b" behind four spaces.
    std::string_view line = support::trim_white_space_end(trimmed.substr(0, newline));
    if (first) {
      out.append(glyph).append(line);
      first = false;
    } else {
      out.push_back('\n');
      std::string_view raw = trimmed.substr(0, newline);
      // An empty line gets no padding. Since the whole text was trimmed first, the last line has
      // content and the result never ends in a newline.
      if (!raw.empty()) out.append(indent, ' ').append(line);
    }
    if (newline == std::string_view::npos) break;
    trimmed.remove_prefix(newline + 1);
  }
  return out;
}

std::string render_file_line(std::string_view path) {
  return std::string(k_file_glyph) + terminal_safe(path);
}

// The returned view points into `text`, which must outlive it. Adjacent pieces form one word, so
// a'b c'"d" yields `ab cd`; operators such as `|` are ordinary characters here.
std::optional<std::pair<std::string, std::string_view>> next_shell_word(std::string_view text) {
  std::string_view rest = support::trim_white_space_start(text);
  if (rest.empty()) return std::nullopt;
  std::string word;
  std::size_t i = 0;
  while (i < rest.size()) {
    support::DecodedChar c = support::decode_at(rest, i);
    if (is_white(c.code_point) && c.valid) break;
    if (rest[i] == '\\') {
      // A backslash with nothing after it yields no word, like an open quote. Otherwise the whole
      // next code point is taken literally, even a space or a quote.
      if (i + 1 >= rest.size()) return std::nullopt;
      support::DecodedChar next = support::decode_at(rest, i + 1);
      word.append(rest.substr(i + 1, next.length));
      i += 1 + next.length;
    } else if (rest[i] == '\'') {
      std::size_t close = rest.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(rest.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (rest[i] == '"') {
      std::size_t j = i + 1;
      bool closed = false;
      while (j < rest.size()) {
        if (rest[j] == '"') {
          closed = true;
          break;
        }
        // Inside double quotes a backslash escapes just these four characters; before any other it
        // stays, so "\n" keeps both characters.
        if (rest[j] == '\\' && j + 1 < rest.size() &&
            std::string_view("\"$\\`").find(rest[j + 1]) != std::string_view::npos) {
          word.push_back(rest[j + 1]);
          j += 2;
          continue;
        }
        word.push_back(rest[j]);
        ++j;
      }
      if (!closed) return std::nullopt;
      i = j + 1;
    } else {
      word.append(rest.substr(i, c.length));
      i += c.length;
    }
  }
  return std::make_pair(std::move(word), rest.substr(i));
}

bool is_shell_program(std::string_view word) {
  std::size_t slash = word.find_last_of("/\\");
  // Drops the directory and lowercases before the suffix test, so `/usr/bin/bash` matches as
  // `bash` and `PowerShell.EXE` as `powershell`.
  std::string name = ascii_lower(slash == std::string_view::npos ? word : word.substr(slash + 1));
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  for (std::string_view shell :
       {"sh", "zsh", "ksh", "bash", "dash", "fish", "pwsh", "powershell"}) {
    if (name == shell) return true;
  }
  return false;
}

bool is_command_flag(std::string_view word) {
  std::string flag = ascii_lower(word);
  return flag == "-c" || flag == "-lc" || flag == "-cl" || flag == "-command";
}

std::optional<std::string> render_event_line(const ActionEvent& event) {
  if (event.kind == k_kind_message) {
    if (!event.output) return std::nullopt;
    return render_prefixed_text(k_message_glyph, *event.output);
  }
  if (event.kind == k_kind_reasoning) {
    if (!event.output) return std::nullopt;
    return render_prefixed_text(k_thinking_glyph, *event.output);
  }
  if (event.kind == k_kind_tool_result) {
    // A result gets a line only when it failed; other results are left silent.
    if (event.status != ToolCallStatus::failed) return std::nullopt;
    return std::string(k_failure_glyph) +
           (event.name ? terminal_safe(*event.name) : std::string("tool")) + "  failed";
  }
  if (event.kind != k_kind_tool_call) return std::nullopt;
  std::string line = tool_head(event);
  // The detail follows on the last line of the head, which can span several lines for a multi-line
  // script or several changed files.
  if (std::optional<std::string> detail = outcome_detail(event)) line += " " + *detail;
  return line;
}

}  // namespace tallyforge::domain
