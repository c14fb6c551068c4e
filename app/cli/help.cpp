#include "app/cli/help.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/support/text/utf8.hpp"

namespace tallyforge::app {
namespace {

// Long help puts each argument's text this far in, under its name.
constexpr std::size_t k_long_indent = 10;
// A list whose text column leaves fewer columns than this puts each text on
// the line after its name instead, as the long help does.
constexpr std::size_t k_min_text_columns = 30;
// A name column that ends past this share of the width (in fifths) leaves
// the texts a narrow strip, and a long one would run down many short lines.
constexpr std::size_t k_max_name_fifths = 2;
constexpr std::size_t k_min_help_width = 20;

struct Row {
  std::string left;
  std::string text;    // already plain
  std::string extras;  // "[default: x]", "[possible values: a, b]"
};

std::size_t columns_of(std::string_view text) { return support::count_code_points(text); }

std::string command_path(CommandChain chain) {
  std::string path;
  for (const CommandSpec* command : chain) {
    if (!path.empty()) path += ' ';
    path += command->name;
  }
  return path;
}

bool is_option(const ArgSpec& arg) {
  return arg.kind != ArgKind::positional && arg.kind != ArgKind::trailing;
}

bool positional_required(const ArgSpec& arg) { return arg.required && arg.required_unless.empty(); }

bool has_long_help(const CommandSpec& command) {
  if (!command.long_about.empty()) return true;
  return std::ranges::any_of(command.args,
                             [](const ArgSpec& arg) { return !arg.long_help.empty(); });
}

std::string extras_of(const ArgSpec& arg) {
  std::string extras;
  if (!arg.default_value.empty()) extras = "[default: " + std::string(arg.default_value) + "]";
  if (!arg.choices.empty()) {
    if (!extras.empty()) extras += ' ';
    extras += "[possible values: ";
    std::string_view list = arg.choices;
    for (std::size_t space; (space = list.find(' ')) != std::string_view::npos;) {
      extras += list.substr(0, space);
      extras += ", ";
      list.remove_prefix(space + 1);
    }
    extras += list;
    extras += ']';
  }
  return extras;
}

std::string argument_left(const ArgSpec& arg) {
  if (arg.kind == ArgKind::trailing) return "[" + std::string(arg.value_name) + "]...";
  if (positional_required(arg)) return "<" + std::string(arg.value_name) + ">";
  return "[" + std::string(arg.value_name) + "]";
}

bool is_word_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The star closing an emphasis opened at `open`, if `open` opens one: the
// opening star follows the start or a space or bracket and precedes a word;
// the closing one ends that word on the same line.
std::size_t emphasis_end(std::string_view text, std::size_t open) {
  bool after_boundary =
      open == 0 || std::string_view(" (\"'\n").find(text[open - 1]) != std::string_view::npos;
  if (!after_boundary || open + 1 >= text.size() || !is_word_character(text[open + 1])) {
    return std::string_view::npos;
  }
  std::size_t close = text.find_first_of("*\n", open + 1);
  if (close == std::string_view::npos || text[close] != '*' ||
      !is_word_character(text[close - 1]) ||
      (close + 1 < text.size() && is_word_character(text[close + 1]))) {
    return std::string_view::npos;
  }
  return close;
}

// Appends one line of text (no "\n" in it) and its line end, broken at spaces
// where it would pass `width`. The output line is at `column`; text starts no
// further left than `indent`, and so do continuation lines, plus the line's
// own leading spaces.
std::size_t append_wrapped_line(std::string& out, std::string_view line, std::size_t column,
                                std::size_t indent, std::size_t width) {
  if (line.empty()) {
    out += '\n';
    return 0;
  }
  if (column < indent) {
    out.append(indent - column, ' ');
    column = indent;
  }
  if (column + columns_of(line) <= width) {
    out += line;
    out += '\n';
    return column + columns_of(line);
  }
  std::size_t lead = std::min(line.find_first_not_of(' '), line.size());
  out.append(lead, ' ');
  column += lead;
  line.remove_prefix(lead);
  const std::size_t hang = indent + lead;
  bool line_empty = true;  // nothing but indentation on the output line yet
  auto new_line = [&] {
    out += '\n';
    out.append(hang, ' ');
    column = hang;
    line_empty = true;
  };
  while (!line.empty()) {
    std::size_t space = line.find(' ');
    std::string_view word = line.substr(0, space);
    line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
    if (word.empty()) continue;
    std::size_t word_columns = columns_of(word);
    if (!line_empty && column + 1 + word_columns > width) new_line();
    if (!line_empty) {
      out += ' ';
      ++column;
    }
    // A word wider than the whole text column is cut where the column ends.
    while (hang < width && column + word_columns > width && width - hang < word_columns) {
      std::string_view piece = support::take_code_points(word, width - column);
      out += piece;
      word.remove_prefix(piece.size());
      word_columns = columns_of(word);
      new_line();
    }
    out += word;
    column += word_columns;
    line_empty = false;
  }
  out += '\n';
  return column;
}

// Whether some row's text (with its extras after it) takes more than one
// line of `room` columns.
bool some_row_wraps(const std::vector<Row>& rows, std::size_t room) {
  return std::ranges::any_of(rows, [room](const Row& row) {
    std::size_t columns = columns_of(row.text);
    if (!row.extras.empty()) columns += 1 + columns_of(row.extras);
    return columns > room || row.text.find('\n') != std::string::npos;
  });
}

void append_section(std::string& out, std::string_view title, const std::vector<Row>& rows,
                    bool long_form, std::size_t width) {
  if (rows.empty()) return;
  out += '\n';
  out += title;
  out += ":\n";
  if (long_form) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i != 0) out += '\n';
      out += "  " + rows[i].left + "\n";
      append_wrapped(out, rows[i].text, 0, k_long_indent, width);
      if (!rows[i].extras.empty()) {
        out += '\n';
        append_wrapped(out, rows[i].extras, 0, k_long_indent, width);
      }
    }
    return;
  }
  std::size_t left_width = 0;
  for (const Row& row : rows) left_width = std::max(left_width, columns_of(row.left));
  const std::size_t text_column = 2 + left_width + 2;
  // Beside a wide name column, texts that wrap each go on the lines after
  // their name instead, as in the long help but without its blank lines.
  const bool wide_names = text_column * 5 > width * k_max_name_fifths;
  const bool hanging = width >= text_column + k_min_text_columns &&
                       !(wide_names && some_row_wraps(rows, width - text_column));
  const std::size_t indent = hanging ? text_column : k_long_indent;
  for (const Row& row : rows) {
    out += "  " + row.left;
    if (row.text.empty() && row.extras.empty()) {
      out += '\n';
      continue;
    }
    std::size_t column = 2 + columns_of(row.left);
    if (!hanging) {
      out += '\n';
      column = 0;
    }
    if (row.text.empty()) {
      append_wrapped(out, row.extras, column, indent, width);
      continue;
    }
    column = append_wrapped(out, row.text, column, indent, width);
    if (row.extras.empty()) continue;
    // "[default: x]" is kept in one piece after the text, or starts a line.
    if (column + 1 + columns_of(row.extras) <= width) {
      out.back() = ' ';
      out += row.extras;
      out += '\n';
    } else {
      append_wrapped(out, row.extras, 0, indent, width);
    }
  }
}

}  // namespace

