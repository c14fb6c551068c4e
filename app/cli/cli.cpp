/*
 * Defines the root of the command line and turns process arguments into one typed value for the
 * chosen subcommand. Static command tables feed both the parser and the help renderer. parse_cli
 * runs the parser over the words after the program path, then hands its matches to
 * commands_from_matches, which picks a record converter by subcommand name. Failures from either
 * stage leave parse_cli as a CliExit, so the caller handles one error type.
 */
#include "app/cli/cli.hpp"

#include <string_view>
#include <vector>

#include "app/mock_harness/mock_variables.hpp"
#include "app/version.hpp"

namespace tallyforge::app {
namespace {

// This command declares no options of its own. Its environment table is rendered by render_help in
// table order as an "Environment" section, which is why the long text can speak of "the order
// listed".
constinit const CommandSpec k_mock_harness_command{
    .name = "mock-harness",
    .about =
        "Act as a deterministic fake provider process, scripted by MOCK_* env variables. "
        "Usually selected through `run --mock-harness <ID>`",
    .long_about =
        "Act as a deterministic fake provider process, scripted by MOCK_* env variables. "
        "Usually selected through `run --mock-harness <ID>`.\n"
        "\n"
        "The variables are consulted in the order listed: the start-up ones act first, then the "
        "first mode whose variable is set decides what the process does, and with none set it "
        "gives the default reply. Besides a MOCK_EXIT status, the mock exits 0 at a normal end, "
        "1 on a scripted failure, 2 on an unusable variable value and 101 on a fatal stop.",
    .environment = mock_harness::k_mock_variables,
};

// Help lists the commands in this order and adds its own "help" row at the end. A command added
// here also needs a branch in commands_from_matches, or choosing it ends in the "wasn't
// recognized" error.
constinit const CommandSpec* const k_root_subcommands[] = {
    &k_run_command,          &k_list_command,    &k_detect_command, &k_config_command,
    &k_sync_command,         &k_init_command,    &k_gate_command,   &k_mock_command,
    &k_mock_harness_command, &k_history_command, &k_usage_command,  &k_interrupt_command,
};

}  // namespace

// The line breaks in the long text are kept by the help renderer, so a width below the longest
// line wraps each line separately and leaves ragged short ones. A non-empty version is what makes
// help list "-V, --version".
constinit const CommandSpec k_root_command{
    .name = "tallyforge",
    .about =
        "One CLI across many agentic coding harnesses. Readable by default; --format json "
        "(or --compact) for programmatic consumers.",
    .long_about =
        "tallyforge drives Claude Code, Codex, OpenCode, Goose, Qwen Code, Crush, Copilot\n"
        "CLI, and Cursor through a single non-interactive interface, running them as a\n"
        "fallback chain (the first that can run does; --run-mode parallel runs them all\n"
        "at once) and returning one stable JSON shape.\n"
        "\n"
        "Subcommands print a human-readable text view to stdout by default; pass\n"
        "--format json (or --compact, which implies it) for the JSON document that is\n"
        "the programmatic contract. Diagnostics go to stderr. `run` uses the\n"
        "`default` approval mode (each harness's normal posture, mapped to its cleanest\n"
        "non-interactive variant) unless told otherwise — pass --mode\n"
        "<read-only|plan|default|edit|auto|bypass> to choose another (or --bypass,\n"
        "shorthand for --mode bypass, to approve everything).\n"
        "\n"
        "Defaults come from layered config files: a user-level config.toml (the platform\n"
        "config dir, or $TALLYFORGE_CONFIG) under a project-level tallyforge.toml /\n"
        ".tallyforge.toml discovered upward from the working directory. Each field also\n"
        "has a TALLYFORGE_<FIELD> environment override (e.g. TALLYFORGE_MODEL,\n"
        "TALLYFORGE_TIMEOUT, TALLYFORGE_HARNESSES) that beats the files. Full precedence,\n"
        "lowest first: built-in defaults < user file < project file < environment < CLI\n"
        "flags. --no-config (or TALLYFORGE_NO_CONFIG=1) ignores files AND env overrides;\n"
        "--config <path> (repeatable) replaces discovery with the named files, each later\n"
        "file overriding the earlier ones and each file's `extends` chain beneath it (the\n"
        "env overrides still apply on top).",
    .subcommands = k_root_subcommands,
    .version = k_version,
};

std::expected<Commands, UsageError> commands_from_matches(const ArgMatches& matches, int argc,
                                                          char** argv) {
  // The matches are nested: for `tallyforge history clear`, this is the `history` level, and
  // history_args_from_matches descends to `clear` itself.
  const ArgMatches* sub = matches.subcommand();
  if (sub == nullptr) {
    return std::unexpected(UsageError{"a subcommand is required but one was not provided"});
  }
  std::string_view name = sub->command().name;
  // This branch is written out because the variant holds RunArgs through a unique_ptr: the
  // finished record has to be moved to the heap first, while the other records are stored by
  // value.
  if (name == "run") {
    auto args = run_args_from_matches(*sub);
    if (!args) return std::unexpected(std::move(args.error()));
    return Commands{std::make_unique<RunArgs>(std::move(*args))};
  }
  if (name == "list") return as_part_of<Commands>(list_args_from_matches(*sub));
  if (name == "detect") return as_part_of<Commands>(detect_args_from_matches(*sub));
  if (name == "config") return as_part_of<Commands>(config_args_from_matches(*sub));
  if (name == "sync") return as_part_of<Commands>(sync_args_from_matches(*sub));
  if (name == "init") return as_part_of<Commands>(init_args_from_matches(*sub));
  if (name == "gate") return as_part_of<Commands>(gate_args_from_matches(*sub));
  if (name == "mock") return as_part_of<Commands>(mock_args_from_matches(*sub));
  // The record keeps the argv pointer without copying the strings, so the array must outlive the
  // returned value. It receives the full process arguments, not the parsed matches.
  if (name == "mock-harness") return Commands{MockHarnessArgs{argc, argv}};
  if (name == "history") return as_part_of<Commands>(history_args_from_matches(*sub));
  if (name == "usage") return as_part_of<Commands>(usage_args_from_matches(*sub));
  if (name == "interrupt") return as_part_of<Commands>(interrupt_args_from_matches(*sub));
  // Reached when a command is in the table but has no branch above.
  return std::unexpected(
      UsageError{"the subcommand '" + std::string(name) + "' wasn't recognized"});
}

std::expected<Cli, CliExit> parse_cli(int argc, char** argv, std::size_t help_width) {
  // Skips argv[0], so an argc of 3 gives two words. With an argc of 0 the range starts at argv
  // itself and is empty; adding 1 there would put its start past its end. The views borrow the
  // argv strings.
  std::vector<std::string_view> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto matches = parse_command_line(k_root_command, words, help_width);
  if (!matches) return std::unexpected(std::move(matches.error()));
  auto commands = commands_from_matches(*matches, argc, argv);
  // A conversion error is only a UsageError, so it is combined with the root command and the
  // matches to form the CliExit this function returns.
  if (!commands)
    return std::unexpected(usage_error_exit(k_root_command, *matches, commands.error()));
  return Cli{std::move(*commands)};
}

}  // namespace tallyforge::app
