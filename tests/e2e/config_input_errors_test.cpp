// Configuration and input files as a user gets them wrong: what is not a
// regular file, a misspelt `--bin` id, `init` aimed at a directory, a huge
// key; and the program's own files under umask 002.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/run_fixture.hpp"

namespace tallyforge::e2e {
namespace {

namespace fs = std::filesystem;

const std::string k_valid_ids = "claude-code, codex, opencode, goose, qwen, crush, copilot, cursor";

class ConfigInputErrors : public RunTest {
 protected:
  std::string work(const std::string& name) const { return path("work/" + name); }

  // A mocked codex run with `extra` arguments.
  static Args run_with(std::initializer_list<std::string> extra) {
    Args args = {"run", "--harness", "codex", "--mock-harness", "codex", "--prompt", "hi"};
    args.insert(args.end(), extra);
    return args;
  }
};

TEST_F(ConfigInputErrors, EachInputErrorIsRefusedBeforeAnythingRuns) {
  fs::create_directory(work("adir"));
  ASSERT_EQ(::mkfifo(work("fifo").c_str(), 0600), 0);
  write_text(work("named.toml"), "extends = \"fifo\"\n");
  write_text(work("escape.toml"), "harnesses = [\"a\\u001b[2Jb\"]\n");
  struct Case {
    const char* name;
    Args args;
    std::string err;
  };
  const Case cases[] = {
      {"init aimed at a directory",
       {"init", "adir"},
       "adir already exists; pass --force to overwrite it (nothing was written)"},
      {"init --force aimed at a directory",
       {"init", "--force", "adir/"},
       "could not write starter config `adir/`: Is a directory (os error 21)"},
      {"init --force aimed at a FIFO",
       {"init", "--force", "fifo"},
       "could not write starter config `fifo`: not a regular file (a FIFO)"},
      {"detect with a misspelt --bin id",
       {"detect", "--bin", "cladue-code=/bin/sh"},
       "unknown harness id `cladue-code`. valid ids: " + k_valid_ids},
      {"run with a misspelt --bin id", run_with({"--bin", "cladue-code=/bin/sh"}),
       "unknown harness id `cladue-code`. valid ids: " + k_valid_ids},
      {"a directory as config file",
       {"config", "--config", "adir"},
       "could not read config file `adir`: not a regular file (a directory)"},
      {"a device as config file",
       {"config", "--config", "/dev/zero"},
       "could not read config file `/dev/zero`: not a regular file (a character device)"},
      {"an extends target that is a FIFO",
       {"config", "--config", "named.toml"},
       "invalid config file `named.toml`: `extends = \"fifo\"` names `fifo`, which could not be "
       "read: not a regular file (a FIFO)"},
      {"a device as schema", run_with({"--schema", "/dev/zero"}),
       "could not read schema file `/dev/zero`: not a regular file (a character device)"},
      {"a FIFO as schema", run_with({"--schema", "fifo"}),
       "could not read schema file `fifo`: not a regular file (a FIFO)"},
      {"a directory as system prompt file", run_with({"--system-file", "adir"}),
       "could not read system prompt file `adir`: not a regular file (a directory)"},
      // What an error quotes reaches the terminal without its escape byte.
      {"an escape sequence in a configured harness id",
       {"config", "--config", "escape.toml"},
       "invalid config file `escape.toml`: unknown harness id `a [2Jb`. valid ids: " + k_valid_ids},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = run(c.args);
    EXPECT_EQ(result.exit_code, 2) << describe(result);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "tallyforge: " + c.err + "\n");
  }
  EXPECT_TRUE(fs::is_empty(work("adir")));
  EXPECT_TRUE(nothing_left());
}

// Input files are read whole, so one past the size limit is refused, naming
// it, before it is read: a sparse file costs no disk and reading it would
// cost all the memory. A device past the limit is refused once it has given
// more, and a pipe within it is read as ever.
TEST_F(ConfigInputErrors, InputFilesPastTheSizeLimitAreRefusedNamingThem) {
  const std::string huge = work("huge");
  write_text(huge, "");
  fs::resize_file(huge, (std::uintmax_t{65} << 20));  // sparse
  fs::create_symlink(huge, work("huge.toml"));
  write_text(work("child.toml"), "extends = \"huge.toml\"\n");
  const std::string too_large = "`: larger than 64 MiB";
  struct Case {
    Args args;
    std::string err;
  };
  const Case cases[] = {
      {{"config", "--config", "huge.toml"}, "could not read config file `huge.toml" + too_large},
      {{"config", "--config", "child.toml"},
       "invalid config file `child.toml`: `extends = \"huge.toml\"` names `huge.toml`, which "
       "could not be read: larger than 64 MiB"},
      {run_with({"--schema", huge}), "could not read schema file `" + huge + too_large},
      {run_with({"--system-file", huge}), "could not read system prompt file `" + huge + too_large},
      {run_with({"--prompt-file", huge}), "could not read prompt file `" + huge + too_large},
      {run_with({"--prompt-file", "/dev/zero"}),
       "could not read prompt file `/dev/zero" + too_large},
      {run_with({"--mock-rules", huge}), "could not read mock rules file `" + huge + too_large},
      {{"mock", "codex", "--rules", huge}, "could not read mock rules file `" + huge + too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const ProcessResult result = run(c.args);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 2) << describe(result);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "tallyforge: " + c.err + "\n");
  }

