#include "app/cli/help.hpp"

#include <algorithm>
#include <vector>

namespace tallyforge::app {
namespace {

constexpr std::string_view k_long_indent = "          ";

struct Row {
  std::string left;
  std::string_view text;
  std::string extras;  // "[default: x]", "[possible values: a, b]"
};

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

void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  while (true) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty()) {
      out += indent;
      out += line;
    }
    out += '\n';
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

void append_section(std::string& out, std::string_view title, const std::vector<Row>& rows,
                    bool long_form) {
  if (rows.empty()) return;
  out += '\n';
  out += title;
  out += ":\n";
  if (long_form) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i != 0) out += '\n';
      out += "  " + rows[i].left + "\n";
      append_indented(out, rows[i].text, k_long_indent);
      if (!rows[i].extras.empty()) {
        out += '\n';
        append_indented(out, rows[i].extras, k_long_indent);
      }
    }
    return;
  }
  std::size_t width = 0;
  for (const Row& row : rows) width = std::max(width, row.left.size());
  for (const Row& row : rows) {
    std::string line = "  " + row.left + std::string(width - row.left.size() + 2, ' ');
    line += row.text;
    if (!row.extras.empty()) line += (row.text.empty() ? "" : " ") + row.extras;
    out += line + "\n";
  }
}

}  // namespace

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

std::string render_help(CommandChain chain, bool long_form) {
  const CommandSpec& command = *chain.back();
  std::string out(long_form && !command.long_about.empty() ? command.long_about : command.about);
  out += "\n\nUsage: " + render_usage(chain) + "\n";

  std::vector<Row> commands;
  for (const CommandSpec* sub : command.subcommands)
    commands.push_back({std::string(sub->name), sub->about, {}});
  if (!command.subcommands.empty()) {
    commands.push_back({"help", "Print this message or the help of the given subcommand(s)", {}});
  }
  append_section(out, "Commands", commands, false);

  std::vector<Row> arguments;
  std::vector<Row> options;
  for (const ArgSpec& arg : command.args) {
    std::string_view text = long_form && !arg.long_help.empty() ? arg.long_help : arg.help;
    if (is_option(arg)) {
      options.push_back({"    " + arg_display(arg), text, extras_of(arg)});
    } else {
      arguments.push_back({argument_left(arg), text, extras_of(arg)});
    }
  }
  std::string_view help_text = "Print help";
  if (has_long_help(command)) {
    help_text =
        long_form ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')";
  }
  options.push_back({"-h, --help", help_text, {}});
  if (!command.version.empty()) options.push_back({"-V, --version", "Print version", {}});

  append_section(out, "Arguments", arguments, long_form);
  append_section(out, "Options", options, long_form);
  return out;
}

std::string render_error(CommandChain chain, std::string_view message) {
  std::string out = "error: ";
  out += message;
  out += "\n\nUsage: " + render_usage(chain) + "\n\nFor more information, try '--help'.\n";
  return out;
}

}  // namespace tallyforge::app
