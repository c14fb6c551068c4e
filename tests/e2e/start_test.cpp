// The built program's start: roles chosen by the internal switches, help and
// usage errors, the dispatcher's error line, and closed or broken standard
// streams. The program runs in a temporary HOME with a small fork/exec
// helper of its own, so a fault in the program's process code cannot hide
// itself here.
#include "core/domain/errors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/sandbox.hpp"

namespace {

using tallyforge::e2e::Launch;
using tallyforge::e2e::ProcessResult;

class StartTest : public ::testing::Test {
 protected:
  ProcessResult run(const Launch& launch) const { return m_sandbox.run(launch); }

 private:
  tallyforge::e2e::Sandbox m_sandbox;
};

constexpr const char* k_mock_reply = R"({"result":"mock ok"})";

TEST_F(StartTest, NoArgumentsPrintsTheHelpOnStderr) {
  ProcessResult outcome = run({});
  EXPECT_EQ(outcome.exit_code, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err.rfind("One CLI across many agentic coding harnesses.", 0), 0u);
  EXPECT_NE(outcome.err.find("\nUsage: tallyforge <COMMAND>\n"), std::string::npos);
}

TEST_F(StartTest, VersionAndHelpGoToStdout) {
  ProcessResult version = run({.args = {"--version"}});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "tallyforge 0.25.1\n");
  EXPECT_EQ(version.err, "");

  ProcessResult help = run({.args = {"help", "history"}});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Usage: tallyforge history <COMMAND>"), std::string::npos);
  EXPECT_EQ(help.err, "");
}

TEST_F(StartTest, HelpOnAPipeIsEightyColumnsWide) {
  // COLUMNS speaks for a terminal only; a pipe gets the default width.
  ProcessResult help = run({.args = {"run", "--help"}, .env = {"COLUMNS=200"}});
  EXPECT_EQ(help.exit_code, 0);
  std::size_t widest = 0;
  for (std::size_t start = 0; start < help.out.size();) {
    std::size_t end = help.out.find('\n', start);
    std::string_view line = std::string_view(help.out).substr(start, end - start);
    std::size_t columns = 0;
    for (char c : line) columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    widest = std::max(widest, columns);
    start = end == std::string::npos ? help.out.size() : end + 1;
  }
  EXPECT_LE(widest, 80u) << help.out;
  EXPECT_GE(widest, 70u) << help.out;
}

TEST_F(StartTest, UsageErrorIsOneMessageWithStatusTwo) {
  ProcessResult outcome = run({.args = {"run", "--model", "--foo"}});
  EXPECT_EQ(outcome.exit_code, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err,
            "error: a value is required for '--model <MODEL>' but none was supplied\n\n"
            "Usage: tallyforge run [OPTIONS] [-- <HARNESS_ARG>...]\n\n"
            "For more information, try '--help'.\n");
}

TEST_F(StartTest, MockHarnessSwitchBypassesTheGrammar) {
  // The empty value counts, and a word the grammar would refuse reaches it.
  ProcessResult by_switch =
      run({.args = {"--bogus"}, .env = {"TALLYFORGE_INTERNAL_MOCK_HARNESS="}});
  EXPECT_EQ(by_switch.exit_code, 0);
  EXPECT_EQ(by_switch.out, k_mock_reply);
  EXPECT_EQ(by_switch.err, "");

  ProcessResult by_subcommand = run({.args = {"mock-harness"}});
  EXPECT_EQ(by_subcommand.exit_code, 0);
  EXPECT_EQ(by_subcommand.out, k_mock_reply);
  EXPECT_EQ(by_subcommand.err, "");
}

TEST_F(StartTest, SweeperSwitchWinsOverMockAndGrammar) {
  const std::string refusal =
      "tallyforge: TALLYFORGE_INTERNAL_APP_SERVER_SWEEPER= is not a shared app-server "
      "pool entry: its name is no pool key\n";
  for (bool with_mock : {false, true}) {
    SCOPED_TRACE(with_mock);
    Launch launch{.args = {"--version"}, .env = {"TALLYFORGE_INTERNAL_APP_SERVER_SWEEPER="}};
    if (with_mock) launch.env.push_back("TALLYFORGE_INTERNAL_MOCK_HARNESS=1");
    ProcessResult outcome = run(launch);
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, refusal);
  }
}

TEST_F(StartTest, ClosedOrBrokenStandardStreams) {
  ProcessResult no_stdout = run({.args = {"--version"}, .close_stdin = true, .close_stdout = true});
  EXPECT_EQ(no_stdout.signal, 0);
  EXPECT_EQ(no_stdout.exit_code, 0);

  // A report with nowhere to go never crashes the command.
  ProcessResult stub =
      run({.args = {"usage", "--harness", "goose"}, .close_stdin = true, .close_stdout = true});
  EXPECT_EQ(stub.signal, 0);
  EXPECT_EQ(stub.exit_code, 0) << stub.err;

  ProcessResult no_stderr = run({.args = {"bogus"}, .close_stderr = true});
  EXPECT_EQ(no_stderr.signal, 0);
  EXPECT_EQ(no_stderr.exit_code, 2);

  // A reader that went away makes writes fail; it never kills the process.
  ProcessResult broken = run({.args = {"--help"}, .broken_stdout = true});
  EXPECT_EQ(broken.signal, 0);
  EXPECT_EQ(broken.exit_code, 0);
}

}  // namespace
