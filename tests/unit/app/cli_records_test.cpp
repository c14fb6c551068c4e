// Command lines the grammar accepts, and the records they parse into.
#include "app/cli/cli.hpp"
#include "tests/unit/app/cli_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tallyforge::app {
namespace {

using domain::EmitFormat;
using testing::joined;
using testing::parse_words;
using Paths = std::vector<std::filesystem::path>;
using Texts = std::vector<std::string>;

// The RunArgs alternative sits behind a unique_ptr, so the outer star follows that pointer, which
// must not be null. std::get throws std::bad_variant_access if the words parsed as another
// command, which fails the test. The reference points into what cli owns, so it is valid while cli
// lives.
const RunArgs& run_of(const Cli& cli) { return *std::get<std::unique_ptr<RunArgs>>(cli.command); }

// History commands are a variant inside a variant: the outer get selects HistoryArgs, the inner
// one selects the subcommand. T has to be the exact alternative type, since std::get does not
// match a base class.
template <class T>
const T& history_of(const Cli& cli) {
  return std::get<T>(std::get<HistoryArgs>(cli.command).command);
}

// One table row: a command line already split into words, and the checks to run on its parsed
// record. std::function lets lambdas of different types share one vector.
struct Accepted {
  std::vector<std::string> words;
  std::function<void(const Cli&)> check;
};

// Parses the rows in order and hands each result to its own check. The ASSERT below returns from
// this function, so a row that fails to parse also skips the rows after it, while a failed EXPECT
// inside a check lets the table go on. ASSERT macros also require the void return type.
void expect_accepted(const std::vector<Accepted>& rows) {
  for (const Accepted& row : rows) {
    // Failures are reported at a line inside a lambda or in this shared loop. The trace adds the
    // row's words to the message, so the failing command line can be told apart from its
    // neighbours.
    SCOPED_TRACE(joined(row.words));
    // The result lives until the end of the iteration, which keeps the references that the checks
    // take from it valid.
    auto cli = parse_words(row.words);
    // This has to come before the dereference below. The streamed error text is evaluated only
    // when the assertion fails, so cli.error() is not touched on success.
    ASSERT_TRUE(cli.has_value()) << cli.error().text;
    row.check(*cli);
  }
}

// The first row sets a long list of run options in one command line. Its text and number values
// differ from one another, so a value stored in the wrong field shows up as a mismatch. Later rows
// cover negated flags, defaults, dash-led values, comma splitting and number limits.
TEST(CliRecords, RunOptionsFillTheirFields) {
  expect_accepted({
      {{"run",
        "--harness",
        "a,b",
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
        "--model",
        "m2",
        "--system",
        "s",
        "--reasoning",
        "high",
        "--resume",
        "S",
        "--fork",
        "--session-dir",
        "sd",
        "--control",
        "--output-format",
        "stream-json",
        "--events",
        "--stream",
        "--mock-rules",
        "mr",
        "--spy-file",
        "sf",
        "--schema",
        "sc",
        "--schema-max-retries",
        "3",
        "--server-overloaded-max-retries",
        "4",
        "--output-dir",
        "od",
        "--timeout",
        "30",
        "--cwd",
        "wd",
        "--env",
        "A=1",
        "--env",
        "B=2",
        "--mode",
        "edit",
        "--permit-prompts",
        "--config",
        "c1",
        "--config",
        "c2",
        "--max-parallel",
        "5",
        "--batch-strategy",
        "min-tokens",
        "--run-mode",
        "parallel",
        "--bin",
        "codex=/b",
        "--require-available",
        "--history",
        "--history-dir",
        "hd",
        "--history-pointer-file",
        "hp",
        "--history-name",
        "hn",
        "--history-label",
        "k=v",
        "--format",
        "json",
        "--",
        "-x",
        "--y",
        "z"},
       [](const Cli& cli) {
         const RunArgs& run = run_of(cli);
         EXPECT_FALSE(run.all);
         // The single word "a,b" becomes two entries, split at the comma.
         EXPECT_EQ(run.harness, (Texts{"a", "b"}));
         EXPECT_EQ(run.mock_harness, (Texts{"m"}));
         EXPECT_EQ(run.exclude, (Texts{"e"}));
         EXPECT_EQ(run.prompt, (Texts{"p"}));
         EXPECT_EQ(run.prompt_file, (Texts{"pf"}));
         // Repeating the option appends, and the order on the command line is kept.
         EXPECT_EQ(run.model, (Texts{"m1", "m2"}));
         EXPECT_EQ(run.system, "s");
         EXPECT_EQ(run.reasoning, "high");
         // An option that was not given stays an empty optional, which is distinct from an empty
         // string.
         EXPECT_EQ(run.system_file, std::nullopt);
         // --resume and --fork are folded into one ResumeRequest: the session text "S" and the
         // flag set to true.
         EXPECT_EQ(run.resume, (domain::ResumeRequest{"S", true}));
         EXPECT_EQ(run.session, std::nullopt);
         EXPECT_EQ(run.session_dir, std::filesystem::path("sd"));
         EXPECT_TRUE(run.control);
         EXPECT_EQ(run.output_format, domain::OutputFormat::stream_json);
         EXPECT_TRUE(run.events);
         EXPECT_EQ(run.stream, true);
         EXPECT_EQ(run.mock_rules, std::filesystem::path("mr"));
         EXPECT_EQ(run.spy_file, std::filesystem::path("sf"));
         EXPECT_EQ(run.schema, std::filesystem::path("sc"));
         // The u suffix keeps both sides of the comparison unsigned and avoids a sign-compare
         // warning.
         EXPECT_EQ(run.schema_max_retries, 3u);
         EXPECT_EQ(run.server_overloaded_max_retries, 4u);
         EXPECT_EQ(run.output_dir, std::filesystem::path("od"));
         EXPECT_EQ(run.timeout, 30u);
         EXPECT_EQ(run.cwd, std::filesystem::path("wd"));
         // Assignments are kept as raw text in the order given; "A=1" is not separated into key
         // and value at this stage.
         EXPECT_EQ(run.env, (Texts{"A=1", "B=2"}));
         EXPECT_EQ(run.mode, domain::PermissionMode::edit);
         EXPECT_TRUE(run.permit_prompts);
         EXPECT_EQ(run.config, (Paths{"c1", "c2"}));
         EXPECT_FALSE(run.no_config);
         EXPECT_EQ(run.max_parallel, 5u);
         EXPECT_EQ(run.batch_strategy, domain::BatchStrategy::min_tokens);
         EXPECT_EQ(run.run_mode, domain::RunMode::parallel);
         EXPECT_FALSE(run.print_command);
         EXPECT_EQ(run.bin, (Texts{"codex=/b"}));
         EXPECT_TRUE(run.require_available);
         EXPECT_EQ(run.history, true);
         EXPECT_EQ(run.history_dir, std::filesystem::path("hd"));
         EXPECT_EQ(run.history_pointer_file, std::filesystem::path("hp"));
         EXPECT_EQ(run.history_name, "hn");
         EXPECT_EQ(run.history_label, (Texts{"k=v"}));
         // --format json selects the pretty form. The compact form comes from --compact, as the
         // next row shows.
         EXPECT_EQ(run.format, EmitFormat::pretty_json);
         // The "--" separator is dropped and the words after it are kept verbatim, so "-x" and
         // "--y" are not read as options.
         EXPECT_EQ(run.passthrough, (Texts{"-x", "--y", "z"}));
       }},
      {{"run", "--session", "n", "--system-file", "-", "--prompt-file", "-", "--no-stream",
        "--no-bypass", "--no-config", "--print-command", "--no-history", "--compact"},
       [](const Cli& cli) {
         const RunArgs& run = run_of(cli);
         EXPECT_EQ(run.session, "n");
         // A bare "-" is accepted as a value for both file options and is stored as that text.
         EXPECT_EQ(run.system_file, "-");
         // prompt_file is a list even for one use, whereas system_file holds a single value.
         EXPECT_EQ(run.prompt_file, (Texts{"-"}));
         // Comparing with false demands a definite value: an empty optional would not equal it, so
         // an ignored --no-stream could not pass here.
         EXPECT_EQ(run.stream, false);
         // --no-bypass stores an explicit default_ mode. That differs from giving no mode option,
         // where the field stays empty, as in the bare "run" row.
         EXPECT_EQ(run.mode, domain::PermissionMode::default_);
         EXPECT_TRUE(run.no_config);
         EXPECT_TRUE(run.print_command);
         EXPECT_EQ(run.history, false);
         EXPECT_EQ(run.format, EmitFormat::compact_json);
       }},
      {{"run"},
       [](const Cli& cli) {
         // The grammar accepts run with no harness, no prompt and no other option, so a demand for
         // them cannot be placed in the parser without breaking this row.
         const RunArgs& run = run_of(cli);
         EXPECT_FALSE(run.all);
         EXPECT_TRUE(run.harness.empty());
         // These stay empty so that later code can tell "not given" from a value the user chose.
         EXPECT_EQ(run.mode, std::nullopt);
         EXPECT_EQ(run.timeout, std::nullopt);
         EXPECT_EQ(run.batch_strategy, std::nullopt);
         // Without a format option the result is text. An explicit "--format text" gives
         // text_explicit in the list rows below.
         EXPECT_EQ(run.format, EmitFormat::text);
         EXPECT_TRUE(run.passthrough.empty());
       }},
      // Only --prompt and --system take a word that begins with "-".
      {{"run", "--prompt", "--foo", "--prompt", "---", "--prompt", "--", "--prompt", "-",
        "--system", "-x", "--all", "--bypass", "--exclude", "x"},
       [](const Cli& cli) {
         const RunArgs& run = run_of(cli);
         // --prompt takes the next word whatever it looks like. The "--" here is therefore a
         // prompt value and does not end the options, which is why --system, --all and --bypass
         // after it are still recognised.
         EXPECT_EQ(run.prompt, (Texts{"--foo", "---", "--", "-"}));
         EXPECT_EQ(run.system, "-x");
         EXPECT_TRUE(run.all);
         // --bypass fills the same mode field as --mode and --no-bypass, with the bypass value.
         EXPECT_EQ(run.mode, domain::PermissionMode::bypass);
         EXPECT_EQ(run.exclude, (Texts{"x"}));
       }},
      // Comma-separated options split; prompts and --bin never do.
      {{"run", "--harness", "a,b", "--harness", "c", "--prompt", "a,b", "--bin", "x=/p,q",
        "--exclude", "d,,e"},
       [](const Cli& cli) {
         const RunArgs& run = run_of(cli);
         // Splitting and repetition combine into one flat list: "a,b" gives two entries, then "c"
         // is appended as the third.
         EXPECT_EQ(run.harness, (Texts{"a", "b", "c"}));
         EXPECT_EQ(run.prompt, (Texts{"a,b"}));
         // The comma is part of the path after "x=", so splitting here would cut one entry into
         // "x=/p" and "q".
         EXPECT_EQ(run.bin, (Texts{"x=/p,q"}));
         // The empty piece between two commas is kept: "d,,e" gives three entries, the middle one
         // empty.
         EXPECT_EQ(run.exclude, (Texts{"d", "", "e"}));
       }},
      // Integer edges: the largest values, a leading "+", the attached form.
      {{"run", "--schema-max-retries", "4294967295", "--server-overloaded-max-retries=0",
        "--timeout", "18446744073709551615", "--max-parallel", "+3", "--model="},
       [](const Cli& cli) {
         const RunArgs& run = run_of(cli);
         // This is 2^32 - 1, the largest unsigned 32-bit value. One more would not fit in 32 bits.
         EXPECT_EQ(run.schema_max_retries, 4294967295u);
         EXPECT_EQ(run.server_overloaded_max_retries, 0u);
         // This is 2^64 - 1, so the timeout needs a full 64-bit unsigned field; a narrower one
         // could not hold it.
         EXPECT_EQ(run.timeout, 18446744073709551615u);
         EXPECT_EQ(run.max_parallel, 3u);
         // The attached form with nothing after "=" counts as a given, empty value. The list has
         // one empty string and is not itself empty.
         EXPECT_EQ(run.model, (Texts{""}));
       }},
      // A path may be any bytes; "--" alone ends the options with nothing after it.
      {{"run", "--cwd", "dir\xff", "--"},
       [](const Cli& cli) {
         // The byte 0xff cannot occur in valid UTF-8, so this row fails if path arguments are
         // validated or re-encoded as UTF-8 text. The closing quote must follow the escape
         // directly, because further hex digits would be read as part of it.
         EXPECT_EQ(run_of(cli).cwd, std::filesystem::path("dir\xff"));
         EXPECT_TRUE(run_of(cli).passthrough.empty());
       }},
  });
}

// Shared by the list rows, which look at the output format alone.
EmitFormat list_format(const Cli& cli) { return std::get<ListArgs>(cli.command).format; }

// Covers list, detect, config, sync, init, gate, mock and mock-harness. Naming the struct in
// std::get is itself a check: if the words parsed into another command, it throws before any field
// is compared.
TEST(CliRecords, ViewSetupAndHookCommands) {
  expect_accepted({
      {{"list"}, [](const Cli& cli) { EXPECT_EQ(list_format(cli), EmitFormat::text); }},
      {{"list", "--compact"},
       [](const Cli& cli) { EXPECT_EQ(list_format(cli), EmitFormat::compact_json); }},
      {{"list", "--format", "json", "--compact"},
       [](const Cli& cli) { EXPECT_EQ(list_format(cli), EmitFormat::compact_json); }},
      {{"list", "--format", "text"},
       [](const Cli& cli) { EXPECT_EQ(list_format(cli), EmitFormat::text_explicit); }},
      {{"detect", "--harness", "codex,goose", "--harness", "crush", "--exclude", "x", "--bin",
        "a=b", "--config", "f1", "--config", "f2", "--require-available", "--format", "json"},
       [](const Cli& cli) {
         const auto& detect = std::get<DetectArgs>(cli.command);
         EXPECT_FALSE(detect.all);
         // The comma list comes first and the repeated option is appended after it, the same rule
         // as for run.
         EXPECT_EQ(detect.harness, (Texts{"codex", "goose", "crush"}));
         EXPECT_EQ(detect.exclude, (Texts{"x"}));
         EXPECT_EQ(detect.bin, (Texts{"a=b"}));
         EXPECT_EQ(detect.config, (Paths{"f1", "f2"}));
         EXPECT_FALSE(detect.no_config);
         EXPECT_TRUE(detect.require_available);
         EXPECT_EQ(detect.format, EmitFormat::pretty_json);
       }},
      {{"detect", "--all", "--exclude", "codex", "--no-config"},
       [](const Cli& cli) {
         const auto& detect = std::get<DetectArgs>(cli.command);
         EXPECT_TRUE(detect.all);
         EXPECT_TRUE(detect.no_config);
       }},
      {{"config", "--cwd", "d", "--config", "f", "--format", "text"},
       [](const Cli& cli) {
         const auto& config = std::get<ConfigArgs>(cli.command);
         EXPECT_EQ(config.cwd, std::filesystem::path("d"));
         EXPECT_EQ(config.config, (Paths{"f"}));
         // An explicit "--format text" is recorded as text_explicit, not text, so the record still
         // shows that the user asked for it.
         EXPECT_EQ(config.format, EmitFormat::text_explicit);
       }},
      {{"sync", "--cwd", "d", "--harness", "codex,claude-code", "--harness", "goose", "--check",
        "--exact", "--global", "--no-config", "--compact"},
       [](const Cli& cli) {
         const auto& sync = std::get<SyncArgs>(cli.command);
         EXPECT_EQ(sync.cwd, std::filesystem::path("d"));
         EXPECT_EQ(sync.harness, (Texts{"codex", "claude-code", "goose"}));
         // The four flags are joined in one expression, so a failure says that at least one is
         // false but not which.
         EXPECT_TRUE(sync.check && sync.exact && sync.global && sync.no_config);
         EXPECT_EQ(sync.format, EmitFormat::compact_json);
       }},
      {{"init"},
       [](const Cli& cli) {
         const auto& init = std::get<InitArgs>(cli.command);
         // The positional path is optional, and the parser fills in this relative default when it
         // is absent.
         EXPECT_EQ(init.path, std::filesystem::path("tallyforge.toml"));
         EXPECT_FALSE(init.force);
       }},
      {{"init", "./a.toml", "--force"},
       [](const Cli& cli) {
         const auto& init = std::get<InitArgs>(cli.command);
         // Path equality compares the elements as written, so this also requires that the leading
         // "./" is kept and not normalised away.
         EXPECT_EQ(init.path, std::filesystem::path("./a.toml"));
         EXPECT_TRUE(init.force);
       }},
      {{"gate", "claude-code"},
       [](const Cli& cli) {
         const auto& gate = std::get<GateArgs>(cli.command);
         EXPECT_EQ(gate.harness, "claude-code");
         // Without the option this stays empty, while the reason below receives its default text
         // during parsing.
         EXPECT_EQ(gate.deny_if_contains, std::nullopt);
         EXPECT_EQ(gate.reason, "blocked by tallyforge gate");
       }},
      {{"gate", "--deny-if-contains", "rm -rf", "--reason", "no", "codex"},
       [](const Cli& cli) {
         const auto& gate = std::get<GateArgs>(cli.command);
         // The positional harness is found after the options here and before them in the mock row,
         // so its place among them is free.
         EXPECT_EQ(gate.harness, "codex");
         // The rows pass words directly without a shell, so "rm -rf" is one argument containing a
         // space.
         EXPECT_EQ(gate.deny_if_contains, "rm -rf");
         EXPECT_EQ(gate.reason, "no");
       }},
      {{"mock", "codex", "--rules", "r.json", "--spy-file", "s.jsonl"},
       [](const Cli& cli) {
         const auto& mock = std::get<MockArgs>(cli.command);
         EXPECT_EQ(mock.harness, "codex");
         EXPECT_EQ(mock.rules, std::filesystem::path("r.json"));
         EXPECT_EQ(mock.spy_file, std::filesystem::path("s.jsonl"));
       }},
      {{"mock-harness"},
       [](const Cli& cli) { EXPECT_EQ(std::get<MockHarnessArgs>(cli.command).argc, 2); }},
  });
}

// The usage rows cover defaults, explicit values and the --all form. The interrupt rows compare a
// minimal command with one that sets every field checked.
TEST(CliRecords, UsageAndInterrupt) {
  expect_accepted({
      {{"usage"},
       [](const Cli& cli) {
         const auto& usage = std::get<UsageArgs>(cli.command);
         EXPECT_FALSE(usage.all);
         EXPECT_TRUE(usage.harness.empty());
         // usage gets a default of 60 from the parser, unlike run, whose timeout stays empty when
         // not given.
         EXPECT_EQ(usage.timeout, 60u);
         EXPECT_EQ(usage.format, EmitFormat::text);
       }},
      {{"usage", "--harness", "claude-code,codex", "--harness", "qwen", "--bin",
        "claude-code=/opt/claude", "--bin", "codex=/opt/a,b", "--cwd", "d", "--timeout", "3600",
        "--config", "c", "--compact"},
       [](const Cli& cli) {
         const auto& usage = std::get<UsageArgs>(cli.command);
         EXPECT_EQ(usage.harness, (Texts{"claude-code", "codex", "qwen"}));
         // As for run, the comma in "/opt/a,b" stays inside one entry, while the harness list on
         // the same command line is split.
         EXPECT_EQ(usage.bin, (Texts{"claude-code=/opt/claude", "codex=/opt/a,b"}));
         EXPECT_EQ(usage.cwd, std::filesystem::path("d"));
         EXPECT_EQ(usage.timeout, 3600u);
         EXPECT_EQ(usage.config, (Paths{"c"}));
         EXPECT_EQ(usage.format, EmitFormat::compact_json);
       }},
      {{"usage", "--all", "--exclude", "cursor,goose", "--timeout", "1", "--no-config"},
       [](const Cli& cli) {
         const auto& usage = std::get<UsageArgs>(cli.command);
         EXPECT_TRUE(usage.all);
         // --exclude splits at commas here too, giving two entries from one word.
         EXPECT_EQ(usage.exclude, (Texts{"cursor", "goose"}));
         EXPECT_EQ(usage.timeout, 1u);
         EXPECT_TRUE(usage.no_config);
       }},
      {{"interrupt", "--session", "alpha"},
       [](const Cli& cli) {
         const auto& interrupt = std::get<InterruptArgs>(cli.command);
         EXPECT_EQ(interrupt.session, "alpha");
         // Empty here means that --input was not given. The next row passes an empty string, which
         // is kept as a value.
         EXPECT_EQ(interrupt.input, std::nullopt);
         EXPECT_EQ(interrupt.session_dir, std::nullopt);
         EXPECT_EQ(interrupt.cwd, std::nullopt);
         EXPECT_EQ(interrupt.format, EmitFormat::text);
       }},
      {{"interrupt", "--input", "", "--session", "Not A Name", "--session-dir", "sd", "--cwd", "wd",
        "--format", "json", "--compact"},
       [](const Cli& cli) {
         const auto& interrupt = std::get<InterruptArgs>(cli.command);
         // The session is stored as given, spaces included, so the parser does not apply a name
         // rule for this command.
         EXPECT_EQ(interrupt.session, "Not A Name");
         // An optional holding "" is not equal to an empty optional, so this separates "--input
         // with no text" from no --input at all.
         EXPECT_EQ(interrupt.input, "");
         EXPECT_EQ(interrupt.session_dir, std::filesystem::path("sd"));
         EXPECT_EQ(interrupt.cwd, std::filesystem::path("wd"));
         // --compact following --format json gives the compact form, as it does for list.
         EXPECT_EQ(interrupt.format, EmitFormat::compact_json);
       }},
  });
}

// Each row goes through both variant levels in history_of, so it checks the choice of subcommand
// as well as the fields.
TEST(CliRecords, HistorySubcommands) {
  expect_accepted({
      {{"history", "list"},
       [](const Cli& cli) {
         const auto& list = history_of<HistoryListArgs>(cli);
         EXPECT_EQ(list.variant, std::nullopt);
         EXPECT_EQ(list.project, std::nullopt);
         // Joined with "or", this passes only if all three flags are false.
         EXPECT_FALSE(list.all_projects || list.all_time || list.no_config);
         EXPECT_EQ(list.since, std::nullopt);
         EXPECT_EQ(list.days, std::nullopt);
         EXPECT_TRUE(list.config.empty());
         EXPECT_EQ(list.format, EmitFormat::text);
       }},
      {{"history", "list", "--variant", "work_1", "--project", "p", "--since", "2024-02-29",
        "--history-dir", "h", "--format", "json", "--config", "c"},
       [](const Cli& cli) {
         const auto& list = history_of<HistoryListArgs>(cli);
         EXPECT_EQ(list.variant, "work_1");
         EXPECT_EQ(list.project, std::filesystem::path("p"));
         // 29 February exists because 2024 is a leap year. The expected value comes from the
         // domain parser, and value() must hold a date, so the row compares parsed dates and not
         // strings.
         EXPECT_EQ(list.since, domain::parse_utc_date("2024-02-29").value());
         EXPECT_EQ(list.history_dir, std::filesystem::path("h"));
         EXPECT_EQ(list.format, EmitFormat::pretty_json);
         EXPECT_EQ(list.config, (Paths{"c"}));
       }},
      {{"history", "list", "--days", "+3", "--all-projects", "--no-config"},
       [](const Cli& cli) {
         const auto& list = history_of<HistoryListArgs>(cli);
         // A leading "+" is accepted for days as well: "+3" reads as 3.
         EXPECT_EQ(list.days, 3u);
         EXPECT_TRUE(list.all_projects);
         EXPECT_TRUE(list.no_config);
       }},
      {{"history", "list", "--days", "4294967295", "--variant", std::string(64, 'v')},
       [](const Cli& cli) { EXPECT_EQ(history_of<HistoryListArgs>(cli).days, 4294967295u); }},
      {{"history", "show", "alpha"},
       [](const Cli& cli) {
         const auto& show = history_of<HistoryShowArgs>(cli);
         EXPECT_EQ(show.session, "alpha");
         EXPECT_FALSE(show.last);
       }},
      {{"history", "show", "--last", "--all", "--days", "7", "--project", "p", "--compact"},
       [](const Cli& cli) {
         const auto& show = history_of<HistoryShowArgs>(cli);
         // --last stands in for the positional session, which stays empty. The "alpha" row above
         // is the reverse case.
         EXPECT_EQ(show.session, std::nullopt);
         EXPECT_TRUE(show.last && show.all);
         EXPECT_EQ(show.days, 7u);
         EXPECT_EQ(show.project, std::filesystem::path("p"));
         EXPECT_EQ(show.format, EmitFormat::compact_json);
       }},
      {{"history", "show", "0190f7c4-1c2d-7e3f-8a4b-5c6d7e8f9a0b", "--all-time"},
       [](const Cli& cli) {
         const auto& show = history_of<HistoryShowArgs>(cli);
         // An id-shaped argument goes into the same field as the name "alpha" and is compared as
         // plain text.
         EXPECT_EQ(show.session, "0190f7c4-1c2d-7e3f-8a4b-5c6d7e8f9a0b");
         EXPECT_TRUE(show.all_time);
       }},
      {{"history", "watch"},
       [](const Cli& cli) {
         const auto& watch = history_of<HistoryWatchArgs>(cli);
         // watch has its own format type, and its default is jsonl, where the other history
         // commands default to or use EmitFormat.
         EXPECT_EQ(watch.format, WatchFormat::jsonl);
         EXPECT_FALSE(watch.events || watch.all_time || watch.all_projects || watch.no_config);
         EXPECT_EQ(watch.after, std::nullopt);
         EXPECT_EQ(watch.session, std::nullopt);
         EXPECT_TRUE(watch.label.empty());
       }},
      {{"history",
        "watch",
        "--format",
        "text",
        "--events",
        "--after",
        "not-checked-here",
        "--label",
        "a=1",
        "--label",
        "b=2",
        "--variant",
        "v",
        "--session",
        "my-run",
        "--project",
        "p",
        "--history-dir",
        "h",
        "--config",
        "c"},
       [](const Cli& cli) {
         const auto& watch = history_of<HistoryWatchArgs>(cli);
         EXPECT_EQ(watch.format, WatchFormat::text);
         EXPECT_TRUE(watch.events);
         // The cursor text is carried through unchanged. This arbitrary word would be rejected if
         // the parser began to check its form.
         EXPECT_EQ(watch.after, "not-checked-here");
         EXPECT_EQ(watch.label, (Texts{"a=1", "b=2"}));
         EXPECT_EQ(watch.variant, "v");
         // The optional must hold a value before it is dereferenced below. A failed ASSERT returns
         // from this lambda alone, so the remaining rows still run.
         ASSERT_TRUE(watch.session.has_value());
         // Unlike show, watch sorts its session text into a type while parsing. "my-run" becomes a
         // SessionName; the longer word in the next row becomes a SessionId.
         ASSERT_TRUE(std::holds_alternative<domain::SessionName>(*watch.session));
         EXPECT_EQ(std::get<domain::SessionName>(*watch.session).text(), "my-run");
         EXPECT_EQ(watch.project, std::filesystem::path("p"));
         EXPECT_EQ(watch.history_dir, std::filesystem::path("h"));
         EXPECT_EQ(watch.config, (Paths{"c"}));
       }},
      {{"history", "watch", "--session", "my-run-20250101T120000Z-4242", "--days", "1",
        "--all-projects"},
       [](const Cli& cli) {
         const auto& watch = history_of<HistoryWatchArgs>(cli);
         ASSERT_TRUE(watch.session.has_value());
         // The same option yields the other alternative for a name followed by a time stamp and a
         // number. The whole word is kept as the id's text, including the "my-run" prefix.
         ASSERT_TRUE(std::holds_alternative<domain::SessionId>(*watch.session));
         EXPECT_EQ(std::get<domain::SessionId>(*watch.session).text(),
                   "my-run-20250101T120000Z-4242");
         EXPECT_EQ(watch.days, 1u);
         EXPECT_TRUE(watch.all_projects);
       }},
      {{"history", "clear", "--all-projects", "--yes", "--history-dir", "h", "--compact"},
       [](const Cli& cli) {
         const auto& clear = history_of<HistoryClearArgs>(cli);
         EXPECT_TRUE(clear.all_projects && clear.yes);
         // --all-projects does not fill in a project path; the two are recorded separately.
         EXPECT_EQ(clear.project, std::nullopt);
         EXPECT_EQ(clear.history_dir, std::filesystem::path("h"));
         EXPECT_EQ(clear.format, EmitFormat::compact_json);
       }},
      {{"history", "clear", "--project", "p", "--config", "c"},
       [](const Cli& cli) {
         const auto& clear = history_of<HistoryClearArgs>(cli);
         EXPECT_EQ(clear.project, std::filesystem::path("p"));
         // The parser accepts clear without --yes and records that it was absent, leaving the
         // consequence to the code that runs the command.
         EXPECT_FALSE(clear.yes);
         EXPECT_EQ(clear.config, (Paths{"c"}));
       }},
      {{"history", "reindex", "--history-dir", "h", "--compact", "--config", "a"},
       [](const Cli& cli) {
         const auto& reindex = history_of<HistoryReindexArgs>(cli);
         EXPECT_EQ(reindex.history_dir, std::filesystem::path("h"));
         EXPECT_EQ(reindex.config, (Paths{"a"}));
         EXPECT_EQ(reindex.format, EmitFormat::compact_json);
       }},
      {{"history", "pointers", "ptr.jsonl", "--format", "json"},
       [](const Cli& cli) {
         const auto& pointers = history_of<HistoryPointersArgs>(cli);
         // The file is a positional argument. In the next row "--" comes first, so "-odd" is taken
         // as a file name and not as an option.
         EXPECT_EQ(pointers.file, "ptr.jsonl");
         EXPECT_EQ(pointers.format, EmitFormat::pretty_json);
       }},
      {{"history", "pointers", "--", "-odd"},
       [](const Cli& cli) { EXPECT_EQ(history_of<HistoryPointersArgs>(cli).file, "-odd"); }},
  });
}

// Gives the same options to both subcommands and compares the resulting fields, so that a change
// to the options of one without the other is noticed.
TEST(CliRecords, MigrateAndReindexReadAlike) {
  std::vector<std::string> options = {"--history-dir", "h", "--no-config", "--format", "json"};
  std::vector<std::string> migrate = {"history", "migrate"};
  std::vector<std::string> reindex = {"history", "reindex"};
  // The options go after the two subcommand words. Inserting copies them, so the same list serves
  // both command lines.
  migrate.insert(migrate.end(), options.begin(), options.end());
  reindex.insert(reindex.end(), options.begin(), options.end());
  auto migrated = parse_words(migrate);
  auto reindexed = parse_words(reindex);
  // Both results are dereferenced below, so both must hold a value first.
  ASSERT_TRUE(migrated && reindexed);
  // history_of needs the exact alternative type, so the two records are fetched separately and
  // then viewed through HistoryStoreArgs for comparison. The references point into migrated and
  // reindexed, which must outlive them.
  const HistoryStoreArgs& a = history_of<HistoryMigrateArgs>(*migrated);
  const HistoryStoreArgs& b = history_of<HistoryReindexArgs>(*reindexed);
  EXPECT_EQ(a.history_dir, b.history_dir);
  EXPECT_EQ(a.config, b.config);
  EXPECT_EQ(a.no_config, b.no_config);
  // Equality alone would also hold if both commands left the flag unset, so this pins the shared
  // value to true.
  EXPECT_TRUE(a.no_config);
  EXPECT_EQ(a.format, b.format);
}

}  // namespace
}  // namespace tallyforge::app
