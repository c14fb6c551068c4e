// `history watch` through the built program: the backlog and a run that
// lands while it watches, read through `| head`, and the end once the
// reader has gone (status 0, no process left behind).
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/history_store_fixture.hpp"

namespace tallyforge::e2e {
namespace {

using nlohmann::json;

class HistoryWatchE2e : public HistoryStoreTest {
 protected:
  // One recorded mock run; its history id.
  std::string record(const std::string& name) {
    return run_line_of(record_run(name, "hello " + name)["history_file"])["history_id"];
  }

  // `tallyforge history watch ARGS | head -n LINES`; the watch's own exit
  // status goes to standard error as "watch exit N".
  ProcessSpec watch_through_head(Args args, int lines) const {
    args.insert(args.begin(), {"history", "watch", "--history-dir", store()});
    ProcessSpec piped = spec(args);
    Args argv = {
        "/bin/sh", "-c",
        "( \"$0\" \"$@\"; echo \"watch exit $?\" >&2 ) | head -n " + std::to_string(lines)};
    argv.insert(argv.end(), piped.argv.begin(), piped.argv.end());
    piped.argv = argv;
    return piped;
  }

  // The history ids of the record envelopes, one per line.
  static std::vector<std::string> watch_record_ids(const std::string& out) {
    std::vector<std::string> ids;
    for (const std::string& line : lines_of(out)) {
      EXPECT_TRUE(line.starts_with(R"({"type":"record","record":{"schema_version":)")) << line;
      ids.push_back(json::parse(line)["record"]["history_id"].get<std::string>());
    }
    return ids;
  }
};

TEST_F(HistoryWatchE2e, TheBacklogGoesThroughHeadAndTheWatchEndsWithItsReader) {
  const std::string first = record("alpha");
  record("beta");

  const ProcessResult result = run_process(watch_through_head({}, 1));
  EXPECT_EQ(result.exit_code, 0) << describe(result);
  EXPECT_EQ(result.err, "watch exit 0\n");
  EXPECT_EQ(watch_record_ids(result.out), std::vector<std::string>{first});
  EXPECT_TRUE(nothing_left());

  const ProcessResult text = run_process(watch_through_head({"--format", "text"}, 1));
  EXPECT_EQ(text.err, "watch exit 0\n") << describe(text);
  EXPECT_TRUE(text.out.find("  [claude-code] ok\n") != std::string::npos) << text.out;
  EXPECT_TRUE(nothing_left());
}

TEST_F(HistoryWatchE2e, ARunThatLandsWhileWatchingIsDeliveredOnce) {
  const std::string before = record("alpha");
  Process watch(watch_through_head({}, 2));
  const std::string during = record("beta");
  const ProcessResult result = watch.finish();
  EXPECT_EQ(result.exit_code, 0) << describe(result);
  EXPECT_EQ(result.err, "watch exit 0\n");
  EXPECT_EQ(watch_record_ids(result.out), (std::vector<std::string>{before, during}));
  EXPECT_TRUE(nothing_left());
}

TEST_F(HistoryWatchE2e, BadOptionsAreRefusedBeforeAnythingIsPrinted) {
  const struct {
    const char* name;
    Args args;
    std::string err;
  } cases[] = {
      {"a cursor that is no UUID",
       {"--after", "nope"},
       "tallyforge: invalid history cursor `nope`: expected a UUID\n"},
      {"a label without a value",
       {"--label", "team"},
       "tallyforge: invalid history label: invalid history label `team`: expected KEY=VALUE\n"},
      {"an after id the index lacks",
       {"--after", "0190f5a8-7b1c-7d2e-8f3a-4b5c6d7e8f90"},
       "tallyforge: history record `0190f5a8-7b1c-7d2e-8f3a-4b5c6d7e8f90` was not found in the "
       "index segment for its date; a run the dated index does not hold (recorded by an older "
       "tallyforge, or copied in from another store) is found with `--all-time`, or indexed for "
       "good by `tallyforge history reindex`\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args args = {"history", "watch", "--history-dir", store()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult result = run(args);
    EXPECT_EQ(result.exit_code, 2) << describe(result);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

}  // namespace
}  // namespace tallyforge::e2e
