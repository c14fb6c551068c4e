/*
 * Puts tallyforge command lines together around the fixture's own store, runs them, and hands back
 * a JSON report, a parsed session line or the raw process result.
 */
#include "tests/e2e/history_store_fixture.hpp"

namespace tallyforge::e2e {

nlohmann::json HistoryStoreTest::record_run(const std::string& name, const std::string& prompt,
                                            Args more) const {
  Args args = {"run",       "--history",   "--history-dir",  store(),
               "--harness", "claude-code", "--mock-harness", "claude-code",
               "--format",  "json",        "--history-name", name,
               "--prompt",  prompt};
  args.insert(args.end(), more.begin(), more.end());
  const ProcessResult result = run(args);
  EXPECT_EQ(result.exit_code, 0) << describe(result);
  return report_of(result);
}

nlohmann::json HistoryStoreTest::run_line_of(const std::string& session_file) {
  for (const std::string& text : lines_of(read_text(session_file).value_or(""))) {
    // With exceptions off, text that is no JSON parses to a discarded value, which is no object
    // and so is skipped.
    nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
    if (line.is_object() && line["type"] == "run") return line;
  }
  ADD_FAILURE() << "no run line in " << session_file;
  return {};
}

ProcessResult HistoryStoreTest::history(Args args) const {
  // The subcommand has to stay first: {"list", "--format", "json"} becomes `history list
  // --history-dir STORE --format json`.
  args.insert(args.begin() + (args.empty() ? 0 : 1), {"--history-dir", store()});
  args.insert(args.begin(), "history");
  return run(args);
}

}  // namespace tallyforge::e2e
