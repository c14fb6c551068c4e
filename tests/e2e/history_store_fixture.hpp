// A run fixture with a history store in its sandbox: recorded claude-code
// mock runs, and `history` subcommands pointed at that store.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/run_fixture.hpp"

namespace tallyforge::e2e {

class HistoryStoreTest : public RunTest {
 protected:
  std::string store() const { return path("H"); }

  // `run --history` named `name` with `prompt` (and `more` arguments), which
  // must succeed; its JSON report.
  nlohmann::json record_run(const std::string& name, const std::string& prompt,
                            Args more = {}) const;
  // The "run" line of a session file (a failure when there is none).
  static nlohmann::json run_line_of(const std::string& session_file);
  // `history SUBCOMMAND --history-dir STORE ARGS…` from `{SUBCOMMAND, ARGS…}`.
  ProcessResult history(Args args) const;
};

}  // namespace tallyforge::e2e