std::size_t choose_help_width(bool is_terminal, std::optional<std::size_t> window_columns,
                              const char* columns_variable) {
  if (!is_terminal) return k_default_help_width;
  std::size_t width = k_default_help_width;
  if (window_columns && *window_columns > 0) {
    width = *window_columns;
  } else if (columns_variable != nullptr) {
    std::string_view text(columns_variable);
    std::size_t parsed = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error == std::errc() && end == text.data() + text.size() && parsed > 0) width = parsed;
  }
  return std::max(width, k_min_help_width);
}

std::string plain_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::vector<std::size_t> closers;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '`') {
      std::size_t close = text.find('`', i + 1);
      if (close == std::string_view::npos) continue;
      std::string_view code = text.substr(i + 1, close - i - 1);
      bool option = code.starts_with('-');
      if (!option) out += '\'';
      out += code;
      if (!option) out += '\'';
      i = close;
      continue;
    }
    if (c == '*' && i + 1 < text.size() && text[i + 1] == '*') {
      ++i;
      continue;
    }
    if (c == '*') {
      if (std::ranges::find(closers, i) != closers.end()) continue;
      if (std::size_t close = emphasis_end(text, i); close != std::string_view::npos) {
        closers.push_back(close);
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::size_t append_wrapped(std::string& out, std::string_view text, std::size_t start,
                           std::size_t indent, std::size_t width) {
  std::size_t column = start;
  while (true) {
    std::size_t end = text.find('\n');
    column = append_wrapped_line(out, text.substr(0, end), column, indent, width);
    if (end == std::string_view::npos) return column;
    text.remove_prefix(end + 1);
    column = 0;
  }
}

std::string arg_display(const ArgSpec& arg) {
  switch (arg.kind) {
    case ArgKind::flag:
      return "--" + std::string(arg.long_name);
    case ArgKind::single:
    case ArgKind::repeated:
      return "--" + std::string(arg.long_name) + " <" + std::string(arg.value_name) + ">";
    case ArgKind::positional:
      return "<" + std::string(arg.value_name) + ">";
    case ArgKind::trailing:
      return "<" + std::string(arg.value_name) + ">...";
  }
  return std::string(arg.id);
}

std::string render_usage(CommandChain chain) {
  std::string usage = command_path(chain);
  const CommandSpec& command = *chain.back();
  if (!command.subcommands.empty()) return usage + " <COMMAND>";
  bool optional_options = std::ranges::any_of(
      command.args, [](const ArgSpec& arg) { return is_option(arg) && !arg.required; });
  if (optional_options) usage += " [OPTIONS]";
  for (const ArgSpec& arg : command.args) {
    if (is_option(arg) && arg.required) usage += " " + arg_display(arg);
  }
  for (const ArgSpec& arg : command.args) {
    if (arg.kind == ArgKind::positional) usage += " " + argument_left(arg);
    if (arg.kind == ArgKind::trailing) usage += " [-- <" + std::string(arg.value_name) + ">...]";
  }
  return usage;
}

std::string render_help(CommandChain chain, bool long_form, std::size_t width) {
  const CommandSpec& command = *chain.back();
  std::string out;
  append_wrapped(
      out,
      plain_text(long_form && !command.long_about.empty() ? command.long_about : command.about), 0,
      0, width);
  out += "\nUsage: " + render_usage(chain) + "\n";

  std::vector<Row> commands;
  for (const CommandSpec* sub : command.subcommands)
    commands.push_back({std::string(sub->name), plain_text(sub->about), {}});
  if (!command.subcommands.empty()) {
    commands.push_back({"help", "Print this message or the help of the given subcommand(s)", {}});
  }
  append_section(out, "Commands", commands, false, width);

  std::vector<Row> arguments;
  std::vector<Row> options;
  for (const ArgSpec& arg : command.args) {
    std::string text = plain_text(long_form && !arg.long_help.empty() ? arg.long_help : arg.help);
    if (is_option(arg)) {
      options.push_back({"    " + arg_display(arg), std::move(text), extras_of(arg)});
    } else {
      arguments.push_back({argument_left(arg), std::move(text), extras_of(arg)});
    }
  }
  std::string help_text = "Print help";
  if (has_long_help(command)) {
    help_text =
        long_form ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')";
  }
  options.push_back({"-h, --help", help_text, {}});
  if (!command.version.empty()) options.push_back({"-V, --version", "Print version", {}});

  std::vector<Row> environment;
  for (const EnvironmentHelp& variable : command.environment)
    environment.push_back({std::string(variable.name), plain_text(variable.text), {}});

  append_section(out, "Arguments", arguments, long_form, width);
  append_section(out, "Options", options, long_form, width);
  append_section(out, "Environment", environment, false, width);
  return out;
}

std::string render_error(CommandChain chain, std::string_view message) {
  std::string out = "error: ";
  out += message;
  out += "\n\nUsage: " + render_usage(chain) + "\n\nFor more information, try '--help'.\n";
  return out;
}

}  // namespace tallyforge::app
