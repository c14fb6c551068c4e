// `run` options into the engine's run request, and the option table that
// joins each parser row to the field it fills.
#include "app/cli/run_args.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "app/cli/cli.hpp"
#include "core/support/text/enum_names.hpp"
#include "tests/unit/app/cli_test_support.hpp"

namespace tallyforge::app {
namespace {

using domain::PermissionMode;
using domain::ResumeRequest;
using domain::RunRequest;
using testing::joined;
using testing::parse_words;
using Texts = std::vector<std::string>;

// Parses the words as a `run` command line and returns the request part of the result. The name
// "run" goes in front here and Argv adds "tallyforge" before it, so {"--all"} is parsed as
// `tallyforge run --all`.
RunRequest request_of(std::vector<std::string> words) {
  words.insert(words.begin(), "run");
  auto cli = parse_words(words);
  // An ASSERT cannot be used in a function that returns a value, so a failed parse is recorded
  // here and the caller goes on with an empty request. The words were copied into parse_words, so
  // they can still be printed.
  EXPECT_TRUE(cli.has_value()) << joined(words) << ": " << (cli ? "" : cli.error().text);
  if (!cli) return {};
  return *std::get<std::unique_ptr<RunArgs>>(cli->command);
}

// Covers options that share a field: a flag and its opposite, --resume with --fork, and lists
// gathered from repeated options.
TEST(RunArgs, FlagPairsAndGroupsMerge) {
  struct Row {
    std::vector<std::string> words;
    std::function<void(const RunRequest&)> check;
  };
  const std::vector<Row> rows = {
      {{},
       [](const RunRequest& r) {
         // Without options these fields stay unset rather than false or zero, so a later reader
         // can tell "not given" from `--no-stream` or `--schema-max-retries 0`.
         EXPECT_EQ(r.mode, std::nullopt);
         EXPECT_EQ(r.stream, std::nullopt);
         EXPECT_EQ(r.history, std::nullopt);
         EXPECT_EQ(r.resume, std::nullopt);
         EXPECT_EQ(r.schema_max_retries, std::nullopt);
       }},
      {{"--no-bypass"}, [](const RunRequest& r) { EXPECT_EQ(r.mode, PermissionMode::default_); }},
      {{"--bypass"}, [](const RunRequest& r) { EXPECT_EQ(r.mode, PermissionMode::bypass); }},
      {{"--mode", "plan"}, [](const RunRequest& r) { EXPECT_EQ(r.mode, PermissionMode::plan); }},
      {{"--stream"}, [](const RunRequest& r) { EXPECT_EQ(r.stream, true); }},
      {{"--no-stream"}, [](const RunRequest& r) { EXPECT_EQ(r.stream, false); }},
      {{"--history"}, [](const RunRequest& r) { EXPECT_EQ(r.history, true); }},
      {{"--no-history"}, [](const RunRequest& r) { EXPECT_EQ(r.history, false); }},
      {{"--resume", "S", "--fork"},
       [](const RunRequest& r) {
         // Two options fill one value: --resume gives the session and --fork sets the second
         // member, which is false when the flag is absent.
         EXPECT_EQ(r.resume, (ResumeRequest{"S", true}));
       }},
      {{"--resume", "S"},
       [](const RunRequest& r) {
         EXPECT_EQ(r.resume, (ResumeRequest{"S", false}));
       }},
      {{"--schema-max-retries", "0"},
       [](const RunRequest& r) { EXPECT_EQ(r.schema_max_retries, 0u); }},
      {{"--harness", "a,b", "--harness", "c", "--exclude", "d"},
       [](const RunRequest& r) {
         // Commas split a value and repeated options append in order, so "a,b" followed by "c"
         // gives three entries.
         EXPECT_EQ(r.harness, (Texts{"a", "b", "c"}));
         EXPECT_EQ(r.exclude, (Texts{"d"}));
       }},
      {{"--system", "", "--", "--flag", "-f", "word"},
       [](const RunRequest& r) {
         // An empty value still counts as given, so the field holds "" and is not unset.
         EXPECT_EQ(r.system, "");
         // After `--` words are taken as they stand, even those that look like options.
         EXPECT_EQ(r.passthrough, (Texts{"--flag", "-f", "word"}));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(joined(row.words));
    row.check(request_of(row.words));
  }
}

// Gives the text options values that differ from one another, such as "sf", "sd" and "sp", so two
// options wired to each other's field show up as a mismatch. A new request option needs a word
// pair here and a line in the expected request.
TEST(RunArgs, EveryOtherFieldIsFilled) {
  RunRequest request = request_of({"--all",
                                   "--mock-harness",
                                   "m",
                                   "--exclude",
                                   "e",
                                   "--prompt",
                                   "p",
                                   "--prompt-file",
                                   "pf",
                                   "--model",
                                   "m1",
                                   "--reasoning",
                                   "low",
                                   "--system-file",
                                   "sf",
                                   "--session-dir",
                                   "sd",
                                   "--control",
                                   "--output-format",
                                   "json",
                                   "--events",
                                   "--mock-rules",
                                   "mr",
                                   "--spy-file",
                                   "sp",
                                   "--schema",
                                   "sc",
                                   "--server-overloaded-max-retries",
                                   "7",
                                   "--output-dir",
                                   "od",
                                   "--timeout",
                                   "0",
                                   "--cwd",
                                   "wd",
                                   "--env",
                                   "K=V",
                                   "--permit-prompts",
                                   "--config",
                                   "c",
                                   "--max-parallel",
                                   "2",
                                   "--batch-strategy",
                                   "speed",
                                   "--run-mode",
                                   "fallback",
                                   "--bin",
                                   "codex=/x",
                                   "--require-available",
                                   "--history-dir",
                                   "hd",
                                   "--history-pointer-file",
                                   "hp",
                                   "--history-name",
                                   "hn",
                                   "--history-label",
                                   "a=b"});
  // Starts from the defaults, so a field that no line below sets is expected to keep its default.
  RunRequest expected;
  expected.all = true;
  expected.mock_harness = {"m"};
  expected.exclude = {"e"};
  expected.prompt = {"p"};
  expected.prompt_file = {"pf"};
  expected.model = {"m1"};
  expected.reasoning = "low";
  expected.system_file = "sf";
  expected.session_dir = "sd";
  expected.control = true;
  expected.output_format = domain::OutputFormat::json;
  expected.events = true;
  expected.mock_rules = "mr";
  expected.spy_file = "sp";
  expected.schema = "sc";
  expected.server_overloaded_max_retries = 7;
  expected.output_dir = "od";
  // Zero is a value that was given, not the same as leaving out --timeout.
  expected.timeout = 0;
  expected.cwd = "wd";
  expected.env = {"K=V"};
  expected.permit_prompts = true;
  expected.config = {"c"};
  expected.max_parallel = 2;
  expected.batch_strategy = domain::BatchStrategy::speed;
  expected.run_mode = domain::RunMode::fallback;
  expected.bin = {"codex=/x"};
  expected.require_available = true;
  expected.history_dir = "hd";
  expected.history_pointer_file = "hp";
  expected.history_name = "hn";
  expected.history_label = {"a=b"};
  EXPECT_EQ(request, expected);

  // Parsed on a line of their own, because the long line above already gives --config.
  RunRequest no_config = request_of({"--no-config", "--print-command"});
  EXPECT_TRUE(no_config.no_config);
  EXPECT_TRUE(no_config.print_command);
}

// The format options are accepted by the parser but leave the request equal to that of a bare
// `run`.
TEST(RunArgs, TheFormatIsNotPartOfTheRequest) {
  EXPECT_EQ(request_of({"--format", "text"}), request_of({}));
  EXPECT_EQ(request_of({"--compact"}), request_of({}));
}

// The ids a space-separated list of a row names.
std::vector<std::string_view> words_of(std::string_view list) {
  // The words are views into the caller's text, so that text must outlive them. An empty list
  // gives no words, and two spaces in a row would give an empty one.
  std::vector<std::string_view> words;
  while (!list.empty()) {
    const std::size_t space = list.find(' ');
    words.push_back(list.substr(0, space));
    // Without the check for npos, adding 1 would wrap to 0, substr would return the whole list
    // again and the loop would not end. For "a b" the rest is "b" after the first pass and empty
    // after the second.
    list = space == std::string_view::npos ? std::string_view() : list.substr(space + 1);
  }
  return words;
}

// The parser row a request field of type T is read from.
template <class T>
void expect_row_reads(const ArgSpec& arg) {
  using Path = std::filesystem::path;
  // The branch is picked at compile time from the exact field type. A field of a new type falls
  // through to the last branch, which takes it for an optional enum, so such a type needs a branch
  // of its own.
  if constexpr (std::is_same_v<T, bool>) {
    EXPECT_EQ(arg.kind, ArgKind::flag);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    // A list of texts may be filled by a repeated option or by the trailing words, so both kinds
    // pass.
    EXPECT_TRUE(arg.kind == ArgKind::repeated || arg.kind == ArgKind::trailing);
    EXPECT_TRUE(arg.value_kind == ValueKind::text || arg.value_kind == ValueKind::checked);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    EXPECT_EQ(arg.kind, ArgKind::single);
    EXPECT_TRUE(arg.value_kind == ValueKind::text || arg.value_kind == ValueKind::checked);
  } else if constexpr (std::is_same_v<T, std::optional<Path>>) {
    EXPECT_EQ(arg.kind, ArgKind::single);
    EXPECT_TRUE(arg.value_kind == ValueKind::path || arg.value_kind == ValueKind::path_or_empty);
  } else if constexpr (std::is_same_v<T, std::vector<Path>>) {
    EXPECT_EQ(arg.kind, ArgKind::repeated);
    EXPECT_EQ(arg.value_kind, ValueKind::path);
  } else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) {
    // A number may come with its own check, which explains what it accepts;
    // the fill still reads it against the row's limit.
    EXPECT_EQ(arg.kind, ArgKind::single);
    EXPECT_TRUE(arg.value_kind == ValueKind::unsigned_int ||
                (arg.value_kind == ValueKind::checked && arg.check != nullptr));
    // The row's limit has to equal the largest value of the field, so that a number too big for it
    // is refused while parsing.
    EXPECT_EQ(arg.int_max, UINT64_MAX);
  } else if constexpr (std::is_same_v<T, std::optional<std::uint32_t>>) {
    EXPECT_EQ(arg.kind, ArgKind::single);
    EXPECT_EQ(arg.value_kind, ValueKind::unsigned_int);
    // With this limit 4294967296 is refused as too large; a wider limit would let it through to a
    // field that cannot hold it.
    EXPECT_EQ(arg.int_max, UINT32_MAX);
  } else {
    using E = typename T::value_type;
    EXPECT_EQ(arg.kind, ArgKind::single);
    EXPECT_EQ(arg.value_kind, ValueKind::choice);
    // Every token the parser accepts names a member, so the reading never
    // meets a value it cannot convert.
    for (std::string_view token : words_of(arg.choices)) {
      // Ties the row's list of choices to the enum's name table: a token added to one but not to
      // the other fails here.
      EXPECT_TRUE(support::enum_from_name<E>(token).has_value()) << token;
    }
  }
}

// Visitor for the target of a run option, with one overload for each way a row can fill the
// request. It holds the row by reference, so it must not outlive the option it was built from.
struct ExpectRowReadsTarget {
  const ArgSpec& arg;

  // Matches a pointer to a request field. The pointer itself is not used; it is there so that T is
  // deduced as the field's type.
  template <class T>
  void operator()(T RunRequest::*) const {
    expect_row_reads<T>(arg);
  }
  // The row has to be a flag whatever T is, since T is the type of the field and says nothing
  // about words on the command line.
  template <class T>
  void operator()(const Preset<T>&) const {
    EXPECT_EQ(arg.kind, ArgKind::flag);
  }
  // The resume row is checked like an optional text field, although the request stores a
  // ResumeRequest that also holds the fork choice.
  void operator()(ResumeSession) const { expect_row_reads<std::optional<std::string>>(arg); }
  void operator()(ForkResumed) const {
    EXPECT_EQ(arg.kind, ArgKind::flag);
    // The fork choice is stored inside the resume request, so without --resume there would be no
    // session for it to belong to.
    EXPECT_EQ(arg.needs, "resume");
  }
  // These rows fill no request field, so there is no field type to compare and the id alone is
  // checked.
  void operator()(ReportFormatPair) const {
    EXPECT_TRUE(arg.id == "format" || arg.id == "compact");
  }
};

// Walks the option table and the parser's rows side by side. The table's order is part of what is
// checked, since row i of one must be row i of the other.
TEST(RunArgs, EveryRowReadsTheKindOfValueItsFieldHolds) {
  // An ASSERT, because the loop indexes the parser's rows by the table's size and would read past
  // their end if they were fewer.
  ASSERT_EQ(k_run_command.args.size(), run_options().size());
  std::set<std::string_view> ids;
  for (std::size_t i = 0; i < run_options().size(); ++i) {
    const RunOption& option = run_options()[i];
    SCOPED_TRACE(std::string(option.arg.id));
    EXPECT_EQ(k_run_command.args[i].id, option.arg.id);
    // insert reports false for an id already seen, so a duplicate row fails here.
    EXPECT_TRUE(ids.insert(option.arg.id).second);
    std::visit(ExpectRowReadsTarget{option.arg}, option.target);
  }
}

// The ids that rows name in conflicts, needs and required_unless are checked
// only once the whole line is read; a misspelt one would surface as a
// grammar fault at run time, so walk every command's rows here.
void expect_named_ids_declared(const CommandSpec& command, const std::string& path) {
  // All ids are collected before any name is looked up, so a row may refer to one declared further
  // down.
  std::set<std::string_view> declared;
  for (const ArgSpec& arg : command.args) declared.insert(arg.id);
  for (const ArgSpec& arg : command.args) {
    std::vector<std::string_view> named = words_of(arg.conflicts);
    for (std::string_view id : words_of(arg.needs)) named.push_back(id);
    // Holds a single id rather than a list. When unset it is skipped, because an empty id would
    // fail the lookup.
    if (!arg.required_unless.empty()) named.push_back(arg.required_unless);
    for (std::string_view id : named) {
      EXPECT_TRUE(declared.contains(id)) << path << " " << arg.id << " names " << id;
    }
  }
  for (const CommandSpec* sub : command.subcommands) {
    // Each command starts with its own set of ids, so a subcommand's row cannot name an argument
    // declared by its parent. The path grows by one name per level, as in "tallyforge run", and
    // shows where a failure lies.
    expect_named_ids_declared(*sub, path + " " + std::string(sub->name));
  }
}

TEST(RunArgs, EveryIdARowNamesIsDeclaredInItsCommand) {
  expect_named_ids_declared(k_root_command, "tallyforge");
}

}  // namespace
}  // namespace tallyforge::app
