// The inputs of `run` that cannot be used: a prompt with a NUL, a timeout that is not a whole
// number of seconds, a working or output directory that is not there. Each ends with status 2, one
// exact error on standard error, nothing on standard output, and no harness started.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/run_fixture.hpp"

namespace tallyforge::e2e {
namespace {

using namespace std::string_literals;
using RunInputErrors = RunTest;

const std::string k_timeout_usage =
    "\n\nUsage: tallyforge run [OPTIONS] [-- <HARNESS_ARG>...]\n\nFor more information, try "
    "'--help'.\n";

std::string timeout_error(const std::string& value) {
  return "error: invalid value '" + value +
         "' for '--timeout <SECS>': expected a whole number of seconds, from 0 (no timeout) to "
         "18446744073709551615" +
         k_timeout_usage;
}

TEST_F(RunInputErrors, RefusedBeforeAnythingStarts) {
  write_text(path("afile"), "a file, not a directory");
  write_text(path("nul.txt"), "fix\0this"s);
  struct Row {
    std::string name;
    Args args;
    std::string err;  // the whole of standard error
    std::string stdin_text = "";
  };
  const std::string nul =
      " holds a NUL character (U+0000), which a harness cannot receive intact; remove it\n";
  const std::vector<Row> rows = {
      {"a missing working directory",
       {"--cwd", path("missing"), "--prompt", "hi"},
       "tallyforge: could not use `" + path("missing") +
           "` as the working directory (--cwd): No such file or directory (os error 2)\n"},
      {"a working directory that is a file",
       {"--cwd", path("afile"), "--prompt", "hi"},
       "tallyforge: could not use `" + path("afile") +
           "` as the working directory (--cwd): Not a directory (os error 20)\n"},
      {"an output directory that is a file",
       {"--output-dir", path("afile"), "--prompt", "hi"},
       "tallyforge: could not use `" + path("afile") +
           "` as the output directory (--output-dir): Not a directory (os error 20)\n"},
      {"an output directory that cannot be created",
       {"--output-dir", path("afile/out/deeper"), "--prompt", "hi"},
       "tallyforge: could not use `" + path("afile/out/deeper") +
           "` as the output directory (--output-dir): Not a directory (os error 20)\n"},
      {"a negative timeout", {"--timeout", "-1", "--prompt", "hi"}, timeout_error("-1")},
      {"a fractional timeout", {"--timeout", "1.5", "--prompt", "hi"}, timeout_error("1.5")},
      {"a timeout past 64 bits",
       {"--timeout", "18446744073709551616", "--prompt", "hi"},
       timeout_error("18446744073709551616")},
      {"a NUL in a prompt file",
       {"--prompt-file", path("nul.txt")},
       "tallyforge: the prompt from --prompt-file " + path("nul.txt") + nul},
      {"a NUL on standard input",
       {"--prompt-file", "-"},
       "tallyforge: the prompt from standard input (--prompt-file -)" + nul,
       "fix\0this"s},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run_refused(row.args, row.stdin_text).err, row.err);
  }
  EXPECT_FALSE(std::filesystem::exists(path("afile/out")));
  EXPECT_TRUE(temp_leftovers().empty());
}

// An empty prompt file is one prompt, and so is a blank --prompt: the run
// hands each to the harness as it stands.
TEST_F(RunInputErrors, EmptyAndBlankPromptsAreStillPrompts) {
  write_text(path("empty.txt"), "");
  const struct {
    std::string name;
    Args prompts;
    std::size_t results;
  } rows[] = {
      {"an empty prompt file", {"--prompt-file", path("empty.txt")}, 1},
      {"a blank --prompt and an empty file",
       {"--prompt", " \n\t", "--prompt-file", path("empty.txt")},
       2},
      {"empty standard input", {"--prompt-file", "-"}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Args args = {"run", "--format", "json", "--harness", "codex", "--mock-harness", "codex"};
    args.insert(args.end(), row.prompts.begin(), row.prompts.end());
    const ProcessResult result = run(args);
    ASSERT_EQ(result.exit_code, 0) << describe(result);
    const nlohmann::json report = report_of(result);
    ASSERT_EQ(report["results"].size(), row.results);
    for (const nlohmann::json& entry : report["results"]) EXPECT_EQ(entry["status"], "ok");
  }
}

// A timeout beyond the clock's nanoseconds is still a timeout that never
// comes; the run ends normally and the report keeps the harness's answer.
TEST_F(RunInputErrors, HugeTimeoutRunsToTheEnd) {
  const ProcessResult result =
      run({"run", "--format", "json", "--harness", "codex", "--mock-harness", "codex", "--timeout",
           "10000000000", "--prompt", "hi", "--prompt", "again"});
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  const nlohmann::json report = report_of(result);
  ASSERT_EQ(report["results"].size(), 2u);
  for (const nlohmann::json& entry : report["results"]) EXPECT_EQ(entry["status"], "ok");
}

// An output directory that does not exist yet passes the check and is made.
TEST_F(RunInputErrors, MissingOutputDirectoryIsCreated) {
  const ProcessResult result =
      run({"run", "--format", "json", "--harness", "codex", "--mock-harness", "codex",
           "--output-dir", "new/nested", "--prompt", "hi"});
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  EXPECT_EQ(read_text(path("work/new/nested/codex.stdout")), R"({"result":"mock ok"})");
}

}  // namespace
}  // namespace tallyforge::e2e
