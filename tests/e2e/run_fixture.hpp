// Shared set-up of the `run` end-to-end tests: each test gets a fresh
// temporary directory holding HOME, the XDG configuration and state
// directories, TMPDIR and a working directory, and runs the built program
// with a scrubbed environment (only those variables, PATH=/usr/bin:/bin, a
// per-test marker and what the test adds). The marker travels into every
// harness process the run starts, so a test can ask whether any of them is
// still alive afterwards.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/mock_harness_fixture.hpp"
#include "tests/e2e/process_helper.hpp"

namespace tallyforge::e2e {

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string path(const std::string& name) const { return m_dir + "/" + name; }
  std::string tmp() const { return path("tmp"); }
  // Writes the user configuration file.
  void write_config(const std::string& text) const;
  // Writes bin/NAME, an executable that runs the program as the mock
  // harness, for runs whose harness a pooled server starts (the pooled
  // server does not get the run's `--mock-harness`); returns its path.
  std::string write_mock_shim(const std::string& name) const;

  ProcessSpec spec(const Args& args, const Env& env = {}, std::string stdin_text = "") const;
  ProcessResult run(const Args& args, const Env& env = {}, std::string stdin_text = "") const;
  // `run --harness codex --mock-harness codex ARGS`, expected to be refused
  // before anything starts: exit 2, nothing on stdout, no harness started.
  // The caller checks the message on stderr.
  ProcessResult run_refused(const Args& args, std::string stdin_text = "") const;

  // The run's JSON report (the whole of standard output), or a failure.
  static nlohmann::json report_of(const ProcessResult& result);

  // The processes still alive that carry this test's marker.
  std::vector<pid_t> marked_processes() const;
  // Waits until none of them is alive (killed processes take a moment to be
  // reaped by whoever inherits them); true when none is.
  bool nothing_left() const;
  // Files under TMPDIR whose name begins "tallyforge-".
  std::vector<std::string> temp_leftovers() const;

  std::string m_dir;
  std::string m_mark;
};

// What `interrupt` prints when a redirection an earlier interrupt took has
// not yet started as a turn of the harness.
inline constexpr std::string_view k_redirection_waiting_refusal =
    "interrupt refused (no_active_turn): an earlier redirection has not started yet; "
    "interrupt again once it runs\n";

// Polls until `path` holds `needle` (at least `times` times); true when it
// did, false when a patience passed first.
bool wait_for_text(const std::string& path, const std::string& needle, std::size_t times = 1);

// The project slug the stores name a directory by: runs of characters other
// than ASCII letters, digits, "_" and "." become one "-", none at either end.
std::string project_slug_of(const std::string& dir);

}  // namespace tallyforge::e2e