  // The project's own file, found by the search from the working directory.
  fs::create_symlink(huge, work("tallyforge.toml"));
  const ProcessResult project = run({"config"});
  EXPECT_EQ(project.exit_code, 2) << describe(project);
  EXPECT_EQ(project.err, "tallyforge: could not read config file `" + work("tallyforge.toml") +
                             too_large + "\n");
  EXPECT_TRUE(nothing_left());
}

// A FIFO is no rules file: reading one would wait for a writer that may
// never come, holding the run (or the harness's tool call) until killed.
TEST_F(ConfigInputErrors, AMockRulesFifoIsRefusedAndAPromptPipeIsRead) {
  const std::string fifo = work("rules-fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const Args& args :
       {run_with({"--mock-rules", fifo}), Args{"mock", "codex", "--rules", fifo}}) {
    SCOPED_TRACE(args.front());
    const ProcessResult result = run(args);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 2) << describe(result);
    EXPECT_EQ(result.err, "tallyforge: could not read mock rules file `" + fifo +
                              "`: not a regular file (a FIFO)\n");
  }

  // `--prompt-file <(printf ...)`: the shell hands over a pipe.
  ProcessSpec piped = spec({}, {{"MOCK_ARGV_FILE", path("argv")}});
  piped.argv = {"/bin/bash", "-c",
                "exec '" + std::string(TALLYFORGE_BINARY) +
                    "' run --harness codex --mock-harness codex "
                    "--prompt-file <(printf 'from a pipe')"};
  const ProcessResult result = run_process(piped);
  EXPECT_EQ(result.exit_code, 0) << describe(result);
  EXPECT_NE(read_text(path("argv")).value_or("").find("from a pipe"), std::string::npos);
  EXPECT_TRUE(nothing_left());
}

TEST_F(ConfigInputErrors, AHugeKeyIsCutInTheMessage) {
  const std::string key(10 * 1024 * 1024, 'k');
  write_text(work("big.toml"), key + " = 1\n");
  write_text(work("ids.toml"), "harnesses = [\"" + key + "\"]\n");
  const std::string kept(300, 'k');

  const ProcessResult big = run({"config", "--config", "big.toml"});
  EXPECT_EQ(big.exit_code, 2);
  EXPECT_EQ(big.err.substr(0, big.err.find(", expected")),
            "tallyforge: invalid config file `big.toml`: line 1, column 1: unknown key `" + kept +
                "\u2026 (10485760 bytes)`");
  EXPECT_EQ(big.err.substr(big.err.find('\n')), "\n  1 | " + kept + "\u2026\n    | ^\n");

  const ProcessResult ids = run({"config", "--config", "ids.toml"});
  EXPECT_EQ(ids.exit_code, 2);
  EXPECT_EQ(ids.err, "tallyforge: invalid config file `ids.toml`: unknown harness id `" + kept +
                         "\u2026 (10485760 bytes)`. valid ids: " + k_valid_ids + "\n");
}

TEST_F(ConfigInputErrors, InitThenConfigWorksUnderAGroupWritableUmask) {
  const UmaskScope umask(002);
  const ProcessResult init = run({"init"});
  ASSERT_EQ(init.exit_code, 0) << describe(init);
  // init never gives the group write, whatever the umask (a group with
  // other members would make every later command refuse the file); one the
  // user makes group-writable in their own private group is still read.
  EXPECT_EQ(file_mode(work("tallyforge.toml")), 0644u);
  fs::permissions(work("tallyforge.toml"), static_cast<fs::perms>(0664));
  const ProcessResult config = run({"config", "--compact"});
  EXPECT_EQ(config.exit_code, 0) << describe(config);
  EXPECT_EQ(config.err, "");
}

TEST_F(ConfigInputErrors, ARelativeBinIsStartedWhereItWasFoundWhateverTheCwd) {
  fs::create_directories(work("relbin"));
  fs::create_directories(work("cwdd"));
  write_text(work("relbin/goose"), "#!/bin/sh\necho from-goose\n");
  fs::permissions(work("relbin/goose"), fs::perms::owner_all);
  const ProcessResult result = run({"run", "--format", "json", "--harness", "goose", "--bin",
                                    "goose=./relbin/goose", "--cwd", "cwdd", "--prompt", "hi"});
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  const nlohmann::json report = report_of(result);
  const nlohmann::json& goose = report["results"][0];
  EXPECT_EQ(goose["status"], "ok");
  EXPECT_EQ(goose["stdout"], "from-goose\n");
  EXPECT_EQ(goose["bin"], "./relbin/goose");
  EXPECT_EQ(goose["command"][0], work("./relbin/goose"));
}

}  // namespace
}  // namespace tallyforge::e2e
